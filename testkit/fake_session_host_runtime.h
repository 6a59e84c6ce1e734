// FakeSessionHostRuntime: the session hosts' runtime port over real parts
// (tests only): a real supervisor on the test's vault persistence (with the
// application resource ledger, so application hosts can serve on it), a real
// cooperative admission authority (handed to the supervisor only when
// MaximumAttachments is at least 2, as the runtime does), the real join
// approval and local access tables, and the runtime's owner registry.
// Only construction is the fake's own; every port operation follows the
// runtime's rules.
//
//   auto runtime = TESTKIT_MUST(testkit::FakeSessionHostRuntime::New(
//       {.MaximumAttachments = 2, .CooperativePilot = true, .Revision = 7}, persistence.get()));
//   auto prompt = runtime->PrepareCooperativeAdmission(&consent, proposal);
//   ...
//   runtime->Close();   // approvals, local access, owners newest first, authority
//
// The clocks and the persistence outlive the fake; the supervisor is stopped
// by Close (or the destructor).
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/clock.h"
#include "base/ct.h"
#include "base/random.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspapplication/call.h"
#include "companion/cspapplication/ledger.h"
#include "companion/cspfeature/gate.h"
#include "companion/cspsessionhosts/cooperative_admission_authority.h"
#include "companion/cspsessionhosts/join_approvals.h"
#include "companion/cspsessionhosts/local_access_table.h"
#include "companion/cspsessionhosts/session_host_runtime.h"
#include "companion/cspsupervisor/vault_persistence.h"

namespace testkit {

class FakeSessionHostRuntime final : public cspsessionhosts::SessionHostRuntime {
 public:
  // The supervisor is built and started ("WAITING"); its errors as is.
  static base::Result<std::shared_ptr<FakeSessionHostRuntime>> New(
      cspsessionhosts::SessionHostSettings settings, cspsupervisor::VaultPersistence* persistence,
      base::ContinuousClock& clock = base::SystemContinuousClock(),
      base::WallClock& wall = base::SystemWallClock(),
      base::Random& random = base::SystemRandom()) {
    auto r = std::shared_ptr<FakeSessionHostRuntime>(
        new FakeSessionHostRuntime(settings, persistence, clock, wall, random));
    auto s = attachsupervisor::CompanionSupervisor::New(
        &r->gate_, attachsupervisor::StartupOrigin("local_cli"), true, persistence, persistence,
        settings.MaximumAttachments,
        settings.MaximumAttachments >= 2 ? r->authority_.get() : nullptr, &r->loader_, {},
        cspapplication::NewResourceLedger);
    if (!s) return base::Fail(s.error());
    if (base::Error err = (*s)->Start()) return base::Fail(err);
    r->supervisor_ = *s;
    r->approvals_ = std::make_unique<cspsessionhosts::joinApprovalTable>(
        settings.MaximumAttachments, r->supervisor_, clock);
    return r;
  }

  ~FakeSessionHostRuntime() override { Close(); }

  std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor() const override {
    return supervisor_;
  }
  cspsupervisor::VaultPersistence* persistence() const override { return persistence_; }
  cspsessionhosts::SessionHostSettings settings() const override { return settings_; }
  std::shared_ptr<linkapi::OperationInterceptor> startLink() const override { return StartLink; }
  std::shared_ptr<cspsessionhosts::EndpointCatalogManager> endpointAPI() const override {
    return EndpointAPI;
  }
  base::WallTime currentTime() const override { return wall_.Now(); }
  base::WallTime applicationTime(const cspapplication::BindingSnapshot& snapshot) const override {
    if (!supervisor_) return base::WallTime();
    auto clock =
        supervisor_->MaintenanceClock(attachsupervisor::AttachmentID(snapshot.AttachmentID));
    return clock ? clock() : currentTime();
  }

  base::Error registerOwned(std::shared_ptr<cspsessionhosts::RuntimeOwned> owned) override {
    if (!owned) return cspsessionhosts::ErrRuntimeOwnerRejected;
    std::unique_lock lock(ownedMu_);
    if (closed_) {
      lock.unlock();
      owned->closeRuntime();
      return cspsessionhosts::ErrRuntimeClosed;
    }
    owned_.push_back(std::move(owned));
    return base::Error();
  }
  // How many owners are registered now.
  std::size_t OwnerCount() const {
    std::lock_guard lock(ownedMu_);
    return owned_.size();
  }

  void unregisterOwned(const cspsessionhosts::RuntimeOwned* owned) override {
    std::lock_guard lock(ownedMu_);
    auto it = std::find_if(owned_.begin(), owned_.end(),
                           [owned](const auto& o) { return o.get() == owned; });
    if (it != owned_.end()) owned_.erase(it);
  }

  cspsessionhosts::CooperativeAdmissionOverview CooperativeAdmissionOverview() override {
    cspsessionhosts::CooperativeAdmissionOverview o;
    if (!supervisor_) return o;
    o.Enabled = settings_.CooperativePilot;
    o.MaximumAttachments = settings_.MaximumAttachments;
    o.ActiveAttachments = supervisor_->ActiveAttachmentOverviews();
    const auto active = static_cast<int>(o.ActiveAttachments.size());
    o.SecondControllerWarningRequired = o.Enabled && active >= 1 && active < o.MaximumAttachments;
    if (o.SecondControllerWarningRequired)
      o.WarningCode = std::string(cspsessionhosts::kCooperativeWarningCode);
    return o;
  }
  base::Result<cspsessionhosts::CooperativeAdmissionPrompt> PrepareCooperativeAdmission(
      const cspsupervisor::EffectiveConsent* consent,
      const attachsupervisor::AttachmentProposal& proposal) override {
    if (!supervisor_ || !authority_ || !settings_.CooperativePilot)
      return base::Fail(cspsessionhosts::ErrCooperativeNotEnabled);
    cspsessionhosts::CooperativeAdmissionPrompt p;
    p.Overview = CooperativeAdmissionOverview();
    if (!p.Overview.SecondControllerWarningRequired)
      return base::Fail(cspsessionhosts::ErrCooperativeWarningNotCurrent);
    auto confirmation = authority_->prepare(consent, p.Overview.ActiveAttachments,
                                            supervisor_->BootGeneration(), proposal);
    if (!confirmation) return base::Fail(confirmation.error());
    p.Candidate = cspsessionhosts::cooperativeCandidateOverview(
        consent, supervisor_->BootGeneration(), attachsupervisor::AttachmentID(), proposal);
    p.Confirmation = std::move(*confirmation);
    return p;
  }
  base::Error ConfirmCooperativeAdmission(
      const std::shared_ptr<const cspsessionhosts::CooperativeAdmissionConfirmation>& confirmation)
      override {
    if (!authority_) return cspsessionhosts::ErrCooperativeConfirmationUnavailable;
    return authority_->confirm(confirmation);
  }

  base::Result<std::shared_ptr<attachsupervisor::AttachmentContext>> proposeJoinAttachment(
      const attachsupervisor::AttachmentProposal& proposal,
      const cspsupervisor::EffectiveConsent& consent) override {
    if (!supervisor_) return base::Fail(cspsessionhosts::ErrRuntimeUnavailable);
    auto proposed = supervisor_->ProposeWithAdmissionConsent(proposal, consent);
    if (proposed) {
      std::lock_guard lock(proposedMu_);
      proposed_.push_back(*proposed);
    }
    return proposed;
  }
  // Every attachment proposeJoinAttachment admitted, oldest first.
  std::vector<std::shared_ptr<attachsupervisor::AttachmentContext>> Proposed() const {
    std::lock_guard lock(proposedMu_);
    return proposed_;
  }
  base::Error revokePreparedReconciliationAttachments(
      std::vector<cspsupervisor::ReconcileID> attachments) override {
    if (!supervisor_) return cspsessionhosts::ErrReconciliationCleanupUnavailable;
    std::set<attachsupervisor::AttachmentID::Array> active;
    for (const auto& o : supervisor_->ActiveAttachmentOverviews()) active.insert(o.ID.bytes());
    for (const auto& id : attachments) {
      if (base::crypto::IsAllZero(id)) return cspsessionhosts::ErrReconciliationCleanupRejected;
      if (active.erase(id) == 0) continue;
      if (supervisor_->Revoke(attachsupervisor::AttachmentID(id),
                              cspsessionhosts::kReasonPreparedEnrollmentReconciled))
        return cspsessionhosts::ErrReconciliationRevokeFailed;
    }
    return base::Error();
  }

  cspsessionhosts::joinApprovalTable& joinApprovals() override { return *approvals_; }
  cspsessionhosts::localAccessTable& localAccess() override { return localAccess_; }

  // The runtime's close steps in its order: join approvals, local access,
  // owners newest first, the authority; then the supervisor stops. Once.
  void Close() {
    {
      std::lock_guard lock(ownedMu_);
      if (closed_) return;
    }
    if (approvals_) approvals_->close();
    localAccess_.close();
    std::vector<std::shared_ptr<cspsessionhosts::RuntimeOwned>> owned;
    {
      std::lock_guard lock(ownedMu_);
      closed_ = true;
      owned.swap(owned_);
    }
    for (auto it = owned.rbegin(); it != owned.rend(); ++it) (*it)->closeRuntime();
    authority_->close();
    if (supervisor_) (void)supervisor_->EmergencyStop("local_runtime_stop");
  }

  cspsessionhosts::cooperativeAdmissionAuthority& Authority() { return *authority_; }

  // Set before use.
  std::shared_ptr<linkapi::OperationInterceptor> StartLink;
  std::shared_ptr<cspsessionhosts::EndpointCatalogManager> EndpointAPI;

 private:
  class openGateLoader final : public attachsupervisor::MobileDetachStartupLoader {
   public:
    base::Result<attachsupervisor::MobileDetachStartupSnapshot> LoadMobileDetachStartup() override {
      return attachsupervisor::MobileDetachStartupSnapshot{
          attachsupervisor::MobileGateState::kOpen, true, {}};
    }
  };

  FakeSessionHostRuntime(cspsessionhosts::SessionHostSettings settings,
                         cspsupervisor::VaultPersistence* persistence, base::ContinuousClock& clock,
                         base::WallClock& wall, base::Random& random)
      : settings_(settings),
        persistence_(persistence),
        wall_(wall),
        authority_(std::make_unique<cspsessionhosts::cooperativeAdmissionAuthority>(
            settings.Revision, clock, random)),
        localAccess_(*this, clock) {}

  const cspsessionhosts::SessionHostSettings settings_;
  cspsupervisor::VaultPersistence* const persistence_;
  base::WallClock& wall_;
  cspfeature::Gate gate_{cspfeature::kMutationModeLocal};
  openGateLoader loader_;
  // Declared before the supervisor, which holds a pointer to it.
  std::unique_ptr<cspsessionhosts::cooperativeAdmissionAuthority> authority_;
  std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor_;
  std::unique_ptr<cspsessionhosts::joinApprovalTable> approvals_;
  cspsessionhosts::localAccessTable localAccess_;

  mutable std::mutex proposedMu_;
  std::vector<std::shared_ptr<attachsupervisor::AttachmentContext>> proposed_;
  mutable std::mutex ownedMu_;
  bool closed_ = false;                                                // under ownedMu_
  std::vector<std::shared_ptr<cspsessionhosts::RuntimeOwned>> owned_;  // under ownedMu_
};

}  // namespace testkit
