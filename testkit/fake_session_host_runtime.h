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

#include <cstddef>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/random.h"
#include "companion/cspsessionhosts/session_host_runtime.h"

namespace cspsessionhosts {
class cooperativeAdmissionAuthority;
}  // namespace cspsessionhosts

namespace testkit {

class FakeSessionHostRuntime final : public cspsessionhosts::SessionHostRuntime {
 public:
  // The supervisor is built and started ("WAITING"); its errors as is.
  static base::Result<std::shared_ptr<FakeSessionHostRuntime>> New(
      cspsessionhosts::SessionHostSettings settings, cspsupervisor::VaultPersistence* persistence,
      base::ContinuousClock& clock = base::SystemContinuousClock(),
      base::WallClock& wall = base::SystemWallClock(), base::Random& random = base::SystemRandom());

  ~FakeSessionHostRuntime() override;

  std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor() const override;
  cspsupervisor::VaultPersistence* persistence() const override;
  cspsessionhosts::SessionHostSettings settings() const override;
  std::shared_ptr<linkapi::OperationInterceptor> startLink() const override;
  std::shared_ptr<cspsessionhosts::EndpointCatalogManager> endpointAPI() const override;
  base::WallTime currentTime() const override;
  base::WallTime applicationTime(const cspapplication::BindingSnapshot& snapshot) const override;

  base::Error registerOwned(std::shared_ptr<cspsessionhosts::RuntimeOwned> owned) override;
  // How many owners are registered now.
  std::size_t OwnerCount() const;

  void unregisterOwned(const cspsessionhosts::RuntimeOwned* owned) override;

  cspsessionhosts::CooperativeAdmissionOverview CooperativeAdmissionOverview() override;
  base::Result<cspsessionhosts::CooperativeAdmissionPrompt> PrepareCooperativeAdmission(
      const cspsupervisor::EffectiveConsent* consent,
      const attachsupervisor::AttachmentProposal& proposal) override;
  base::Error ConfirmCooperativeAdmission(
      const std::shared_ptr<const cspsessionhosts::CooperativeAdmissionConfirmation>& confirmation)
      override;

  base::Result<std::shared_ptr<attachsupervisor::AttachmentContext>> proposeJoinAttachment(
      const attachsupervisor::AttachmentProposal& proposal,
      const cspsupervisor::EffectiveConsent& consent) override;
  // Every attachment proposeJoinAttachment admitted, oldest first.
  std::vector<std::shared_ptr<attachsupervisor::AttachmentContext>> Proposed() const;
  base::Error revokePreparedReconciliationAttachments(
      std::vector<cspsupervisor::ReconcileID> attachments) override;

  cspsessionhosts::joinApprovalTable& joinApprovals() override;
  cspsessionhosts::localAccessTable& localAccess() override;

  // The runtime's close steps in its order: join approvals, local access,
  // owners newest first, the authority; then the supervisor stops. Once.
  void Close();

  cspsessionhosts::cooperativeAdmissionAuthority& Authority();

  // Set before use.
  std::shared_ptr<linkapi::OperationInterceptor> StartLink;
  std::shared_ptr<cspsessionhosts::EndpointCatalogManager> EndpointAPI;

 private:
  struct State;

  FakeSessionHostRuntime(cspsessionhosts::SessionHostSettings settings,
                         cspsupervisor::VaultPersistence* persistence, base::ContinuousClock& clock,
                         base::WallClock& wall, base::Random& random);

  const std::unique_ptr<State> s_;
};

}  // namespace testkit
