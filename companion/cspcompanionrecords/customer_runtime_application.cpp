#include "companion/cspcompanionrecords/customer_runtime_application.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/ct.h"
#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspcompanionrecords/installation_target_grant.h"
#include "companion/cspcustomeraccess/initialization.h"
#include "companion/cspwire/cbor.h"

namespace cspcompanionrecords {

namespace {

using cspcustomeraccess::ErrProofRejected;

constexpr auto kCommitBackdate = std::chrono::seconds(3);

template <typename Bytes>
bool equal32(const Bytes& a, base::ByteView b) {
  return b.size() == 32 && base::crypto::ConstantTimeEqual(base::ByteView(a), b);
}

// Wipes a buffer when the scope ends.
template <typename T>
struct wiped {
  T& value;
  ~wiped() {
    if constexpr (std::is_same_v<T, std::string>) {
      std::fill(value.begin(), value.end(), '\0');
    } else {
      base::Wipe(value);
    }
  }
};

// Releases an effect lease when the scope ends.
struct heldLease {
  std::shared_ptr<attachsupervisor::BindingEffectLease> lease;
  ~heldLease() {
    if (lease) lease->Release();
  }
};

base::Error pendingCurrent(const base::Context& ctx, const cspcustomeraccess::PendingPolicy& p) {
  if (ctx.Done() || p.RequireCurrent()) return ErrProofRejected;
  return {};
}

// The controller and target key digests the reservation is bound to.
base::Result<std::pair<Digest, Digest>> reservedKeys(const cspcustomeraccess::PendingPolicy& p) {
  if (p.Kind() == cspcustomeraccess::kRegisteredPendingPolicy) {
    auto reserved = p.Registered();
    if (!reserved) return base::Fail(reserved.error());
    if (auto err = reserved->RequireCurrent()) return base::Fail(err);
    auto binding = reserved->Binding();
    if (!binding) return base::Fail(binding.error());
    return std::pair{binding->ControllerKeySHA256, binding->TargetKeySHA256};
  }
  if (p.Kind() == cspcustomeraccess::kInstallationPendingPolicy) {
    auto reserved = p.Installation();
    if (!reserved) return base::Fail(reserved.error());
    auto binding = reserved->Binding();
    if (!binding) return base::Fail(binding.error());
    return std::pair{binding->ControllerKeySHA256, binding->TargetKeySHA256};
  }
  return base::Fail(ErrProofRejected);
}

bool validKind(const cspidentity::Binding& b, std::string_view kind) {
  return !b.Validate() && b.Kind == kind;
}

}  // namespace

base::Result<Digest> customerNativeBindingDigest(const attachsupervisor::BindingSnapshot& s) {
  if (s.AttachmentID.IsZero() || base::crypto::IsAllZero(s.ConsentRecordHash) ||
      base::crypto::IsAllZero(s.EffectiveGrantHash) || s.BootGeneration.IsZero() ||
      s.ChannelSlotID.IsZero() || s.GrantVersion == 0 || s.AuthorizationExpiry.IsZero())
    return base::Fail(ErrProofRejected);
  auto expiry = s.AuthorizationExpiry.UnixMillis();
  if (!expiry || *expiry < 1) return base::Fail(ErrProofRejected);
  cspwire::CborWriter w;
  w.Head(4, 8);
  w.Text(kNativeBindingLabel);
  w.ByteString(s.AttachmentID);
  w.ByteString(s.ConsentRecordHash);
  w.ByteString(s.EffectiveGrantHash);
  w.ByteString(s.BootGeneration);
  w.ByteString(s.ChannelSlotID);
  w.Uint(s.GrantVersion);
  w.Uint(static_cast<std::uint64_t>(*expiry));
  if (w.failed()) return base::Fail(base::Error::New(w.error()));
  return base::crypto::Sha256(w.bytes());
}

std::string customerRuntimeLeaseResponse(std::string_view lease) {
  return R"({"lease_sha256":")" +
         base::EncodeBase64url(base::crypto::Sha256(base::AsBytes(lease))) + "\"}";
}

LocalAccessKey localAccessKeyOf(const attachsupervisor::BindingSnapshot& s) {
  LocalAccessKey k;
  k.attachment = s.AttachmentID;
  k.slot = s.ChannelSlotID;
  k.consent = s.ConsentRecordHash;
  k.grant = s.EffectiveGrantHash;
  k.boot = s.BootGeneration;
  k.generation = s.ChannelGeneration;
  k.grantVersion = s.GrantVersion;
  auto ms = s.AuthorizationExpiry.UnixMillis();
  k.expiryMS = ms ? *ms : 0;
  return k;
}

CustomerApplicationRuntime::CustomerApplicationRuntime(
    std::shared_ptr<CustomerApplicationPorts> ports,
    std::shared_ptr<const InstallationGrantPreparation> installation)
    : ports_(std::move(ports)) {
  if (!installation) return;
  auto prep = std::make_shared<InstallationGrantPreparation>(*installation);
  if (!prep->runtime) prep->runtime = ports_.get();
  // The preparation holds the ports it names only as long as this runtime.
  prepareGrant_ = [prep, keep = ports_](
                      const base::Context& ctx,
                      const std::shared_ptr<customerRuntimeAdmission>& admission,
                      const attachsupervisor::CommittedApplicationBinding& committed,
                      const cspcustomeraccess::LocalAccessReader& reader)
      -> base::Result<std::shared_ptr<const InstallationTargetGrant>> {
    auto grant = prepareInstallationTargetGrant(ctx, *prep, admission, committed, reader);
    if (!grant) return base::Fail(grant.error());
    return std::shared_ptr<const InstallationTargetGrant>(std::move(*grant));
  };
}

std::optional<LocalAccessRecord> CustomerApplicationRuntime::lookup(
    const attachsupervisor::BindingSnapshot& s) const {
  if (!ports_) return std::nullopt;
  return ports_->LookupLocalAccess(localAccessKeyOf(s));
}

base::Result<std::string> CustomerApplicationRuntime::boundTargetCommit(
    const base::Context& ctx, const cspcustomeraccess::PendingPolicy& pending,
    base::ByteView privateKey, const TargetCommitBinding& in) {
  const auto rejected = base::Fail(ErrProofRejected);
  // 1. The runtime, the context and both identities.
  if (!ports_ || !ports_->Resolver() || !in.committed || ctx.Done()) return rejected;
  if (!validKind(in.controller, "agent") || !validKind(in.companion, "companion")) return rejected;
  if (privateKey.size() != 64 || !equal32(privateKey.subspan(32), in.companion.IdentityKey))
    return rejected;
  const auto& snapshot = in.committed->Snapshot;

  // 2-3. The reservation names these two keys.
  if (auto err = pending.RequireCurrent()) return rejected;
  auto keys = reservedKeys(pending);
  if (!keys) return base::Fail(keys.error());
  if (!equal32(keys->first, base::crypto::Sha256(in.controller.IdentityKey)) ||
      !equal32(keys->second, base::crypto::Sha256(in.companion.IdentityKey)))
    return rejected;

  // 4. The local person's policy of this channel.
  if (!in.reader) return rejected;
  auto session = in.reader();
  if (!session) return base::Fail(session.error());
  const cspcustomeraccess::LocalPolicy local = session->Policy;

  // 5-6. The channel's admission is the one this policy came from.
  auto record = lookup(snapshot);
  if (!record || !record->committed || !record->admission) return rejected;
  const auto admission = record->admission;
  if (!admission->controller.Equal(in.controller)) return rejected;
  auto own = admission->pendingPolicy();
  if (!own || own->RequireCurrent() || own->Kind() != pending.Kind() ||
      !base::crypto::ConstantTimeEqual(own->SHA256(), pending.SHA256()))
    return rejected;

  // 7. Exactly what the reservation allows: refused, never narrowed.
  auto constrained = pending.Constrain(local.Agent, local.Media);
  if (!constrained || std::get<0>(*constrained) != local.Agent ||
      std::get<1>(*constrained) != local.Media)
    return rejected;

  // 8. The supervisor's view of this attachment.
  auto connected = ports_->ConnectedAttachmentSnapshot(snapshot.AttachmentID);
  if (!connected) return rejected;
  const auto& proposal = connected->Proposal;
  const auto& consent = connected->Consent;
  if (!equal32(proposal.ControllerIdentity, in.controller.Fingerprint) ||
      !base::crypto::ConstantTimeEqual(consent.TranscriptHash, admission->transcript) ||
      proposal.ControllerPublicID != in.controller.PublicID ||
      !(proposal.Realm == in.controller.Realm) ||
      !equal32(consent.CompanionIdentity, in.companion.Fingerprint) ||
      consent.CompanionPublicID != in.companion.PublicID ||
      consent.ConsentRecordHash != snapshot.ConsentRecordHash ||
      consent.GrantHash != snapshot.EffectiveGrantHash ||
      consent.GrantVersion != snapshot.GrantVersion)
    return rejected;

  // 9-10. The payload and its signing message.
  auto native = customerNativeBindingDigest(snapshot);
  if (!native) return base::Fail(native.error());
  auto message = pending.TargetCommitMessage(local.Agent, local.Media, in.bounds,
                                             base::Duration(kCommitBackdate), *native);
  if (!message) return base::Fail(message.error());
  auto& [payload, signingInput] = *message;
  wiped<std::string> wipePayload{payload};
  wiped<base::Bytes> wipeInput{signingInput};

  // 11-12. Pin the channel's binding while signing.
  auto lease = ports_->Resolver()->AcquireApplicationEffect(ctx, in.committed->Handle,
                                                            ports_->ApplicationTime(*in.committed));
  if (!lease) return base::Fail(lease.error());
  heldLease held{*lease};
  if (!held.lease || !(held.lease->Snapshot() == snapshot)) return rejected;
  if (pendingCurrent(ctx, pending)) return rejected;

  // 13-15. The signature, while the pending policy stays current, and the envelope.
  auto signature = base::crypto::Ed25519Sign(privateKey, signingInput);
  if (!signature) return base::Fail(signature.error());
  wiped<std::array<std::uint8_t, 64>> wipeSignature{*signature};
  if (pendingCurrent(ctx, pending)) return rejected;
  return cspcustomeraccess::EncodeTargetCommitEnvelope(base::AsBytes(payload),
                                                       in.companion.IdentityKey, *signature);
}

base::Result<std::string> CustomerApplicationRuntime::customerTargetCommit(
    const base::Context& ctx, base::ByteView privateKey,
    const cspcustomeraccess::ReservedPolicy& reserved, const TargetCommitBinding& binding) {
  if (reserved.RequireCurrent()) return base::Fail(ErrProofRejected);
  return boundTargetCommit(ctx, cspcustomeraccess::RegisteredPendingPolicy(reserved), privateKey,
                           binding);
}

base::Result<std::string> CustomerApplicationRuntime::installationTargetCommit(
    const base::Context& ctx, base::ByteView privateKey,
    const cspcustomeraccess::InstallationReservedPolicy& reserved,
    const TargetCommitBinding& binding) {
  auto pending = cspcustomeraccess::InstallationPendingPolicy(reserved);
  if (!pending) return base::Fail(pending.error());
  return boundTargetCommit(ctx, *pending, privateKey, binding);
}

base::Result<std::shared_ptr<cspcustomeraccess::Owner>>
CustomerApplicationRuntime::initializeCustomerApplication(
    const base::Context& ctx, cspcarrier::Conn* conn, csplogin::SecureChannel* channel,
    cspcustomeraccess::LocalAccessReader reader, bool requireCustomerRuntime,
    const attachsupervisor::CommittedApplicationBinding& committed,
    const cspidentity::Binding& companion, base::ByteView privateKey) {
  const auto unavailable = base::Fail(ErrRuntimeAuthorityUnavailable);
  auto record = lookup(committed.Snapshot);
  const auto admission = record ? record->admission : nullptr;
  if (!admission) {
    if (!requireCustomerRuntime) return std::shared_ptr<cspcustomeraccess::Owner>();
    return unavailable;
  }
  if (admission->installation)
    return initializeInstallationApplication(ctx, conn, channel, std::move(reader), committed,
                                             companion, privateKey, admission, record->committed);
  if (!record->committed || !admission->verifier || !admission->verifier->source() || !reader ||
      ctx.Done())
    return unavailable;
  {
    std::lock_guard lock(admission->mu);
    // At most once per admission, even after a failed attempt.
    if (admission->started) return unavailable;
    admission->started = true;
  }
  auto session = reader();
  if (!session) return base::Fail(session.error());

  TargetCommitBinding binding{&committed, admission->controller, companion,
                              admission->verifier->Bounds(), reader};
  auto commit = customerTargetCommit(ctx, privateKey, admission->reserved, binding);
  if (!commit) return base::Fail(base::Wrap(commit.error(), "customer target commit unavailable"));
  wiped<std::string> wipeCommit{*commit};

  auto active = admission->verifier->ActivateReservation(admission->reserved);
  if (!active)
    return base::Fail(base::Wrap(active.error(), "customer target phase transfer unavailable"));

  std::shared_ptr<cspcustomeraccess::Owner> owner;
  auto activate = [&](const base::Context& c, std::string_view leaseText) -> base::Error {
    auto lease = (*active)->Verify(c, leaseText);
    if (!lease) return lease.error();
    auto created = cspcustomeraccess::NewOwner(*lease, *session, reader);
    if (!created) return created.error();
    owner = std::move(*created);
    auto snap = owner->Snapshot();
    if (!snap) return snap.error();
    return {};
  };
  if (cspcustomeraccess::InitializeTarget(ctx, conn, channel, *commit, activate)) {
    if (owner) owner->Close();
    return unavailable;
  }
  std::lock_guard lock(admission->mu);
  admission->owner = owner;
  admission->active = *active;
  return owner;
}

base::Result<std::shared_ptr<cspcustomeraccess::Owner>>
CustomerApplicationRuntime::initializeInstallationApplication(
    const base::Context& ctx, cspcarrier::Conn* conn, csplogin::SecureChannel* channel,
    cspcustomeraccess::LocalAccessReader reader,
    const attachsupervisor::CommittedApplicationBinding& committed,
    const cspidentity::Binding& companion, base::ByteView privateKey,
    const std::shared_ptr<customerRuntimeAdmission>& admission, bool recordCommitted) {
  const auto unavailable = base::Fail(ErrRuntimeAuthorityUnavailable);
  if (!recordCommitted || !admission || admission->requireCurrent() || !admission->product ||
      !admission->connection || !admission->installation || !admission->installation->verifier ||
      !reader || ctx.Done() || !prepareGrant_)
    return unavailable;
  const auto& installation = *admission->installation;
  {
    std::lock_guard lock(admission->mu);
    if (admission->started) return unavailable;
    admission->started = true;
  }
  auto session = reader();
  if (!session) return base::Fail(session.error());

  auto grant = prepareGrant_(ctx, admission, committed, reader);
  if (!grant || !*grant) return unavailable;
  TargetCommitBinding binding{&committed, admission->controller, companion,
                              installation.verifier->Bounds(), reader};
  auto commit = installationTargetCommit(ctx, privateKey, installation.reserved, binding);
  if (!commit) return unavailable;
  wiped<std::string> wipeCommit{*commit};
  if (auto err = (*grant)->RequireCurrent(ctx)) return base::Fail(err);
  auto active = installation.verifier->ActivateReservation(installation.reserved);
  if (!active) return base::Fail(active.error());

  std::shared_ptr<cspcustomeraccess::Owner> owner;
  auto activate = [&](const base::Context& c, std::string_view leaseText) -> base::Error {
    auto lease = (*active)->Verify(c, leaseText);
    if (!lease) return lease.error();
    if (auto local = reader(); !local) return local.error();
    auto created = cspcustomeraccess::NewInstallationOwner(*lease, *session, reader);
    if (!created) return created.error();
    owner = std::move(*created);
    auto snap = owner->Snapshot();
    if (!snap) return snap.error();
    return {};
  };
  if (cspcustomeraccess::InitializeInstallationTarget(ctx, conn, channel, *commit, activate,
                                                      (*grant)->Compact())) {
    if (owner) owner->Close();
    return unavailable;
  }
  std::lock_guard lock(admission->mu);
  admission->owner = owner;
  admission->installation->active = *active;
  return owner;
}

base::Result<std::string> CustomerApplicationRuntime::renewCustomerApplication(
    const base::Context& ctx, std::string_view leaseText,
    const attachsupervisor::CommittedApplicationBinding& committed,
    const cspcustomeraccess::LocalAccessReader& reader) {
  const auto unavailable = base::Fail(ErrRuntimeAuthorityUnavailable);
  if (!reader) return base::Fail(cspcustomeraccess::ErrLocalPolicyUnavailable);
  if (auto first = reader(); !first) return base::Fail(first.error());
  auto record = lookup(committed.Snapshot);
  if (!record || !record->committed || !record->admission) return unavailable;
  const auto admission = record->admission;

  // Renewals of one admission never interleave.
  std::lock_guard lock(admission->mu);
  const auto installationActive =
      admission->installation ? admission->installation->active : nullptr;
  if (!admission->owner || (admission->installation ? !installationActive : !admission->active))
    return unavailable;
  if (auto snap = admission->owner->Snapshot(); !snap) return base::Fail(snap.error());
  base::Error renewed;
  if (installationActive) {
    auto lease = installationActive->Verify(ctx, leaseText);
    if (!lease) return base::Fail(lease.error());
    if (auto again = reader(); !again) return base::Fail(again.error());
    renewed = admission->owner->RenewInstallation(*lease);
  } else {
    auto lease = admission->active->Verify(ctx, leaseText);
    if (!lease) return base::Fail(lease.error());
    if (auto again = reader(); !again) return base::Fail(again.error());
    renewed = admission->owner->Renew(*lease);
  }
  if (renewed) return base::Fail(renewed);
  if (auto snap = admission->owner->Snapshot(); !snap) return base::Fail(snap.error());
  return customerRuntimeLeaseResponse(leaseText);
}

}  // namespace cspcompanionrecords
