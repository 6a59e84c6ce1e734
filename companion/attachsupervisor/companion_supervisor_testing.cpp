#include "companion/attachsupervisor/companion_supervisor_testing.h"

namespace attachsupervisor {

base::Result<std::shared_ptr<CompanionSupervisor>> CompanionSupervisorTestPeer::NewAt(
    base::WallClock& wall, const cspfeature::Gate* gate, bool keepWaiting,
    cspsupervisor::ConsentPersistence* consent, cspsupervisor::JournalPersistence* journal,
    MobileDetachStartupLoader* startup) {
  return CompanionSupervisor::newSupervisor(gate, StartupOrigin("local_cli"), keepWaiting, consent,
                                            journal, 1, nullptr, startup, {}, wall, {});
}

ServedAttachment CompanionSupervisorTestPeer::Serve(
    CompanionSupervisor& s, std::uint8_t id, const cspsupervisor::EffectiveConsent& consent) {
  std::unique_lock lock(s.mu_);
  ServedAttachment out;
  out.Attachment =
      testing_util::AwaitingAttachment(AttachmentID(testing_util::Filled<32>(id)), s.boot_);
  EXPECT_FALSE(out.Attachment->authorize(consent));
  out.Channel = testing_util::ChannelFor(*out.Attachment, consent, id, ChannelState::kAbsent);
  out.Slot = ChannelSlotID(testing_util::Filled<32>(id));
  EXPECT_FALSE(s.channels_->Reserve(out.Channel, out.Slot, 1));
  EXPECT_FALSE(s.channels_->Advance(out.Channel->ID, ChannelState::kHandshaking));
  EXPECT_FALSE(s.channels_->Advance(out.Channel->ID, ChannelState::kBound));
  EXPECT_FALSE(out.Attachment->bindChannel(out.Channel));
  EXPECT_FALSE(s.attachments_->Add(out.Attachment));
  s.state_ = SupervisorState::kServing;
  return out;
}

std::pair<ServedAttachment, ChannelKey> CompanionSupervisorTestPeer::ServeProposal(
    CompanionSupervisor& s, std::uint8_t id, const AttachmentProposal& proposal,
    const cspsupervisor::EffectiveConsent& consent) {
  ServedAttachment out;
  {
    std::unique_lock lock(s.mu_);
    auto a = newAttachment(AttachmentID(testing_util::Filled<32>(id)), s.boot_, proposal);
    EXPECT_TRUE(a) << a.error();
    if (!a) return {};
    out.Attachment = *a;
    EXPECT_FALSE(out.Attachment->beginAuthentication());
    EXPECT_FALSE(out.Attachment->authenticationComplete(consent.TranscriptHash));
    EXPECT_FALSE(out.Attachment->authorize(consent));
    out.Channel = testing_util::ChannelFor(*out.Attachment, consent, id, ChannelState::kAbsent);
    out.Slot = ChannelSlotID(testing_util::Filled<32>(id));
    EXPECT_FALSE(s.channels_->Reserve(out.Channel, out.Slot, 1));
    EXPECT_FALSE(s.channels_->Advance(out.Channel->ID, ChannelState::kHandshaking));
    EXPECT_FALSE(s.channels_->Advance(out.Channel->ID, ChannelState::kBound));
    EXPECT_FALSE(out.Attachment->bindChannel(out.Channel));
    EXPECT_FALSE(s.attachments_->Add(out.Attachment));
    s.state_ = SupervisorState::kServing;
  }
  auto key = Handles(s)->Install(out.Attachment->ID, out.Channel->ID, nullptr);
  EXPECT_TRUE(key) << key.error();
  return {out, key ? *key : ChannelKey()};
}

std::shared_ptr<AttachmentContext> CompanionSupervisorTestPeer::File(
    CompanionSupervisor& s, std::uint8_t id, const cspsupervisor::EffectiveConsent* consent) {
  std::unique_lock lock(s.mu_);
  auto a = testing_util::AwaitingAttachment(AttachmentID(testing_util::Filled<32>(id)), s.boot_);
  if (consent != nullptr) {
    EXPECT_FALSE(a->authorize(*consent));
  }
  EXPECT_FALSE(s.attachments_->Add(a));
  s.state_ = SupervisorState::kServing;
  return a;
}

std::vector<std::mutex*> CompanionSupervisorTestPeer::RetirementLocks(CompanionSupervisor& s) {
  std::shared_lock lock(s.mu_);
  return {&s.applicationHandles_->mu(), &s.applicationRuntimes_->mu(), &s.authenticatedCurl_->mu(),
          &s.resources_->mu()};
}

std::shared_ptr<ApplicationHandleRegistry> CompanionSupervisorTestPeer::Handles(
    CompanionSupervisor& s) {
  std::shared_lock lock(s.mu_);
  return s.applicationHandles_;
}

std::shared_ptr<ChannelLifecycleRegistry> CompanionSupervisorTestPeer::Channels(
    CompanionSupervisor& s) {
  std::shared_lock lock(s.mu_);
  return s.channels_;
}

std::shared_ptr<ResourceLedger> CompanionSupervisorTestPeer::Ledger(CompanionSupervisor& s) {
  std::shared_lock lock(s.mu_);
  return s.applicationLedger_;
}

base::Result<std::shared_ptr<ChannelFinalizationLease>>
CompanionSupervisorTestPeer::AcquireFinalization(CompanionSupervisor& s, const ServedAttachment& a,
                                                 base::WallTime now) {
  std::shared_lock lock(s.mu_);
  return s.applicationHandles_->acquireChannelFinalizationLocked(a.Attachment->ID, s.boot_, a.Slot,
                                                                 1, now);
}

std::shared_ptr<AuthenticatedContextRegistry> CompanionSupervisorTestPeer::Contexts(
    CompanionSupervisor& s) {
  std::shared_lock lock(s.mu_);
  return s.authenticatedCurl_;
}

void CompanionSupervisorTestPeer::SetGateGeneration(CompanionSupervisor& s,
                                                    std::uint64_t generation) {
  std::unique_lock lock(s.mu_);
  s.mobileGateGeneration_ = generation;
}

void CompanionSupervisorTestPeer::SetLastAdmissionID(CompanionSupervisor& s, std::uint64_t id) {
  std::unique_lock lock(s.mu_);
  s.mobileAdmissions_.lastID_ = id;
}

void CompanionSupervisorTestPeer::SetGate(CompanionSupervisor& s, MobileGateState state) {
  std::unique_lock lock(s.mu_);
  s.mobileGateState_ = state;
}

void CompanionSupervisorTestPeer::SetReturnCompletionInFlight(
    CompanionSupervisor& s, std::shared_ptr<base::Signal> signal) {
  std::unique_lock lock(s.mu_);
  s.mobileReturnCompletionInFlight_ = std::move(signal);
}

void CompanionSupervisorTestPeer::EndReturnCompletion(CompanionSupervisor& s) {
  std::shared_ptr<base::Signal> signal;
  {
    std::unique_lock lock(s.mu_);
    signal = std::move(s.mobileReturnCompletionInFlight_);
  }
  if (signal) signal->Notify();
}

std::uint64_t CompanionSupervisorTestPeer::TerminalWaiters(CompanionSupervisor& s,
                                                           const ChannelKey& key) {
  auto handles = Handles(s);
  std::lock_guard lock(handles->mu());
  auto b = handles->findLocked(key);
  return b ? b->terminalWaiters : 0;
}

}  // namespace attachsupervisor
