// The customer runtime hooks of a login application host, and the bound
// target commit the first one sends.
//
//   initialization  once per application channel, after the supervisor
//                   adopted the login: finds the channel's admission through
//                   its local access record, claims it (`started`, once,
//                   never cleared), builds the bound target commit, runs the
//                   initialization exchange, verifies the first lease and
//                   returns the channel's Owner;
//   renewal         verifies a newer lease under the admission's lock,
//                   renews the owner and answers {"lease_sha256": ...};
//   bound commit    the companion's signature over the reservation, both
//                   identities, the local person's policy (exactly what the
//                   reservation allows: refused, never narrowed) and the
//                   supervisor's view of this channel, made while an
//                   application effect lease pins the channel's binding.
//
// The runtime is reached through CustomerApplicationPorts: the local access
// records (looked up under the runtime's local access lock, which is held
// for nothing else), the supervisor's connected snapshot and binding
// resolver, and the channel's application time.
//
// Locks: an admission's `mu` is taken briefly by the initialization (claim,
// store) and for the whole of a renewal; never together with the runtime's
// local access lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/attachsupervisor/application_binding.h"
#include "companion/attachsupervisor/attachment_context.h"
#include "companion/attachsupervisor/login_adoption.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcompanionrecords/customer_runtime_join.h"
#include "companion/cspcustomeraccess/local_session.h"
#include "companion/cspcustomeraccess/owner.h"
#include "companion/cspcustomeraccess/pending_policy.h"
#include "companion/csplogin/secure_channel.h"

namespace cspcompanionrecords {

inline const base::FixedError ErrTargetCommitUnavailable{"customer target commit unavailable"};
inline const base::FixedError ErrTargetPhaseTransferUnavailable{
    "customer target phase transfer unavailable"};

inline constexpr std::string_view kNativeBindingLabel =
    "Telvora customer runtime native binding v1";

// SHA-256 of the deterministic CBOR array [label, attachment, consent record
// hash, effective grant hash, boot generation, slot, grant version,
// authorization expiry in Unix ms]; the channel generation is not part of it.
// cspcustomeraccess::ErrProofRejected for an all-zero identifier or hash, grant
// version 0, or an expiry unset or before 1 ms after the epoch.
base::Result<Digest> customerNativeBindingDigest(const attachsupervisor::BindingSnapshot& s);

// The renewal answer {"lease_sha256": unpadded base64url of SHA-256(lease)}.
std::string customerRuntimeLeaseResponse(std::string_view lease);

// The key of a channel's local access record.
struct LocalAccessKey {
  attachsupervisor::AttachmentID attachment;
  attachsupervisor::ChannelSlotID slot;
  Digest consent{};
  Digest grant{};
  attachsupervisor::BootGeneration boot;
  std::uint64_t generation = 0;
  std::uint64_t grantVersion = 0;
  std::int64_t expiryMS = 0;
  friend bool operator==(const LocalAccessKey&, const LocalAccessKey&) = default;
};
LocalAccessKey localAccessKeyOf(const attachsupervisor::BindingSnapshot& s);

struct LocalAccessRecord {
  std::shared_ptr<customerRuntimeAdmission> admission;  // none when the join had none
  bool committed = false;
};

class CustomerApplicationPorts {
 public:
  virtual ~CustomerApplicationPorts() = default;
  // The record of `key`, looked up under the runtime's local access lock.
  virtual std::optional<LocalAccessRecord> LookupLocalAccess(const LocalAccessKey& key) const = 0;
  // The supervisor's view of a connected attachment of this boot.
  virtual std::optional<attachsupervisor::ConnectedAttachmentSnapshot> ConnectedAttachmentSnapshot(
      const attachsupervisor::AttachmentID& id) const = 0;
  virtual attachsupervisor::BindingResolver* Resolver() const = 0;
  // The runtime's application time for a committed channel.
  virtual base::WallTime ApplicationTime(
      const attachsupervisor::CommittedApplicationBinding& binding) const = 0;
};

// What a target commit is bound to.
struct TargetCommitBinding {
  const attachsupervisor::CommittedApplicationBinding* committed = nullptr;
  cspidentity::Binding controller;
  cspidentity::Binding companion;
  cspcustomeraccess::TimeBounds bounds;
  cspcustomeraccess::LocalAccessReader reader;  // the channel's bound local access
};

// The installation target grant of one session, prepared by the package
// for the session's first channel.
class InstallationTargetGrant {
 public:
  virtual ~InstallationTargetGrant() = default;
  // The grant text as the account service returned it.
  virtual const std::string& Compact() const = 0;
  // The re-check before the grant is used.
  virtual base::Error RequireCurrent(const base::Context& ctx) const = 0;
};
using InstallationGrantPreparer =
    std::function<base::Result<std::shared_ptr<const InstallationTargetGrant>>(
        const base::Context& ctx, const std::shared_ptr<customerRuntimeAdmission>& admission,
        const attachsupervisor::CommittedApplicationBinding& committed,
        const cspcustomeraccess::LocalAccessReader& reader)>;

struct InstallationGrantPreparation;  // installation_target_grant.h
namespace testing {
class CustomerApplicationRuntimeTestPeer;
}

class CustomerApplicationRuntime {
 public:
  // `installation`: what installation sessions prepare their target grant
  // over (the package, its services and installation authority); without
  // it installation sessions are refused.
  explicit CustomerApplicationRuntime(
      std::shared_ptr<CustomerApplicationPorts> ports,
      std::shared_ptr<const InstallationGrantPreparation> installation = nullptr);

  // The channel's Owner, none when the join had no admission and customer
  // runtime is not required.
  base::Result<std::shared_ptr<cspcustomeraccess::Owner>> initializeCustomerApplication(
      const base::Context& ctx, cspcarrier::Conn* conn, csplogin::SecureChannel* channel,
      cspcustomeraccess::LocalAccessReader reader, bool requireCustomerRuntime,
      const attachsupervisor::CommittedApplicationBinding& committed,
      const cspidentity::Binding& companion, base::ByteView privateKey);

  // The installation variant: the session's grant prepared and re-checked
  // around the target commit, then the installation exchange.
  base::Result<std::shared_ptr<cspcustomeraccess::Owner>> initializeInstallationApplication(
      const base::Context& ctx, cspcarrier::Conn* conn, csplogin::SecureChannel* channel,
      cspcustomeraccess::LocalAccessReader reader,
      const attachsupervisor::CommittedApplicationBinding& committed,
      const cspidentity::Binding& companion, base::ByteView privateKey,
      const std::shared_ptr<customerRuntimeAdmission>& admission, bool recordCommitted);

  // The response bytes for a newer lease of an owning admission.
  base::Result<std::string> renewCustomerApplication(
      const base::Context& ctx, std::string_view lease,
      const attachsupervisor::CommittedApplicationBinding& committed,
      const cspcustomeraccess::LocalAccessReader& reader);

  base::Result<std::string> customerTargetCommit(const base::Context& ctx,
                                                 base::ByteView privateKey,
                                                 const cspcustomeraccess::ReservedPolicy& reserved,
                                                 const TargetCommitBinding& binding);
  base::Result<std::string> installationTargetCommit(
      const base::Context& ctx, base::ByteView privateKey,
      const cspcustomeraccess::InstallationReservedPolicy& reserved,
      const TargetCommitBinding& binding);
  base::Result<std::string> boundTargetCommit(const base::Context& ctx,
                                              const cspcustomeraccess::PendingPolicy& pending,
                                              base::ByteView privateKey,
                                              const TargetCommitBinding& binding);

 private:
  std::optional<LocalAccessRecord> lookup(const attachsupervisor::BindingSnapshot& s) const;
  friend class testing::CustomerApplicationRuntimeTestPeer;
  std::shared_ptr<CustomerApplicationPorts> ports_;
  InstallationGrantPreparer prepareGrant_;
};

}  // namespace cspcompanionrecords
