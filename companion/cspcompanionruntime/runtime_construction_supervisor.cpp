// Steps 4 to 7 of the runtime's construction (runtime_construction.cpp):
// the supervisor, its start, the prepared reconciliation clean-up replay and,
// for local_cli, the endpoint catalog lifecycle moved to the new boot.
#include <string>
#include <string_view>
#include <utility>

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspapplication/ledger.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspcompanionruntime/runtime_build.h"
#include "companion/cspendpointcatalog/vault.h"
#include "companion/cspsupervisor/vault_persistence.h"

namespace cspcompanionruntime {

base::Error runtimeBuild::buildSupervisor(
    const cspvault::Store& vault, std::string_view origin,
    const cspcompanionrecords::Settings& settings,
    cspendpointcatalog::MobileDetachProductAdapter* product,
    cspstartbridge::ControlTransport* transport,
    attachsupervisor::CooperativeAdmissionAuthority* admission) {
  const cspfeature::Gate* gate = r->gate_;
  // 4. Make the supervisor.
  const int maximum = static_cast<int>(settings.MaximumAttachments);
  auto supervisor = attachsupervisor::CompanionSupervisor::New(
      gate, attachsupervisor::StartupOrigin(std::string(origin)), settings.KeepWaiting,
      r->persistence_.get(), r->persistence_.get(), maximum, maximum >= 2 ? admission : nullptr,
      r->loader_.get(), {r->brokerBlocker_.get()},
      [] { return cspapplication::NewResourceLedger(); });
  if (!supervisor) return supervisor.error();
  r->supervisor_ = std::move(*supervisor);
  // 5. Start the supervisor.
  if (base::Error err = r->supervisor_->Start()) return err;
  r->resolver_ = r->supervisor_->ApplicationBindingResolver();
  // 6. Replay the prepared reconciliation clean-up.
  if (base::Error err = replayPreparedReconciliationCleanup(
          r->supervisor_.get(), r->persistence_.get(), r->clocks_.wall->Now()))
    return fail(kStopCleanupFailed, err);
  // 7. For local_cli, move the endpoint catalog lifecycle to the new boot.
  if (origin == kOriginLocalCLI) {
    if (base::Error err = cspendpointcatalog::RecoverVaultLifecycleAfterExclusiveRestart(
            vault, r->clocks_.wall->Now(), r->supervisor_->BootGeneration().bytes()))
      return fail(kStopCatalogRestartFailed, err);
  }
  return buildEndpoints(vault, product, transport, maximum);
}

}  // namespace cspcompanionruntime
