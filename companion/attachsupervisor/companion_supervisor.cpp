#include "companion/attachsupervisor/companion_supervisor.h"

#include "companion/attachsupervisor/operation_journal.h"

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace attachsupervisor {
namespace {

class emptyResourceLedger final : public ResourceLedger {};

bool validMobileDetachStartup(const MobileDetachStartupSnapshot& s) {
  const bool zero = base::crypto::IsAllZero(s.AttemptID);
  switch (s.State) {
    case MobileGateState::kOpen:
      return (s.Historyless && zero) || (!s.Historyless && !zero);
    case MobileGateState::kDetached:
    case MobileGateState::kReturning:
    case MobileGateState::kCommittedCleanupPending:
      return !s.Historyless && !zero;
    case MobileGateState::kClosing:
      return false;
  }
  return false;
}

}  // namespace

std::shared_ptr<ResourceLedger> NewResourceLedger() {
  return std::make_shared<emptyResourceLedger>();
}

bool WaitingInventory::emptyForWaiting() const {
  return ActiveAttachments == 0 && PendingApplicationStreams == 0 && LiveChannels == 0 &&
         ApplicationHandles == 0 && ApplicationRuntimes == 0 && AuthenticatedContexts == 0 &&
         HeldResources == 0 && PendingResources == 0 && ReconciliationOperations == 0 &&
         MobileOperationAdmissions == 0 && MobileLifecycleTransitions == 0;
}

base::Result<std::shared_ptr<CompanionSupervisor>> CompanionSupervisor::New(
    const cspfeature::Gate* gate, StartupOrigin origin, bool keepWaiting,
    cspsupervisor::ConsentPersistence* consent, cspsupervisor::JournalPersistence* journal,
    int maximumAttachments, CooperativeAdmissionAuthority* cooperative,
    MobileDetachStartupLoader* startup, std::vector<MobileDetachDurableBlocker*> blockers,
    ResourceLedgerFactory ledgers) {
  return newSupervisor(gate, std::move(origin), keepWaiting, consent, journal, maximumAttachments,
                       cooperative, startup, std::move(blockers), base::SystemWallClock(),
                       std::move(ledgers));
}

std::shared_ptr<ResourceLedger> CompanionSupervisor::newBootLedger() const {
  return ledgerFactory_ ? ledgerFactory_() : NewResourceLedger();
}

base::Result<std::shared_ptr<CompanionSupervisor>> CompanionSupervisor::newSupervisor(
    const cspfeature::Gate* gate, StartupOrigin origin, bool keepWaiting,
    cspsupervisor::ConsentPersistence* consent, cspsupervisor::JournalPersistence* journal,
    int maximumAttachments, CooperativeAdmissionAuthority* cooperative,
    MobileDetachStartupLoader* startup, std::vector<MobileDetachDurableBlocker*> blockers,
    base::WallClock& wall, ResourceLedgerFactory ledgers) {
  if (cspfeature::Require(gate, cspfeature::kMutationModeLocal))
    return base::Fail(ErrSupervisorGate);
  if (base::Error err = origin.Validate()) return base::Fail(err);
  if (consent == nullptr || journal == nullptr) return base::Fail(ErrDurableDependencies);
  if (maximumAttachments == 0) maximumAttachments = 1;
  if (maximumAttachments < 1 || maximumAttachments > 3) return base::Fail(ErrAttachmentLimit);
  if (maximumAttachments >= 2 && cooperative == nullptr)
    return base::Fail(ErrCooperativeAuthorityRequired);

  std::shared_ptr<CompanionSupervisor> s(new CompanionSupervisor());
  s->consent_ = NewLocalConsentAuthority(*consent);
  auto built = NewOperationJournal(journal);
  if (!built) return base::Fail(built.error());
  s->journal_ = std::move(*built);
  // Settled operations go before the load, so the vault keeps room for new
  // ones and the load carries only what can still be asked again.
  if (base::Error err = s->journal_->Retain(wall.Now())) return base::Fail(err);
  if (auto* loader = dynamic_cast<cspsupervisor::operationJournalLoader*>(journal)) {
    auto records = loader->LoadOperationRecords();
    if (!records) return base::Fail(records.error());
    if (base::Error err = s->journal_->Recover(std::move(*records))) return base::Fail(err);
  }
  s->resources_ = NewResourceCoordinator();
  s->attachments_ = std::make_shared<AttachmentRegistry>();
  s->channels_ = std::make_shared<ChannelLifecycleRegistry>();
  s->enrollment_ = dynamic_cast<cspsupervisor::EnrollmentPersistence*>(consent);
  s->state_ = SupervisorState::kStopped;
  s->origin_ = std::move(origin);
  s->keepWaiting_ = keepWaiting;
  s->random_ = &SystemRandomReader();
  s->maximumAttachments_ = maximumAttachments;
  s->mobileGateState_ = MobileGateState::kOpen;
  s->mobileGateGeneration_ = 1;
  s->cooperativeAdmission_ = cooperative;
  s->mobileDetachStartup_ = startup;
  s->mobileDurableBlockers_ = std::move(blockers);
  s->wall_ = &wall;
  s->ledgerFactory_ = std::move(ledgers);
  s->applicationLedger_ = s->newBootLedger();
  s->authenticatedCurl_ = newAuthenticatedContextRegistry(attachsupervisor::BootGeneration());
  s->applicationHandles_ = std::make_shared<ApplicationHandleRegistry>(s);
  s->applicationRuntimes_ = std::make_shared<ApplicationRuntimeRegistry>();
  return s;
}

CompanionSupervisor::~CompanionSupervisor() = default;

base::Error CompanionSupervisor::Start() {
  std::unique_lock lock(mu_);
  if (state_ != SupervisorState::kStopped) return ErrStartRejected;
  state_ = SupervisorState::kStarting;

  MobileDetachStartupSnapshot snapshot{MobileGateState::kDetached, false, {}};
  if (mobileDetachStartup_ != nullptr) {
    auto loaded = mobileDetachStartup_->LoadMobileDetachStartup();
    if (!loaded || !validMobileDetachStartup(*loaded)) {
      state_ = SupervisorState::kFaulted;
      return ErrStartupAuthority;
    }
    snapshot = *loaded;
  }

  auto drawn = newRandom16(random_);
  if (!drawn) {
    state_ = SupervisorState::kFaulted;
    return drawn.error();
  }

  closeBootLocked();
  boot_ = attachsupervisor::BootGeneration(*drawn);
  bootDone_ = std::make_shared<base::Signal>();
  attachments_ = std::make_shared<AttachmentRegistry>();
  channels_ = std::make_shared<ChannelLifecycleRegistry>();
  applicationHandles_ = std::make_shared<ApplicationHandleRegistry>(weak_from_this());
  applicationRuntimes_ = std::make_shared<ApplicationRuntimeRegistry>();
  applicationLedger_ = newBootLedger();
  applicationPending_.clear();
  nextPendingID_ = 0;
  authenticatedCurl_ = newAuthenticatedContextRegistry(boot_);

  mobileGateState_ = snapshot.State;
  mobilePersistentAttempt_ = snapshot.AttemptID;
  if (mobileGateGeneration_ == std::numeric_limits<std::uint64_t>::max()) {
    state_ = SupervisorState::kFaulted;
    return ErrGateGenerationExhausted;
  }
  ++mobileGateGeneration_;

  mobileAdmissions_.Reset();
  mobileDetach_.reset();
  mobileDetachPrepared_.clear();
  mobileReturn_.reset();
  mobileReturnPrepared_.clear();
  mobileReturnRecoveryAuthorized_ = false;
  mobileReturnCompletionInFlight_.reset();

  resources_ = NewResourceCoordinator();
  state_ = SupervisorState::kWaiting;
  return base::Error();
}

SupervisorState CompanionSupervisor::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

attachsupervisor::BootGeneration CompanionSupervisor::BootGeneration() const {
  std::shared_lock lock(mu_);
  return boot_;
}

std::shared_ptr<ResourceCoordinator> CompanionSupervisor::ResourceCoordinator() const {
  std::shared_lock lock(mu_);
  return resources_;
}

std::shared_ptr<BindingResolver> CompanionSupervisor::ApplicationBindingResolver() const {
  std::shared_lock lock(mu_);
  return applicationHandles_;
}

ApplicationRuntimeSnapshotResult CompanionSupervisor::ApplicationRuntimeSnapshot() const {
  std::shared_lock lock(mu_);
  ApplicationRuntimeSnapshotResult out{applicationLedger_, boot_, bootDone_, false};
  out.Ok = accepting() && applicationLedger_ && !boot_.IsZero() && bootDone_;
  return out;
}

bool CompanionSupervisor::ValidateApplicationRuntimeEpoch(
    const attachsupervisor::BootGeneration& boot,
    const std::shared_ptr<ResourceLedger>& ledger) const {
  if (!ledger || boot.IsZero()) return false;
  std::shared_lock lock(mu_);
  return boot == boot_ && ledger == applicationLedger_ && accepting();
}

std::function<base::WallTime()> CompanionSupervisor::MaintenanceClock(
    const AttachmentID& id) const {
  std::shared_lock lock(mu_);
  auto a = attachments_->Get(id);
  if (!a || !(a->BootGeneration == boot_)) return {};
  return a->maintenanceClock();
}

attachsupervisor::WaitingInventory CompanionSupervisor::WaitingInventory() const {
  std::shared_lock lock(mu_);
  return waitingInventoryLocked();
}

attachsupervisor::WaitingInventory CompanionSupervisor::waitingInventoryLocked() const {
  return *waitingInventoryLocked(false);
}

std::optional<attachsupervisor::WaitingInventory> CompanionSupervisor::waitingInventoryLocked(
    bool onlyTry) const {
  attachsupervisor::WaitingInventory w;
  std::vector<AttachmentID> filed;
  for (const auto& a : attachments_->Snapshot()) {
    filed.push_back(a->ID);
    ++w.RetainedAttachments;
    if (!Terminal(a->State())) ++w.ActiveAttachments;
  }
  w.PendingApplicationStreams = static_cast<std::int64_t>(applicationPending_.size());
  w.LiveChannels = channels_->Snapshot(AttachmentID()).Live;
  w.ApplicationHandles = static_cast<std::int64_t>(applicationHandles_->waitingInventory());
  w.ApplicationRuntimes = static_cast<std::int64_t>(applicationRuntimes_->waitingInventory());
  w.AuthenticatedContexts = static_cast<std::int64_t>(authenticatedCurl_->waitingInventory());
  // Only open operations of this boot's attachments keep the supervisor
  // serving: an "OUTCOME_UNKNOWN" record is settled as far as waiting goes,
  // and an earlier boot's records can never move again.
  if (onlyTry) {
    const std::optional<std::int64_t> open = journal_->tryReconciliationInventory(filed);
    if (!open) return std::nullopt;
    w.ReconciliationOperations = *open;
  } else {
    w.ReconciliationOperations = journal_->reconciliationInventory(filed);
  }
  const ResourceInventory r = resources_->waitingInventory();
  w.HeldResources = r.Held;
  w.PendingResources = r.Waiting;
  w.MobileOperationAdmissions = static_cast<std::int64_t>(mobileAdmissions_.Count());
  w.MobileLifecycleTransitions =
      (mobileDetach_.has_value() || mobileReturn_.has_value() || mobileReturnCompletionInFlight_ ||
       MobileTransition(mobileGateState_))
          ? 1
          : 0;
  return w;
}

void CompanionSupervisor::closeBootLocked() {
  if (bootDone_) bootDone_->Notify();
  bootDone_.reset();
}

void CompanionSupervisor::afterAttachmentTerminal() {
  std::unique_lock lock(mu_);
  afterAttachmentTerminalLocked();
}

void CompanionSupervisor::afterAttachmentTerminalLocked() { returnToWaitingLocked(false); }

void CompanionSupervisor::returnToWaitingLocked(bool onlyTry) {
  if (state_ != SupervisorState::kServing) return;
  const std::optional<attachsupervisor::WaitingInventory> w = waitingInventoryLocked(onlyTry);
  if (!w || !w->emptyForWaiting()) return;
  for (const auto& a : attachments_->Snapshot())
    if (Terminal(a->State())) attachments_->Remove(a->ID, a);
  if (keepWaiting_) {
    state_ = SupervisorState::kWaiting;
    return;
  }
  closeBootLocked();
  boot_ = attachsupervisor::BootGeneration();
  state_ = SupervisorState::kStopped;
}

base::Error CompanionSupervisor::EmergencyStop(std::string_view reason) {
  if (reason.empty()) return ErrEmergencyStop;
  std::vector<std::shared_ptr<ClosableConnection>> connections;
  std::shared_ptr<attachsupervisor::ResourceCoordinator> resources;
  std::shared_ptr<ApplicationHandleRegistry> handles;
  std::shared_ptr<AttachmentRegistry> attachments;
  std::shared_ptr<ApplicationRuntimeRegistry> runtimes;
  std::shared_ptr<AuthenticatedContextRegistry> contexts;
  std::shared_ptr<ChannelLifecycleRegistry> channels;
  for (;;) {
    std::unique_lock lock(mu_);
    if (state_ == SupervisorState::kStopped || state_ == SupervisorState::kDraining)
      return ErrEmergencyStop;
    if (auto inFlight = mobileReturnCompletionInFlight_) {
      lock.unlock();
      (void)inFlight->Wait(base::Context::Background());
      continue;
    }
    state_ = SupervisorState::kDraining;
    mobileGateState_ = MobileGateState::kDetached;
    mobileDetach_.reset();
    mobileDetachPrepared_.clear();
    mobileReturn_.reset();
    mobileReturnPrepared_.clear();
    mobileReturnRecoveryAuthorized_ = false;
    mobileAdmissions_.SignalChanged();
    closeBootLocked();
    for (auto& [id, p] : applicationPending_) connections.push_back(std::move(p.connection));
    applicationPending_.clear();
    resources = resources_;
    handles = applicationHandles_;
    attachments = attachments_;
    runtimes = applicationRuntimes_;
    contexts = authenticatedCurl_;
    channels = channels_;
    break;
  }

  resources->EmergencyStop();
  for (auto& c : connections)
    if (c) c->Close();

  RuntimeList toClose;
  {
    std::unique_lock reg(handles->mu());
    auto marked = handles->markTerminalLocked(handles->selectAllLocked());
    handles->waitTerminalLocked(reg, marked);
    auto closing = handles->beginTerminalCloseLocked(marked);
    for (const auto& a : attachments->Snapshot())
      if (!Terminal(a->State())) (void)a->terminate(AttachmentState::kEnded, reason);
    toClose = runtimes->takeAll();
    handles->commitTerminalCloseLocked(closing);
  }
  contexts->CloseAll();
  for (auto& r : toClose) r->Close();
  channels->CloseAll();

  std::unique_lock lock(mu_);
  boot_ = attachsupervisor::BootGeneration();
  state_ = SupervisorState::kStopped;
  return base::Error();
}

}  // namespace attachsupervisor
