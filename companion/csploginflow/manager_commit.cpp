// The second half of a login: binds, reconciliation, local consent, commit and
// the hand-over of the committed channel.
#include <algorithm>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/csplogin/messages.h"
#include "companion/csploginflow/manager.h"
#include "companion/csploginflow/session.h"
#include "companion/csppostjoin/adoption.h"
#include "companion/csppostjoin/status2.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/join.h"

namespace csploginflow {

using base::ByteView;
using base::Error;

namespace {

base::Bytes copyOf(ByteView v) { return base::Bytes(v.begin(), v.end()); }

// Ends the session (under its lock) and gives the one refusal text.
std::unexpected<Error> failSession(Manager::Session& s) {
  s.state = std::string(kStateFailedClosed);
  clearSecrets(s);
  return base::Fail(ErrLoginUnavailable);
}

ByteView view(const std::array<std::uint8_t, 64>& a) { return ByteView(a); }

}  // namespace

base::Result<base::Bytes> Manager::ReceiveAgentBind(const OfferID& offer, ByteView frame,
                                                    base::WallTime now) {
  auto found = session(offer, now);
  if (!found) return base::Fail(found.error());
  Session& s = **found;
  std::lock_guard lock(s.mu);
  if (s.state != kStateOpaqueComplete || !s.channel) return failSession(s);
  auto ba = s.channel->Open(frame);
  if (!ba || csplogin::VerifyBind(csplogin::kRoleController, ba->view(), view(s.transcriptHash),
                                  s.record.AgentPublicKey))
    return failSession(s);
  auto bc = csplogin::EncodeBind(csplogin::kRoleTarget, view(s.transcriptHash), privateKey_.view());
  if (!bc) return failSession(s);
  auto sealed = s.channel->Seal(*bc);
  if (!sealed) return failSession(s);
  s.agentBind = copyOf(ba->view());
  s.companionBind = std::move(*bc);
  s.state = std::string(kStateAgentBound);
  return std::move(*sealed);
}

base::Result<base::Bytes> Manager::ReceiveAgentFinished(const OfferID& offer, ByteView frame,
                                                        base::WallTime now) {
  return ReceiveAgentFinishedContext(base::Context::Background(), offer, frame, now);
}

base::Result<base::Bytes> Manager::ReceiveAgentFinishedContext(const base::Context& ctx,
                                                               const OfferID& offer, ByteView frame,
                                                               base::WallTime now) {
  auto found = session(offer, now);
  if (!found) return base::Fail(found.error());
  Session& s = **found;
  std::lock_guard lock(s.mu);
  if (s.state != kStateAgentBound || !s.channel) return failSession(s);
  auto fa = s.channel->Open(frame);
  if (!fa) return failSession(s);
  const ByteView th = view(s.transcriptHash);
  const ByteView companionKey = s.derived.CompanionConfirmation.view();
  if (csplogin::VerifyAgentFinished(s.derived.AgentConfirmation.view(), fa->view(), th, s.agentBind,
                                    s.companionBind))
    return failSession(s);

  const std::uint64_t status = s.plan.RecoveryStatus;
  base::Bytes message;
  if (status == 0 || status == 1) {
    const BindingRecord& r = s.record;
    auto built =
        status == 1 ? csplogin::EncodeReconciliation(
                          companionKey, th, s.agentBind, s.companionBind, fa->view(), 1,
                          ByteView(r.RecoveryEnrollmentID), ByteView(r.RecoveryCommitNonce),
                          ByteView(r.RecoveryReceiptHash), r.RecoveryAuthorizedBytes)
                    : csplogin::EncodeReconciliation(companionKey, th, s.agentBind, s.companionBind,
                                                     fa->view(), 0, {}, {}, {}, {});
    if (!built) return failSession(s);
    message = std::move(*built);
  } else {
    const bool coordinated = config_.Status2 != nullptr;
    if (ctx.Done() || coordinated == config_.DirectStatus2) return failSession(s);
    csppostjoin::Status2ReconciliationCore core;
    core.Domain = std::string(csppostjoin::kStatus2CoreDomain);
    core.Version = 1;
    core.PrimaryLoginIntentID = s.intent.LoginIntentID;
    core.PrimaryLoginOfferID = s.offer.LoginOfferID;
    core.PrimaryTranscriptSHA512 = base::NullableBytes(th);
    core.AgentFinishedSHA256 = base::NullableBytes(ByteView(base::crypto::Sha256(fa->view())));
    core.Status = 2;
    auto encodedCore = csppostjoin::EncodeStatus2ReconciliationCore(core);
    base::Wipe(core.PrimaryLoginIntentID.mutable_bytes());
    base::Wipe(core.PrimaryLoginOfferID.mutable_bytes());
    if (!encodedCore) return failSession(s);
    base::SecretBytes coreBytes(*encodedCore);
    base::Wipe(*encodedCore);
    if (config_.DirectStatus2) {
      auto built = csplogin::EncodeDirectStatus2Reconciliation(
          companionKey, th, s.agentBind, s.companionBind, fa->view(), coreBytes.view());
      coreBytes.Clear();
      if (!built) return failSession(s);
      message = std::move(*built);
    } else {
      const Bytes32& route = base::crypto::IsAllZero(ByteView(s.plan.RecoveryRouteAttachmentID))
                                 ? s.plan.AttachmentID
                                 : s.plan.RecoveryRouteAttachmentID;
      auto prepared = config_.Status2->PrepareStatus2(ctx, ByteView(route), coreBytes.view(), now);
      if (!prepared || !prepared->present()) return failSession(s);
      base::Result<base::Bytes> built = base::Fail(ErrLoginUnavailable);
      Error extended =
          prepared->WithExtension([&](ByteView preparedCore, ByteView capability, ByteView release,
                                      ByteView observation) -> Error {
            if (preparedCore.size() != coreBytes.size() ||
                !base::crypto::ConstantTimeEqual(preparedCore, coreBytes.view()))
              return base::Error::New("status-2 reconciliation core changed");
            built = csplogin::EncodeStatus2Reconciliation(companionKey, th, s.agentBind,
                                                          s.companionBind, fa->view(), preparedCore,
                                                          capability, release, observation);
            return built ? Error() : built.error();
          });
      coreBytes.Clear();
      if (extended || !built) {
        if (built) base::Wipe(*built);
        return failSession(s);
      }
      if (config_.Status2->PublishStatus2(ctx, ByteView(route), *prepared, *built, now)) {
        base::Wipe(*built);
        return failSession(s);
      }
      message = std::move(*built);
    }
    s.status2Published = true;  // durable before the reply leaves
  }

  auto sealed = s.channel->Seal(message);
  if (!sealed) return failSession(s);
  s.agentFinished = copyOf(fa->view());
  s.reconciliation = std::move(message);
  if (status == 2) {
    // The login ends with this reply; the controller retries on its retry route.
    s.state = std::string(kStateFailedClosed);
    clearSecrets(s);
  } else {
    s.state = std::string(kStateAwaitingLocalY);
  }
  return std::move(*sealed);
}

bool Manager::TakePublishedStatus2(const OfferID& offer) {
  if (base::crypto::IsAllZero(ByteView(offer))) return false;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(offer);
  if (it == sessions_.end()) return false;
  std::lock_guard sessionLock(it->second->mu);
  return std::exchange(it->second->status2Published, false);
}

base::Result<base::Bytes> Manager::ConfirmLocalY(const OfferID& offer, bool approved,
                                                 base::WallTime now) {
  auto found = session(offer, now);
  if (!found) return base::Fail(found.error());
  Session& s = **found;
  std::lock_guard lock(s.mu);
  // A refusal denies the login whatever the plan says: a refused login that
  // reported ready would be a failure reported as success.
  if (s.state != kStateAwaitingLocalY || !approved || !s.channel) {
    s.state = std::string(kStateDenied);
    clearSecrets(s);
    return base::Fail(ErrLocalConsentRejected);
  }
  auto y = csplogin::EncodeCompanionReady(
      s.derived.CompanionConfirmation.view(), view(s.transcriptHash), s.agentBind, s.companionBind,
      s.agentFinished, s.reconciliation, ByteView(s.record.ConsentRecordHash),
      ByteView(s.record.EffectiveGrantDigest));
  if (!y) return failSession(s);
  auto sealed = s.channel->Seal(*y);
  if (!sealed) return failSession(s);
  s.ready = std::move(*y);
  s.state = std::string(kStateReady);
  return std::move(*sealed);
}

base::Result<base::Bytes> Manager::ReceiveAgentAckAndCommit(const OfferID& offer, ByteView frame,
                                                            base::WallTime now) {
  auto found = session(offer, now);
  if (!found) return base::Fail(found.error());
  Session& s = **found;
  std::lock_guard lock(s.mu);
  if (s.state != kStateReady || !s.channel) return failSession(s);
  auto ka = s.channel->Open(frame);
  const ByteView th = view(s.transcriptHash);
  if (!ka ||
      csplogin::VerifyAgentAck(s.derived.AgentConfirmation.view(), ka->view(), th, s.agentBind,
                               s.companionBind, s.agentFinished, s.reconciliation, s.ready))
    return failSession(s);
  s.ack = copyOf(ka->view());
  s.state = std::string(kStateCommitting);

  DurableCommit c;
  c.LoginHandle = s.record.LoginHandle;
  std::copy_n(s.intent.LoginIntentID.begin(), 32, c.LoginIntentID.begin());
  std::copy_n(s.offer.LoginOfferID.begin(), 32, c.LoginOfferID.begin());
  c.AttachmentID = s.plan.AttachmentID;
  c.RetiredAttachmentID = s.plan.RetiredAttachmentID;
  c.RecoveryStatus = s.plan.RecoveryStatus;
  c.ChannelSlotID = s.plan.ChannelSlotID;
  c.ExpectedChannelGeneration = s.plan.ExpectedChannelGeneration;
  c.ChannelGeneration = s.plan.ChannelGeneration;
  c.BootGeneration = config_.BootGeneration;
  c.TranscriptHash = s.transcriptHash;
  c.ConsentRecordHash = s.record.ConsentRecordHash;
  c.EffectiveGrantDigest = s.record.EffectiveGrantDigest;
  c.CredentialHeadRecordGeneration = s.plan.CredentialHeadRecordGeneration;
  c.CredentialHeadCommittedDigest = s.plan.CredentialHeadCommittedDigest;
  if (config_.Store->CommitChannel(c)) return failSession(s);
  // From here the channel's generation is durable in the vault.

  const csplogin::CommittedChannel committed{
      ByteView(s.plan.AttachmentID), ByteView(s.plan.ChannelSlotID), s.plan.ChannelGeneration,
      ByteView(s.record.ConsentRecordHash), ByteView(s.record.EffectiveGrantDigest)};
  const ByteView companionKey = s.derived.CompanionConfirmation.view();
  base::Result<base::Bytes> message = base::Fail(ErrLoginUnavailable);
  if (!config_.ApplicationEndpointID.empty()) {
    auto target =
        buildAdoptionTarget(config_.Companion, s.plan, s.derived.ChannelID, config_.BootGeneration,
                            config_.ApplicationEndpointID, s.record.Authorization.GrantVersion);
    if (!target) return failSession(s);
    message = csplogin::EncodeCompanionCommittedWithApplication(
        companionKey, th, s.agentBind, s.companionBind, s.agentFinished, s.reconciliation, s.ready,
        s.ack, committed, target->encoded, ByteView(target->digest));
    base::Wipe(target->encoded);
  } else {
    message = csplogin::EncodeCompanionCommitted(companionKey, th, s.agentBind, s.companionBind,
                                                 s.agentFinished, s.reconciliation, s.ready, s.ack,
                                                 committed);
  }
  if (!message) return failSession(s);
  auto sealed = s.channel->Seal(*message);
  if (!sealed) return failSession(s);
  s.state = std::string(kStateConnected);
  return std::move(*sealed);
}

base::Result<AdoptionTarget> buildAdoptionTarget(const cspidentity::Binding& companion,
                                                 const ChannelPlan& plan,
                                                 const Bytes32& loginChannelID,
                                                 const std::array<std::uint8_t, 16>& boot,
                                                 std::string_view endpointID,
                                                 std::uint64_t grantVersion) {
  auto binding = cspwire::Marshal(companion);
  if (!binding) return base::Fail(ErrLoginUnavailable);
  const Bytes32 bindingHash = base::crypto::Sha256(*binding);
  base::Wipe(*binding);
  const ByteView channelID(loginChannelID);
  auto supervisorChannel = csppostjoin::DeriveSupervisorChannelID(channelID);
  if (!supervisorChannel) return base::Fail(ErrLoginUnavailable);
  csppostjoin::ApplicationAdoptionTarget t;
  t.Domain = std::string(csppostjoin::kApplicationAdoptionTargetDomain);
  t.Version = 1;
  t.CompanionBindingSHA256 = base::NullableBytes(ByteView(bindingHash));
  t.AttachmentID = base::NullableBytes(ByteView(plan.AttachmentID));
  t.SupervisorChannelID = base::NullableBytes(ByteView(*supervisorChannel));
  t.ChannelSlotID = base::NullableBytes(ByteView(plan.ChannelSlotID));
  t.ChannelGeneration = plan.ChannelGeneration;
  t.BootGeneration = base::NullableBytes(ByteView(boot));
  t.ApplicationEndpointID = std::string(endpointID);
  t.GrantVersion = grantVersion;
  auto encoded = csppostjoin::EncodeApplicationAdoptionTarget(channelID, t);
  if (!encoded) return base::Fail(ErrLoginUnavailable);
  auto digest = csppostjoin::ApplicationAdoptionTargetDigest(channelID, t);
  if (!digest) {
    base::Wipe(*encoded);
    return base::Fail(ErrLoginUnavailable);
  }
  return AdoptionTarget{std::move(*encoded), *digest};
}

base::Result<std::shared_ptr<ConnectedHandoff>> Manager::TakeConnectedChannelResult(
    const OfferID& offer, base::WallTime now) {
  auto found = session(offer, now);
  if (!found) return base::Fail(found.error());
  std::shared_ptr<Session> held = *found;
  Session& s = *held;
  std::lock_guard lock(s.mu);
  if (s.state != kStateConnected || !s.channel || s.handoff)
    return base::Fail(ErrLoginUnavailable);  // a second call changes nothing
  auto identity = cspwire::JoinFingerprint(s.record.AgentPublicKey);
  if (!identity) return failSession(s);

  ConnectedChannelResult r;
  r.Channel = std::move(s.channel);  // the session no longer closes it
  r.ChannelID = s.derived.ChannelID;
  r.AttachmentID = s.plan.AttachmentID;
  r.RetiredAttachmentID = s.plan.RetiredAttachmentID;
  r.ChannelSlotID = s.plan.ChannelSlotID;
  r.ChannelGeneration = s.plan.ChannelGeneration;
  r.BootGeneration = config_.BootGeneration;
  r.TranscriptHash = s.transcriptHash;
  r.ConsentRecordHash = s.record.ConsentRecordHash;
  r.EffectiveGrantDigest = s.record.EffectiveGrantDigest;
  r.ControllerIdentity = *identity;
  r.Realm = s.record.Realm;
  r.ControllerPublicID = s.record.AgentPublicID;
  r.ControllerName = s.record.AgentDisplayName;
  r.Authorization = s.record.Authorization;

  std::weak_ptr<Manager> self = weak_from_this();
  std::weak_ptr<Session> made = held;
  s.handoff = csploginhandoff::New<ConnectedChannelResult>(
      [self, offer, made](const ConnectedHandoff& h, base::WallTime at) {
        auto m = self.lock();
        return m && m->validateHandoff(offer, made.lock(), h, at);
      },
      [](ConnectedChannelResult v) {
        if (v.Channel) v.Channel->Close();
      },
      std::move(r));
  return s.handoff;
}

bool Manager::validateHandoff(const OfferID& offer, const std::shared_ptr<Session>& made,
                              const ConnectedHandoff& handoff, base::WallTime now) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(offer);
  if (closed_ || !made || it == sessions_.end() || it->second != made) return false;
  Session& s = *made;
  std::lock_guard sessionLock(s.mu);
  if (now > s.expiresAt) {
    s.state = std::string(kStateExpired);
    clearSecrets(s);  // disposes of the handoff's value: the channel is closed
    return false;
  }
  if (s.state != kStateConnected || s.handoff.get() != &handoff) return false;
  s.handoff.reset();  // consumed: the session no longer discards it
  return true;
}

}  // namespace csploginflow
