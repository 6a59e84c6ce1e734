#include "testkit/fake_session_host_runtime.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/ct.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspapplication/call.h"
#include "companion/cspapplication/ledger.h"
#include "companion/cspfeature/gate.h"
#include "companion/cspsessionhosts/cooperative_admission_authority.h"
#include "companion/cspsessionhosts/join_approvals.h"
#include "companion/cspsessionhosts/local_access_table.h"
#include "companion/cspsupervisor/vault_persistence.h"

namespace testkit {
namespace {

class openGateLoader final : public attachsupervisor::MobileDetachStartupLoader {
 public:
  base::Result<attachsupervisor::MobileDetachStartupSnapshot> LoadMobileDetachStartup() override {
    return attachsupervisor::MobileDetachStartupSnapshot{
        attachsupervisor::MobileGateState::kOpen, true, {}};
  }
};

}  // namespace

struct FakeSessionHostRuntime::State {
  State(cspsessionhosts::SessionHostSettings settings, cspsupervisor::VaultPersistence* persistence,
        base::ContinuousClock& clock, base::WallClock& wall, base::Random& random,
        cspsessionhosts::SessionHostRuntime& runtime)
      : settings(settings),
        persistence(persistence),
        wall(wall),
        authority(std::make_unique<cspsessionhosts::cooperativeAdmissionAuthority>(
            settings.Revision, clock, random)),
        localAccess(runtime, clock) {}

  const cspsessionhosts::SessionHostSettings settings;
  cspsupervisor::VaultPersistence* const persistence;
  base::WallClock& wall;
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  openGateLoader loader;
  // Declared before the supervisor, which holds a pointer to it.
  std::unique_ptr<cspsessionhosts::cooperativeAdmissionAuthority> authority;
  std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor;
  std::unique_ptr<cspsessionhosts::joinApprovalTable> approvals;
  cspsessionhosts::localAccessTable localAccess;

  mutable std::mutex proposedMu;
  std::vector<std::shared_ptr<attachsupervisor::AttachmentContext>> proposed;
  mutable std::mutex ownedMu;
  bool closed = false;                                                // under ownedMu
  std::vector<std::shared_ptr<cspsessionhosts::RuntimeOwned>> owned;  // under ownedMu
};

base::Result<std::shared_ptr<FakeSessionHostRuntime>> FakeSessionHostRuntime::New(
    cspsessionhosts::SessionHostSettings settings, cspsupervisor::VaultPersistence* persistence,
    base::ContinuousClock& clock, base::WallClock& wall, base::Random& random) {
  auto r = std::shared_ptr<FakeSessionHostRuntime>(
      new FakeSessionHostRuntime(settings, persistence, clock, wall, random));
  State& st = *r->s_;
  auto s = attachsupervisor::CompanionSupervisor::New(
      &st.gate, attachsupervisor::StartupOrigin("local_cli"), true, persistence, persistence,
      settings.MaximumAttachments, settings.MaximumAttachments >= 2 ? st.authority.get() : nullptr,
      &st.loader, {}, cspapplication::NewResourceLedger);
  if (!s) return base::Fail(s.error());
  if (base::Error err = (*s)->Start()) return base::Fail(err);
  st.supervisor = *s;
  st.approvals = std::make_unique<cspsessionhosts::joinApprovalTable>(settings.MaximumAttachments,
                                                                      st.supervisor, clock);
  return r;
}

FakeSessionHostRuntime::FakeSessionHostRuntime(cspsessionhosts::SessionHostSettings settings,
                                               cspsupervisor::VaultPersistence* persistence,
                                               base::ContinuousClock& clock, base::WallClock& wall,
                                               base::Random& random)
    : s_(std::make_unique<State>(settings, persistence, clock, wall, random, *this)) {}

FakeSessionHostRuntime::~FakeSessionHostRuntime() { Close(); }

std::shared_ptr<attachsupervisor::CompanionSupervisor> FakeSessionHostRuntime::supervisor() const {
  return s_->supervisor;
}
cspsupervisor::VaultPersistence* FakeSessionHostRuntime::persistence() const {
  return s_->persistence;
}
cspsessionhosts::SessionHostSettings FakeSessionHostRuntime::settings() const {
  return s_->settings;
}
std::shared_ptr<linkapi::OperationInterceptor> FakeSessionHostRuntime::startLink() const {
  return StartLink;
}
std::shared_ptr<cspsessionhosts::EndpointCatalogManager> FakeSessionHostRuntime::endpointAPI()
    const {
  return EndpointAPI;
}
base::WallTime FakeSessionHostRuntime::currentTime() const { return s_->wall.Now(); }
base::WallTime FakeSessionHostRuntime::applicationTime(
    const cspapplication::BindingSnapshot& snapshot) const {
  if (!s_->supervisor) return base::WallTime();
  auto clock =
      s_->supervisor->MaintenanceClock(attachsupervisor::AttachmentID(snapshot.AttachmentID));
  return clock ? clock() : currentTime();
}

base::Error FakeSessionHostRuntime::registerOwned(
    std::shared_ptr<cspsessionhosts::RuntimeOwned> owned) {
  if (!owned) return cspsessionhosts::ErrRuntimeOwnerRejected;
  std::unique_lock lock(s_->ownedMu);
  if (s_->closed) {
    lock.unlock();
    owned->closeRuntime();
    return cspsessionhosts::ErrRuntimeClosed;
  }
  s_->owned.push_back(std::move(owned));
  return base::Error();
}

std::size_t FakeSessionHostRuntime::OwnerCount() const {
  std::lock_guard lock(s_->ownedMu);
  return s_->owned.size();
}

void FakeSessionHostRuntime::unregisterOwned(const cspsessionhosts::RuntimeOwned* owned) {
  std::lock_guard lock(s_->ownedMu);
  auto it = std::find_if(s_->owned.begin(), s_->owned.end(),
                         [owned](const auto& o) { return o.get() == owned; });
  if (it != s_->owned.end()) s_->owned.erase(it);
}

cspsessionhosts::CooperativeAdmissionOverview
FakeSessionHostRuntime::CooperativeAdmissionOverview() {
  cspsessionhosts::CooperativeAdmissionOverview o;
  if (!s_->supervisor) return o;
  o.Enabled = s_->settings.CooperativePilot;
  o.MaximumAttachments = s_->settings.MaximumAttachments;
  o.ActiveAttachments = s_->supervisor->ActiveAttachmentOverviews();
  const auto active = static_cast<int>(o.ActiveAttachments.size());
  o.SecondControllerWarningRequired = o.Enabled && active >= 1 && active < o.MaximumAttachments;
  if (o.SecondControllerWarningRequired)
    o.WarningCode = std::string(cspsessionhosts::kCooperativeWarningCode);
  return o;
}

base::Result<cspsessionhosts::CooperativeAdmissionPrompt>
FakeSessionHostRuntime::PrepareCooperativeAdmission(
    const cspsupervisor::EffectiveConsent* consent,
    const attachsupervisor::AttachmentProposal& proposal) {
  if (!s_->supervisor || !s_->authority || !s_->settings.CooperativePilot)
    return base::Fail(cspsessionhosts::ErrCooperativeNotEnabled);
  cspsessionhosts::CooperativeAdmissionPrompt p;
  p.Overview = CooperativeAdmissionOverview();
  if (!p.Overview.SecondControllerWarningRequired)
    return base::Fail(cspsessionhosts::ErrCooperativeWarningNotCurrent);
  auto confirmation = s_->authority->prepare(consent, p.Overview.ActiveAttachments,
                                             s_->supervisor->BootGeneration(), proposal);
  if (!confirmation) return base::Fail(confirmation.error());
  p.Candidate = cspsessionhosts::cooperativeCandidateOverview(
      consent, s_->supervisor->BootGeneration(), attachsupervisor::AttachmentID(), proposal);
  p.Confirmation = std::move(*confirmation);
  return p;
}

base::Error FakeSessionHostRuntime::ConfirmCooperativeAdmission(
    const std::shared_ptr<const cspsessionhosts::CooperativeAdmissionConfirmation>& confirmation) {
  if (!s_->authority) return cspsessionhosts::ErrCooperativeConfirmationUnavailable;
  return s_->authority->confirm(confirmation);
}

base::Result<std::shared_ptr<attachsupervisor::AttachmentContext>>
FakeSessionHostRuntime::proposeJoinAttachment(const attachsupervisor::AttachmentProposal& proposal,
                                              const cspsupervisor::EffectiveConsent& consent) {
  if (!s_->supervisor) return base::Fail(cspsessionhosts::ErrRuntimeUnavailable);
  auto proposed = s_->supervisor->ProposeWithAdmissionConsent(proposal, consent);
  if (proposed) {
    std::lock_guard lock(s_->proposedMu);
    s_->proposed.push_back(*proposed);
  }
  return proposed;
}

std::vector<std::shared_ptr<attachsupervisor::AttachmentContext>> FakeSessionHostRuntime::Proposed()
    const {
  std::lock_guard lock(s_->proposedMu);
  return s_->proposed;
}

base::Error FakeSessionHostRuntime::revokePreparedReconciliationAttachments(
    std::vector<cspsupervisor::ReconcileID> attachments) {
  if (!s_->supervisor) return cspsessionhosts::ErrReconciliationCleanupUnavailable;
  std::set<attachsupervisor::AttachmentID::Array> active;
  for (const auto& o : s_->supervisor->ActiveAttachmentOverviews()) active.insert(o.ID.bytes());
  for (const auto& id : attachments) {
    if (base::crypto::IsAllZero(id)) return cspsessionhosts::ErrReconciliationCleanupRejected;
    if (active.erase(id) == 0) continue;
    if (s_->supervisor->Revoke(attachsupervisor::AttachmentID(id),
                               cspsessionhosts::kReasonPreparedEnrollmentReconciled))
      return cspsessionhosts::ErrReconciliationRevokeFailed;
  }
  return base::Error();
}

cspsessionhosts::joinApprovalTable& FakeSessionHostRuntime::joinApprovals() {
  return *s_->approvals;
}
cspsessionhosts::localAccessTable& FakeSessionHostRuntime::localAccess() { return s_->localAccess; }

void FakeSessionHostRuntime::Close() {
  {
    std::lock_guard lock(s_->ownedMu);
    if (s_->closed) return;
  }
  if (s_->approvals) s_->approvals->close();
  s_->localAccess.close();
  std::vector<std::shared_ptr<cspsessionhosts::RuntimeOwned>> owned;
  {
    std::lock_guard lock(s_->ownedMu);
    s_->closed = true;
    owned.swap(s_->owned);
  }
  for (auto it = owned.rbegin(); it != owned.rend(); ++it) (*it)->closeRuntime();
  s_->authority->close();
  if (s_->supervisor) (void)s_->supervisor->EmergencyStop("local_runtime_stop");
}

cspsessionhosts::cooperativeAdmissionAuthority& FakeSessionHostRuntime::Authority() {
  return *s_->authority;
}

}  // namespace testkit
