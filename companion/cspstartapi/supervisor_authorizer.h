// SupervisorAuthorizer: the start service's Authorizer over the attachment
// supervisor, and the maker of AttachmentHandles for agent calls.
//
// A handle is HMAC-SHA256, under a 32-byte key made at construction and
// wiped by Close, of "QS start attachment handle v1" || attachment (32) ||
// boot generation (16): stable for one attachment within one supervisor boot
// and one authorizer, different across boots and authorizers. Handles and
// their bindings live in memory only.
//
// A handle is unknown or bound, and may also have one bind in progress.
// Bind records its intent under the write lock with a fresh epoch, asks the
// supervisor with no lock held, and re-checks the epoch afterwards; an
// Unbind or Close in between wins and the bind reports
// ErrBindCancelled. A bound handle resolves only while its attachment is
// connected in the bound boot with a usable consent; the end of the
// connection, another boot or an expired consent make Resolve fail without
// changing the map. The supervisor is never called with this lock held.
//
//   auto auth = cspstartapi::NewSupervisorAuthorizer(supervisor.get());
//   auto handle = (*auth)->BindApplication(call.ApplicationBinding, now);
//   auto ctx = (*auth)->Resolve(*handle, now);
//
// Any thread may call any operation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspstartapi/service.h"
#include "companion/linkapi/call.h"

namespace cspstartapi {

inline const base::FixedError ErrSupervisorRequired{"supervisor authorizer requires supervisor"};
inline const base::FixedError ErrHandleKeyUnavailable{
    "authenticated attachment handle key unavailable"};
inline const base::FixedError ErrBindingRejected{"authenticated application binding rejected"};
inline const base::FixedError ErrBindingNotCurrent{
    "authenticated application binding is not current"};
inline const base::FixedError ErrHandleRejected{"authenticated attachment handle rejected"};
inline const base::FixedError ErrHandleSubstitution{
    "authenticated attachment handle substitution rejected"};
inline const base::FixedError ErrBindPending{"authenticated attachment bind already pending"};
inline const base::FixedError ErrBindCancelled{"authenticated attachment bind cancelled"};
inline const base::FixedError ErrAttachmentUnavailable{"authenticated attachment unavailable"};
inline const base::FixedError ErrConsentUnavailable{"attachment consent unavailable"};
inline const base::FixedError ErrAuthorizationExpired{"attachment authorization expired"};
inline const base::FixedError ErrLifetimeRejected{"attachment authorization lifetime rejected"};
inline const base::FixedError ErrHandleUnavailable{"authenticated attachment handle unavailable"};
inline const base::FixedError ErrAuthorizationChangedAttachment{"attachment authorization changed"};

inline constexpr std::string_view kHandleLabel = "QS start attachment handle v1";

class SupervisorAuthorizerTestPeer;

// What the start link adapter asks of its binder: the handle that stands for
// a call's attachment in the start service.
class AttachmentBinder {
 public:
  virtual ~AttachmentBinder() = default;
  virtual base::Result<AttachmentHandle> BindApplication(const linkapi::ApplicationBinding& binding,
                                                         base::WallTime now) = 0;
};

class SupervisorAuthorizer final : public Authorizer, public AttachmentBinder {
 public:
  SupervisorAuthorizer(const SupervisorAuthorizer&) = delete;
  SupervisorAuthorizer& operator=(const SupervisorAuthorizer&) = delete;

  // The handle of the call's attachment, bound. Errors: ErrBindingRejected
  // (an all-zero part, or a zero time; the supervisor is not asked);
  // ErrBindingNotCurrent (not connected, other boot, grant version or grant
  // hash); Bind's.
  base::Result<AttachmentHandle> BindApplication(const linkapi::ApplicationBinding& binding,
                                                 base::WallTime now) override;
  // Binds `handle` to `attachment` in its current boot. Errors:
  // ErrHandleRejected; ErrHandleSubstitution; ErrBindPending; ErrBindCancelled;
  // the attachment context's (ErrAttachmentUnavailable, ErrConsentUnavailable,
  // ErrAuthorizationExpired, ErrLifetimeRejected).
  base::Error Bind(const AttachmentHandle& handle, const attachsupervisor::AttachmentID& attachment,
                   base::WallTime now);
  // Forgets the binding and any bind in progress.
  void Unbind(const AttachmentHandle& handle);
  // ErrHandleUnavailable for every failure.
  base::Result<AuthContext> Resolve(const AttachmentHandle& handle, base::WallTime now) override;
  // ErrAuthorizationChangedAttachment for every failure or mismatch; any
  // current connection of the attachment counts, whatever its boot.
  base::Result<AuthContext> Revalidate(const std::array<std::uint8_t, 32>& attachment,
                                       std::uint64_t grantVersion,
                                       const std::array<std::uint8_t, 32>& consentRecordHash,
                                       base::WallTime now) override;
  // Forgets everything and wipes the key; later binds give no handle.
  void Close();

 private:
  friend base::Result<std::unique_ptr<SupervisorAuthorizer>> NewSupervisorAuthorizer(
      const attachsupervisor::CompanionSupervisor* supervisor);
  friend class SupervisorAuthorizerTestPeer;
  struct Binding {
    attachsupervisor::AttachmentID Attachment;
    attachsupervisor::BootGeneration Boot;
  };
  struct Pending {
    attachsupervisor::AttachmentID Attachment;
    std::uint64_t Epoch = 0;
  };
  struct WithBoot {
    AuthContext Context;
    attachsupervisor::BootGeneration Boot;
  };

  SupervisorAuthorizer(const attachsupervisor::CompanionSupervisor& supervisor,
                       base::SecretBytes key)
      : supervisor_(supervisor), handleKey_(std::move(key)) {}

  base::Result<WithBoot> contextWithBoot(const attachsupervisor::AttachmentID& attachment,
                                         base::WallTime now) const;
  // Empty when the key is gone.
  std::optional<AttachmentHandle> deriveHandle(const attachsupervisor::AttachmentID& attachment,
                                               const attachsupervisor::BootGeneration& boot) const;

  mutable std::shared_mutex mu_;
  const attachsupervisor::CompanionSupervisor& supervisor_;
  std::map<AttachmentHandle, Binding> handles_;
  std::map<AttachmentHandle, Pending> pending_;
  std::uint64_t nextEpoch_ = 0;
  base::SecretBytes handleKey_;
};

// Errors: ErrSupervisorRequired; ErrHandleKeyUnavailable.
base::Result<std::unique_ptr<SupervisorAuthorizer>> NewSupervisorAuthorizer(
    const attachsupervisor::CompanionSupervisor* supervisor);

}  // namespace cspstartapi
