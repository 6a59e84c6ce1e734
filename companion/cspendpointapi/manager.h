// Manager: the companion's answer to the four endpoint catalog operations a
// controller calls as canonical agent calls: "endpoint_catalog_snapshot",
// "endpoint_events_poll", "endpoint_catalog_confirm" and
// "endpoint_confirmation_ack".
//
// It keeps one vault catalog stream per (attachment, boot generation), cached
// for its whole life, publishes availability changes into them, hands out a
// confirmation challenge (challenge.h) with every snapshot and every page of
// events, ties each challenge to the real delivery of the response that
// carried it (PrepareResponseDelivery), and turns a controller's confirmation
// and acknowledgement into receipts of the stream's confirmation journal. A
// new confirmation is accepted only while the readiness linearizer says the
// call's channel is the attachment's current direct companion channel and
// ready for the mobile product to detach.
//
// In the agent call service it is an operation interceptor (it claims exactly
// the four operations), a response delivery preparer and a channel lifecycle
// observer. A claimed call always gets a completed result or a failed one
// with the message "Endpoint catalog operation did not complete." and the
// effect "not_executed".
//
// Documents. Results are compact JSON with members in a fixed order, optional
// members left out, "[]" for empty arrays and the general writer's string
// escapes ("<", ">" and "&" as \u003c, \u003e, \u0026). Ids are unpadded
// base64url; digests and epochs "sha256:" and 64 lower-case hexadecimal
// digits. Arguments are read strictly: exact member names, no member the
// operation does not define, no repeated member, exact integers, digests in
// lower-case hexadecimal only (the confirm result echoes the text as sent).
//
// One confirmation: snapshot or poll (challenge issued, receipt sequence
// reserved) -> response written and delivery committed -> confirm (receipt
// reconciled or committed, challenge consumed, receipt finalised under the
// readiness lease) -> acknowledgement (challenges up to the sequence retired,
// receipt acknowledged). A retried confirm is answered from the journal once
// its receipt is final, even after the challenge expired.
//
// Locks: mu_ guards the stream cache only and is held while a missing stream
// is created; nothing of the registry or of a stream is locked under it. The
// Manager starts no task; it runs on the callers' tasks.
//
//   auto manager = cspendpointapi::New(store, readiness);
//   linkapi::ServiceConfig config;  // ...
//   config.Interceptor = *manager;
//   (*manager)->Publish(attachment, boot, "companion", "available",
//                       "transport_restored", now);
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspendpointapi/challenge.h"
#include "companion/cspendpointcatalog/catalog.h"
#include "companion/cspendpointcatalog/vault.h"
#include "companion/cspvault/store.h"
#include "companion/linkapi/call.h"

namespace cspendpointapi {

using cspendpointcatalog::AttachmentID;
using cspendpointcatalog::BootGeneration;

inline constexpr std::string_view kOpSnapshot = "endpoint_catalog_snapshot";
inline constexpr std::string_view kOpPoll = "endpoint_events_poll";
inline constexpr std::string_view kOpConfirm = "endpoint_catalog_confirm";
inline constexpr std::string_view kOpAck = "endpoint_confirmation_ack";

inline constexpr int kDefaultPollLimit = 64;
inline constexpr int kMaxPollLimit = 128;
inline constexpr std::size_t kMaxPageEnvelope = 48000;
inline constexpr std::string_view kFailureMessage = "Endpoint catalog operation did not complete.";

inline const base::FixedError ErrManagerConfiguration{
    "endpoint API manager configuration rejected"};
inline const base::FixedError ErrBindingMissing{"endpoint application binding missing"};
inline const base::FixedError ErrBindingRejected{"endpoint confirmation channel binding rejected"};
inline const base::FixedError ErrDigestRejected{"endpoint catalog digest rejected"};
inline const base::FixedError ErrStreamAuthority{"endpoint stream authority unavailable"};
inline const base::FixedError ErrRetirementInventory{"endpoint retirement inventory unavailable"};
inline const base::FixedError ErrMobileDetachInventory{
    "endpoint catalog Mobile detach inventory unavailable"};
inline const base::FixedError ErrTerminalTransition{"endpoint terminal transition rejected"};
inline const base::FixedError ErrTerminalStream{"endpoint terminal stream unavailable"};

// Held while a confirmation or acknowledgement finishes; the channel of its
// binding cannot finish closing meanwhile. Released exactly once.
class ConfirmationFinalizationLease {
 public:
  virtual ~ConfirmationFinalizationLease() = default;
  virtual void Release() = 0;
};

// The application runtime's view of which channel may confirm.
class ReadinessLinearizer {
 public:
  virtual ~ReadinessLinearizer() = default;
  virtual base::Result<std::unique_ptr<ConfirmationFinalizationLease>>
  AcquireConfirmationFinalization(const base::Context& ctx, const Binding& binding,
                                  const cspendpointcatalog::Snapshot& snapshot,
                                  base::WallTime now) = 0;
  // Whether the binding's channel is the attachment's current direct
  // companion channel and ready for the mobile product to detach.
  virtual base::Result<bool> MobileDetachReadiness(
      const base::Context& ctx, const Binding& binding,
      const cspendpointcatalog::Snapshot& snapshot) = 0;
};

// The six binding fields of a call's application binding: ErrBindingMissing
// without one, ErrBindingRejected for one that is not valid.
base::Result<Binding> bindingFrom(const linkapi::Call& call);

// "sha256:" and 64 lower-case hexadecimal digits; else ErrDigestRejected.
base::Result<Digest32> decodeDigest(std::string_view text);
std::string encodeDigest(const Digest32& digest);

class Manager final : public linkapi::OperationInterceptor,
                      public linkapi::ResponseDeliveryPreparer,
                      public linkapi::ChannelLifecycleObserver {
 public:
  Manager(cspvault::Store store, std::shared_ptr<ReadinessLinearizer> readiness, WallClock clock);

  static bool ClaimsOperation(std::string_view operation);

  linkapi::InterceptResult Intercept(const base::Context& ctx, const linkapi::Call& call,
                                     linkapi::SystemTime now,
                                     const linkapi::CallDeadline& deadline) override;

  // A delivery for a completed snapshot or page that carries a challenge;
  // nothing for any other response. Errors: bindingFrom's, decodeDigest's,
  // the stream's, the registry's.
  base::Result<std::unique_ptr<linkapi::ResponseDeliveryCommit>> PrepareResponseDelivery(
      const base::Context& ctx, const linkapi::Call& call, std::string_view response) override;

  void ChannelClosed(const linkapi::ApplicationBinding& binding) override;
  // Drops the channel's challenges, waiting for finalisations running on them.
  void CloseChannel(const Binding& binding);

  // Publishes the change (with the stream's retention) and removes every
  // challenge issued for an older catalog state. The stream's errors unchanged.
  base::Result<cspendpointcatalog::Event> Publish(const AttachmentID& attachment,
                                                  const BootGeneration& boot,
                                                  std::string_view endpoint, std::string_view state,
                                                  std::string_view reason, base::WallTime now);

  // The mobile detach stream source's four views.
  base::Result<std::shared_ptr<cspendpointcatalog::VaultStream>> MobileDetachStream(
      const AttachmentID& attachment, const BootGeneration& boot);
  // The attachments with a cached stream in that boot, in ascending byte order.
  base::Result<std::vector<AttachmentID>> CachedMobileDetachAttachments(const BootGeneration& boot);
  base::Result<std::vector<AttachmentID>> CurrentMobileDetachCatalogAttachments(
      const BootGeneration& boot);
  // Publishes "mobile" "detached" "revoked" on the cached stream (an unchanged
  // availability counts as success); leaves the challenges alone.
  base::Error MarkMobileDetachAttachmentTerminal(const AttachmentID& attachment,
                                                 const BootGeneration& boot, base::WallTime now);

 private:
  friend class ManagerTestPeer;
  struct streamKey {
    AttachmentID Attachment{};
    BootGeneration Boot{};
    auto operator<=>(const streamKey&) const = default;
  };
  struct operation;  // one claimed call (manager.cpp)

  base::Result<std::shared_ptr<cspendpointcatalog::VaultStream>> streamFor(
      const AttachmentID& attachment, const BootGeneration& boot, base::WallTime now);
  linkapi::Result snapshot(const operation& op);
  linkapi::Result poll(const operation& op);
  linkapi::Result confirm(const operation& op);
  linkapi::Result ack(const operation& op);

  cspvault::Store store_;
  std::shared_ptr<ReadinessLinearizer> readiness_;
  std::shared_ptr<ChallengeRegistry> challenges_;
  WallClock now_;
  std::mutex mu_;
  std::map<streamKey, std::shared_ptr<cspendpointcatalog::VaultStream>> streams_;  // under mu_
};

// A Manager on the system clock; ErrManagerConfiguration without a store.
base::Result<std::shared_ptr<Manager>> New(cspvault::Store store,
                                           std::shared_ptr<ReadinessLinearizer> readiness);
// The same on the given wall clock.
base::Result<std::shared_ptr<Manager>> NewWithClock(cspvault::Store store,
                                                    std::shared_ptr<ReadinessLinearizer> readiness,
                                                    WallClock clock);

}  // namespace cspendpointapi
