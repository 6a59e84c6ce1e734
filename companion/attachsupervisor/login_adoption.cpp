// Committed login adoption (see login_adoption.h): the entry shapes, phase A
// and phase B under the supervisor lock.
#include "companion/attachsupervisor/login_adoption.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/csppostjoin/adoption.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/internal/csploginhandoff/handoff.h"

namespace attachsupervisor {
namespace {

using base::crypto::ConstantTimeEqual;
using base::crypto::IsAllZero;

constexpr std::uint64_t kBelow63 = std::uint64_t(1) << 63;
constexpr std::uint64_t kMaxReconnectWindowMS = 300000;
constexpr std::size_t kMaxCapabilities = 256;
constexpr std::size_t kMaxListEntries = 64;

// A duration of `ms` milliseconds when base::Duration holds it exactly.
std::optional<base::Duration> Millis(std::uint64_t ms) {
  using std::chrono::duration_cast;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(
      duration_cast<std::chrono::milliseconds>(base::Duration::max()).count());
  if (ms > kMax) return std::nullopt;
  return duration_cast<base::Duration>(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

// The UTC instant of `ms`; the zero time for 0. The caller checked ms < 2^63.
base::WallTime Instant(std::uint64_t ms) {
  return ms == 0 ? base::WallTime() : base::WallTime::FromUnixMillis(static_cast<std::int64_t>(ms));
}

bool ValidClass(std::string_view c) {
  for (std::string_view known : cspsupervisor::kCapabilityClasses)
    if (c == known) return true;
  return false;
}

bool SameProposal(const AttachmentProposal& a, const AttachmentProposal& b) {
  return a.ControllerName == b.ControllerName &&
         a.ControllerPublicID.value() == b.ControllerPublicID.value() &&
         ConstantTimeEqual(a.ControllerIdentity, b.ControllerIdentity) && a.Realm == b.Realm &&
         a.Profile == b.Profile && ConstantTimeEqual(a.RequestedGrantHash, b.RequestedGrantHash) &&
         a.ReconnectWindow == b.ReconnectWindow && a.AuthorizationExpiry == b.AuthorizationExpiry;
}

}  // namespace

// ---- Phase A helpers -------------------------------------------------------------------

ChannelID supervisorChannelID(const std::array<std::uint8_t, 32>& loginChannelID) {
  // Exactly 32 bytes go in, so the derivation cannot refuse them.
  auto derived = csppostjoin::DeriveSupervisorChannelID(base::ByteView(loginChannelID));
  return derived ? ChannelID(*derived) : ChannelID();
}

Hash32 loginTranscriptDigest(const std::array<std::uint8_t, 64>& transcript) {
  const std::uint8_t zero = 0;
  return base::crypto::Sha256({base::AsBytes(kSupervisorLoginTranscriptLabel),
                               base::ByteView(&zero, 1), base::ByteView(transcript)});
}

base::Result<ChannelKey> randomApplicationHandle(base::Reader* source) {
  std::array<std::uint8_t, 32> bytes{};
  base::Reader& from = source != nullptr ? *source : SystemRandomReader();
  const base::IOResult read = base::ReadFull(from, base::MutableByteView(bytes));
  if (read.err || IsAllZero(bytes)) return base::Fail(ErrHandleRandomness);
  return ChannelKey(bytes);
}

base::Result<std::shared_ptr<Channel>> NewChannel(ChannelID id, AttachmentID attachment,
                                                  BootGeneration boot, Route route,
                                                  const ChannelBinding& binding) {
  if (id.IsZero() || attachment.IsZero() || boot.IsZero() ||
      (route != Route::kDirectCompanion && route != Route::kViaMobile) ||
      IsAllZero(binding.ConsentRecordHash) || IsAllZero(binding.GrantHash) ||
      IsAllZero(binding.ControllerIdentity) || IsAllZero(binding.TranscriptHash))
    return base::Fail(ErrChannelBinding);
  return std::make_shared<Channel>(id, attachment, boot, route, binding);
}

bool loginSortedClassifications(const std::vector<csplogin::AuthorizationClassification>& list) {
  if (list.size() > kMaxCapabilities) return false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].Capability.empty() || !ValidClass(list[i].Class)) return false;
    if (i > 0 && !(list[i - 1].Capability < list[i].Capability)) return false;
  }
  return true;
}

bool sameDurableConsent(const EffectiveConsent& a, const EffectiveConsent& b) {
  return ConstantTimeEqual(a.ConsentRecordHash, b.ConsentRecordHash) &&
         ConstantTimeEqual(a.GrantHash, b.GrantHash) && a.GrantVersion == b.GrantVersion &&
         ConstantTimeEqual(a.TranscriptHash, b.TranscriptHash) &&
         a.AuthorizedAt == b.AuthorizedAt && a.Lifetime == b.Lifetime &&
         a.AuthorizationExpiry == b.AuthorizationExpiry &&
         ConstantTimeEqual(a.EndpointIdentity, b.EndpointIdentity) &&
         ConstantTimeEqual(a.CompanionIdentity, b.CompanionIdentity) &&
         a.CompanionPublicID.value() == b.CompanionPublicID.value() &&
         a.CompanionName == b.CompanionName && a.Workspace == b.Workspace && a.Quota == b.Quota &&
         a.IdleWindow == b.IdleWindow && a.ResumptionWindow == b.ResumptionWindow &&
         a.PrivilegeLevel == b.PrivilegeLevel && a.Capabilities == b.Capabilities &&
         a.AllowedRoots == b.AllowedRoots && a.SupervisorRights == b.SupervisorRights &&
         a.RevocationRights == b.RevocationRights &&
         a.GlobalResourceRights == b.GlobalResourceRights && a.Classifications == b.Classifications;
}

base::Result<LoginAuthorization> loginAuthorization(base::WallTime now,
                                                    const csploginflow::ConnectedChannelResult& r) {
  const csplogin::AuthorizationRecord& rec = r.Authorization;
  const cspidentity::Realm realm(r.Realm);
  // The windows become durations here; one that base::Duration cannot hold
  // would overflow, so it is refused with the rest of the projection.
  const auto idle = Millis(rec.IdleWindowMS);
  const auto resumption = Millis(rec.ResumptionWindowMS);
  if (realm.Validate() || r.ControllerPublicID.Validate() || r.ControllerName.empty() ||
      rec.ControllerPublicID.value() != r.ControllerPublicID.value() || rec.Profile.empty() ||
      IsAllZero(rec.RequestedGrantHash) || IsAllZero(rec.EndpointIdentity) ||
      IsAllZero(rec.CompanionIdentity) || rec.CompanionPublicID.Validate() ||
      rec.CompanionName.empty() || rec.Workspace.empty() || rec.GrantVersion == 0 ||
      rec.AuthorizedAtMS == 0 || IsAllZero(rec.ConsentTranscriptHash) ||
      rec.AuthorizedAtMS >= kBelow63 || rec.AuthorizationExpiryMS >= kBelow63 ||
      rec.IdleWindowMS >= kBelow63 || rec.ResumptionWindowMS >= kBelow63 ||
      rec.ReconnectWindowMS > kMaxReconnectWindowMS || !idle || !resumption)
    return base::Fail(ErrLoginAuthorizationProjection);

  const auto lifetime = Parse<AuthorizationLifetime>(rec.Lifetime);
  if (!lifetime) return base::Fail(ErrLoginLifetime);
  if (*lifetime == AuthorizationLifetime::kBounded &&
      (rec.AuthorizationExpiryMS == 0 || !(now < Instant(rec.AuthorizationExpiryMS))))
    return base::Fail(ErrLoginAuthorizationExpired);

  using cspsupervisor::sortedUniqueStrings;
  if (rec.PrivilegeLevel.empty() ||
      !sortedUniqueStrings(rec.EffectiveCapabilities, kMaxCapabilities) ||
      !sortedUniqueStrings(rec.AllowedRoots, kMaxListEntries) ||
      !sortedUniqueStrings(rec.SupervisorRights, kMaxListEntries) ||
      !sortedUniqueStrings(rec.RevocationRights, kMaxListEntries) ||
      !sortedUniqueStrings(rec.GlobalResourceRights, kMaxListEntries) ||
      !loginSortedClassifications(rec.Classifications))
    return base::Fail(ErrLoginAuthorityProjection);

  LoginAuthorization out;
  AttachmentProposal& p = out.Proposal;
  p.ControllerName = r.ControllerName;
  p.ControllerPublicID = r.ControllerPublicID;
  p.ControllerIdentity = r.ControllerIdentity;
  p.Realm = realm;
  p.Profile = rec.Profile;
  p.RequestedGrantHash = rec.RequestedGrantHash;
  p.ReconnectWindow = *Millis(rec.ReconnectWindowMS);
  p.AuthorizationExpiry = Instant(rec.AuthorizationExpiryMS);

  EffectiveConsent& c = out.Consent;
  c.ConsentRecordHash = r.ConsentRecordHash;
  c.GrantHash = r.EffectiveGrantDigest;
  c.GrantVersion = rec.GrantVersion;
  c.TranscriptHash = rec.ConsentTranscriptHash;
  c.AuthorizedAt = Instant(rec.AuthorizedAtMS);
  c.EndpointIdentity = rec.EndpointIdentity;
  c.CompanionIdentity = rec.CompanionIdentity;
  c.CompanionPublicID = rec.CompanionPublicID;
  c.CompanionName = rec.CompanionName;
  c.Workspace = rec.Workspace;
  c.PrivilegeLevel = rec.PrivilegeLevel;
  c.Capabilities = rec.EffectiveCapabilities;
  c.AllowedRoots = rec.AllowedRoots;
  c.SupervisorRights = rec.SupervisorRights;
  c.RevocationRights = rec.RevocationRights;
  c.GlobalResourceRights = rec.GlobalResourceRights;
  c.Quota = {rec.Quota.MaximumProcesses, rec.Quota.MaximumQueuedCalls, rec.Quota.MaximumOutputBytes,
             rec.Quota.MaximumArtifactBytes};
  c.IdleWindow = *idle;
  c.ResumptionWindow = *resumption;
  c.Classifications.reserve(rec.Classifications.size());
  for (const auto& k : rec.Classifications) c.Classifications.push_back({k.Capability, k.Class});
  c.Lifetime = rec.Lifetime;
  c.AuthorizationExpiry = Instant(rec.AuthorizationExpiryMS);
  return out;
}

bool AttachmentContext::sameDurableAuthorization(
    const AttachmentProposal& proposal, const EffectiveConsent& consent,
    const attachsupervisor::BootGeneration& boot) const {
  // The stored proposal had its reconnect window defaulted at creation; the
  // login's is compared the same way, or every later login of an attachment
  // whose record leaves the window at 0 would differ from it.
  AttachmentProposal wanted = proposal;
  if (wanted.ReconnectWindow == base::Duration::zero())
    wanted.ReconnectWindow = kDefaultReconnectWindow;
  std::shared_lock lock(mu_);
  if (!(BootGeneration == boot) || !consent_) return false;
  switch (state_) {
    case AttachmentState::kAuthorizedAwaitingAgentAck:
    case AttachmentState::kAuthorizedAwaitingChannel:
    case AttachmentState::kConnected:
    case AttachmentState::kDetached:
      break;
    default:
      return false;
  }
  return SameProposal(Proposal, wanted) && sameDurableConsent(*consent_, consent);
}

// ---- Entries ---------------------------------------------------------------------------

base::Result<AdoptedLogin> CompanionSupervisor::AdoptCommittedLoginWithLease(
    const std::shared_ptr<ApplicationConnectionLease>& lease,
    const std::shared_ptr<csploginflow::ConnectedHandoff>& handoff,
    const std::function<base::WallTime()>& clock, base::Reader* random) {
  return adoptCommittedLoginWithLease(lease, handoff, clock, random, Route::kDirectCompanion);
}

base::Result<AdoptedLogin> CompanionSupervisor::AdoptCommittedMobileLoginWithLease(
    const std::shared_ptr<ApplicationConnectionLease>& lease,
    const std::shared_ptr<csploginflow::ConnectedHandoff>& handoff,
    const std::function<base::WallTime()>& clock, base::Reader* random) {
  return adoptCommittedLoginWithLease(lease, handoff, clock, random, Route::kViaMobile);
}

base::Result<AdoptedLogin> CompanionSupervisor::AdoptCommittedLogin(
    const std::shared_ptr<csploginflow::ConnectedHandoff>& handoff, base::WallTime now,
    base::Reader* random) {
  return adoptCommittedLogin(handoff, now, random, Route::kDirectCompanion);
}

base::Result<AdoptedLogin> CompanionSupervisor::AdoptCommittedMobileLogin(
    const std::shared_ptr<csploginflow::ConnectedHandoff>& handoff, base::WallTime now,
    base::Reader* random) {
  return adoptCommittedLogin(handoff, now, random, Route::kViaMobile);
}

base::Result<std::shared_ptr<cspcontinuous::Projection>> CompanionSupervisor::newLoginProjection(
    const std::function<base::WallTime()>& source) const {
  if (loginClock_) return cspcontinuous::newProjection(loginClock_, source);
  return cspcontinuous::NewProjection(source);
}

namespace {

// Closes the committed channel of a refused adoption and passes the error on.
base::Result<AdoptedLogin> Refuse(csploginflow::ConnectedChannelResult& result,
                                  const base::Error& err) {
  if (result.Channel) result.Channel->Close();
  return base::Fail(err);
}

}  // namespace

base::Result<AdoptedLogin> CompanionSupervisor::adoptCommittedLoginWithLease(
    const std::shared_ptr<ApplicationConnectionLease>& lease,
    const std::shared_ptr<csploginflow::ConnectedHandoff>& handoff,
    const std::function<base::WallTime()>& clock, base::Reader* random, Route route) {
  if (!lease || !handoff || !clock || lease->supervisor_.lock().get() != this)
    return base::Fail(ErrLoginLeaseHandoff);
  // The source runs once, inside the projection's construction; its answer
  // is the time of the whole adoption.
  base::WallTime now;
  auto projection = newLoginProjection([&now, &clock] {
    now = clock();
    return now;
  });
  if (!projection) return base::Fail(projection.error());
  auto [result, ok] = csploginhandoff::Consume(handoff, now);
  if (!ok || !result) return base::Fail(ErrLoginProvenance);
  auto adopted = adoptCommittedLoginSnapshotWithTime(now, random, lease.get(), route, *result,
                                                     std::move(*projection));
  if (!adopted) return Refuse(*result, adopted.error());
  return AdoptedLogin{std::move(*adopted), std::move(result->Channel)};
}

base::Result<AdoptedLogin> CompanionSupervisor::adoptCommittedLogin(
    const std::shared_ptr<csploginflow::ConnectedHandoff>& handoff, base::WallTime now,
    base::Reader* random, Route route) {
  if (!handoff || now.IsZero()) return base::Fail(ErrLoginHandoff);
  auto [result, ok] = csploginhandoff::Consume(handoff, now);
  if (!ok || !result) return base::Fail(ErrLoginProvenance);
  auto projection = newLoginProjection([now] { return now; });
  if (!projection) return Refuse(*result, projection.error());
  auto adopted = adoptCommittedLoginSnapshotWithTime(now, random, nullptr, route, *result,
                                                     std::move(*projection));
  if (!adopted) return Refuse(*result, adopted.error());
  return AdoptedLogin{std::move(*adopted), std::move(result->Channel)};
}

// ---- The adoption proper ---------------------------------------------------------------

struct CompanionSupervisor::loginAdoption {
  base::WallTime now;
  Route route = Route::kDirectCompanion;
  const ApplicationConnectionLease* lease = nullptr;
  attachsupervisor::AttachmentID attachment;
  attachsupervisor::AttachmentID retired;
  ChannelSlotID slot;
  std::uint64_t generation = 0;
  attachsupervisor::BootGeneration boot;
  ChannelKey handle;
  ChannelID channelID;
  ChannelBinding binding;
  LoginAuthorization authorization;
  std::shared_ptr<cspcontinuous::Projection> projection;
};

struct CompanionSupervisor::loginAdoptionPass {
  std::optional<base::Result<CommittedApplicationBinding>> done;
  std::vector<BindingPtr> wait;  // when not done: still marked, to wait for
};

base::Result<CommittedApplicationBinding> CompanionSupervisor::adoptCommittedLoginSnapshotWithTime(
    base::WallTime now, base::Reader* random, const ApplicationConnectionLease* lease, Route route,
    const csploginflow::ConnectedChannelResult& result,
    std::shared_ptr<cspcontinuous::Projection> projection) {
  // A1.
  const auto attachment = AttachmentID(result.AttachmentID);
  const auto retired = AttachmentID(result.RetiredAttachmentID);
  if (!result.Channel || now.IsZero() ||
      (route != Route::kDirectCompanion && route != Route::kViaMobile) || attachment.IsZero() ||
      IsAllZero(result.ChannelSlotID) || IsAllZero(result.BootGeneration) ||
      IsAllZero(result.ConsentRecordHash) || IsAllZero(result.EffectiveGrantDigest) ||
      IsAllZero(result.ControllerIdentity) || result.ChannelGeneration == 0 ||
      (!retired.IsZero() && retired == attachment) || !projection)
    return base::Fail(ErrLoginApplicationBinding);
  // A2.
  auto handle = randomApplicationHandle(random);
  if (!handle) return base::Fail(handle.error());
  // A3.
  loginAdoption in;
  in.now = now;
  in.route = route;
  in.lease = lease;
  in.attachment = attachment;
  in.retired = retired;
  in.slot = ChannelSlotID(result.ChannelSlotID);
  in.generation = result.ChannelGeneration;
  in.boot = attachsupervisor::BootGeneration(result.BootGeneration);
  in.handle = *handle;
  in.channelID = supervisorChannelID(result.ChannelID);
  in.binding = {result.ConsentRecordHash, result.EffectiveGrantDigest, result.ControllerIdentity,
                loginTranscriptDigest(result.TranscriptHash)};
  // A4.
  auto authorization = loginAuthorization(now, result);
  if (!authorization) return base::Fail(authorization.error());
  in.authorization = std::move(*authorization);
  in.projection = std::move(projection);
  // A5: checked once here; each pass of phase B files a fresh channel, as a
  // pass that undid itself leaves its own closed.
  if (auto channel = NewChannel(in.channelID, in.attachment, in.boot, in.route, in.binding);
      !channel)
    return base::Fail(channel.error());

  std::shared_ptr<ApplicationHandleRegistry> carriedRegistry;
  std::vector<BindingPtr> carried;
  for (;;) {
    std::unique_lock lock(mu_);
    // Marks a pass left while it waited are withdrawn before anything is
    // checked again; no finalization lease can be taken meanwhile, as that
    // needs the supervisor lock.
    if (carriedRegistry) {
      std::lock_guard reg(carriedRegistry->mu());
      carriedRegistry->unmarkTerminalLocked(carried);
      carried.clear();
      carriedRegistry.reset();
    }
    auto handles = applicationHandles_;
    loginAdoptionPass pass = adoptLoginLocked(in, *handles);
    if (pass.done) return std::move(*pass.done);
    carried = std::move(pass.wait);
    carriedRegistry = handles;
    lock.unlock();
    handles->waitTerminal(carried);
  }
}

CompanionSupervisor::loginAdoptionPass CompanionSupervisor::adoptLoginLocked(
    const loginAdoption& in, ApplicationHandleRegistry& handles) {
  auto fail = [](const base::Error& err) {
    return loginAdoptionPass{base::Result<CommittedApplicationBinding>(base::Fail(err)), {}};
  };
  const LoginAuthorization& auth = in.authorization;

  // B1 to B3.
  if (!accepting() || !(in.boot == boot_)) return fail(ErrLoginBootUnavailable);
  if (in.route == Route::kViaMobile && mobileGateState_ != MobileGateState::kOpen)
    return fail(ErrMobileLoginGateClosed);
  if (in.lease != nullptr) {
    auto it = applicationPending_.find(in.lease->ID());
    if (it == applicationPending_.end() || !(in.lease->Boot() == boot_) ||
        !(it->second.owner == in.attachment))
      return fail(ErrLoginPendingOwner);
  }

  // B4.
  std::unique_lock reg(handles.mu());
  if (handles.findLocked(in.handle)) return fail(ErrHandleCollision);

  // B5. Its effects stay whatever a later step decides.
  if (!in.retired.IsZero()) {
    if (auto r = attachments_->Get(in.retired)) {
      if (r->State() != AttachmentState::kAuthorizedAwaitingAgentAck ||
          !r->sameDurableAuthorization(auth.Proposal, auth.Consent, boot_) ||
          r->terminate(AttachmentState::kExpired, kReasonEnrollmentAckExpired) ||
          !attachments_->Remove(in.retired, r))
        return fail(ErrEnrollmentRetirement);
      resources_->RevokeAttachment(in.retired);
    }
  }

  // B6.
  std::shared_ptr<AttachmentContext> a = attachments_->Get(in.attachment);
  bool created = false;
  if (a) {
    if (!a->sameDurableAuthorization(auth.Proposal, auth.Consent, boot_))
      return fail(ErrLoginAuthorizationDiffers);
  } else {
    const std::size_t active = attachments_->ActiveCount();
    if (active >= static_cast<std::size_t>(maximumAttachments_))
      return fail(ErrAttachmentLimitReached);
    if (in.generation != 1) return fail(ErrRekeyWithoutAttachment);
    auto restored = restoreAuthorizedAttachment(in.attachment, boot_, auth.Proposal, auth.Consent);
    if (!restored) return fail(restored.error());
    if (active > 0) {
      // The authority answers from confirmations given earlier and never
      // calls back; its own reason is not passed on.
      if (cooperativeAdmission_ == nullptr ||
          cooperativeAdmission_->AuthorizeAdditionalAttachment(boot_, auth.Proposal, &auth.Consent,
                                                               activeAttachmentOverviewsLocked()))
        return fail(ErrCooperativeConfirmation);
    }
    if (base::Error err = attachments_->Add(*restored)) return fail(err);
    a = std::move(*restored);
    created = true;
  }

  // B7. An existing attachment keeps a clock installed here even when the
  // adoption fails later: the first login's maintenance lifetime rules.
  std::shared_ptr<cspcontinuous::Projection> installed = a->installMaintenance(in.projection);
  if (a->maintenanceExpired(installed->Now())) {
    if (created) attachments_->Remove(a->ID, a);
    return fail(ErrMaintenanceLifetime);
  }

  // B8.
  resources_->setMaintenanceClock(a->ID, [installed] { return installed->Now(); });
  auto channel = *NewChannel(in.channelID, in.attachment, in.boot, in.route, in.binding);
  auto undo = [&] {
    if (channels_->Get(channel->ID) == channel) {
      channels_->Close(channel->ID);
      a->channelClosed(in.now, channel->ID);
    }
    if (created) {
      attachments_->Remove(a->ID, a);
      resources_->RevokeAttachment(a->ID);
    }
  };
  auto undoAndFail = [&](const base::Error& err) {
    undo();
    return fail(err);
  };

  // B9.
  const std::optional<ChannelSlotOccupant> current = channels_->CurrentSlot(a->ID, in.slot);
  if (in.generation == 1) {
    // B10.
    if (current || channels_->Reserve(channel, in.slot, 1) ||
        channels_->Advance(channel->ID, ChannelState::kHandshaking) ||
        channels_->Advance(channel->ID, ChannelState::kBound) || a->bindChannel(channel))
      return undoAndFail(ErrLoginChannelPublication);
  } else {
    // B11.1.
    if (!current ||
        (current->State != ChannelState::kBound && current->State != ChannelState::kDegraded) ||
        current->Generation != in.generation - 1 || a->validateChannelCandidate(channel) ||
        channels_->BeginRekey(current->ID, channel, in.slot, in.generation) ||
        channels_->Advance(channel->ID, ChannelState::kHandshaking))
      return undoAndFail(ErrLoginRekeyPublication);
    // B11.2.
    const base::WallTime t = installed->Now();
    if (a->maintenanceExpired(t)) return undoAndFail(ErrMaintenanceLifetimeBeforeRekey);
    // B11.3. A predecessor handle held by a finalization lease: wait with
    // the locks dropped and run the whole phase again.
    auto marked = handles.markTerminalLocked(handles.selectChannelLocked(current->ID));
    if (handles.finalizingLocked(marked)) {
      undo();
      return loginAdoptionPass{std::nullopt, std::move(marked)};
    }
    auto closing = handles.beginTerminalCloseLocked(marked);
    // B11.4.
    auto committed = channels_->CommitRekeyWithPredecessor(channel->ID, t);
    if (!committed || !(*committed == current->ID)) {
      handles.abortTerminalCloseLocked(closing);
      return undoAndFail(ErrLoginRekeyCAS);
    }
    // B11.5. From here the predecessor stays draining, its handles gone.
    handles.commitTerminalCloseLocked(closing);
    auto deadline = t.Add(kChannelDrainWindow);
    applicationRuntimes_->beginDrain(current->ID, deadline ? *deadline : t);
    // B11.6.
    if (a->bindChannel(channel)) return undoAndFail(ErrLoginReplacementBinding);
  }

  // B12.
  auto binding = std::make_shared<applicationHandleBinding>();
  binding->attachment = a->ID;
  binding->channel = channel->ID;
  binding->boot = boot_;
  binding->slot = in.slot;
  binding->generation = in.generation;
  if (base::Error err = handles.installLocked(in.handle, binding)) return undoAndFail(err);
  const SupervisorState remembered = state_;
  state_ = SupervisorState::kServing;

  // B13.
  auto snapshot = handles.snapshotLocked(*this, binding, in.now);
  if (!snapshot) {
    state_ = remembered;
    handles.commitTerminalCloseLocked(
        handles.beginTerminalCloseLocked(handles.markTerminalLocked({binding})));
    return undoAndFail(snapshot.error());
  }

  // B14: the connection now belongs to the channel.
  if (in.lease != nullptr) applicationPending_.erase(in.lease->ID());

  // B15.
  CommittedApplicationBinding out;
  out.AttachmentID = a->ID;
  out.ChannelID = channel->ID;
  out.Handle = in.handle;
  out.Snapshot = *snapshot;
  out.Capabilities = auth.Consent.Capabilities;
  out.maintenance = installed;
  return loginAdoptionPass{base::Result<CommittedApplicationBinding>(std::move(out)), {}};
}

}  // namespace attachsupervisor
