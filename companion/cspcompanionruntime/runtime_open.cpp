// The runtime's two openings: newRuntime over the caller's parts and
// settings (the construction itself is runtime_construction.cpp's), and
// newLocalRuntime, which loads the settings and the supervisor's persistence
// from the vault first.
#include <memory>
#include <string_view>
#include <utility>

#include "companion/cspcompanionrecords/settings_store.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspcompanionruntime/runtime_build.h"
#include "companion/cspendpointcatalog/mobile_detach.h"
#include "companion/cspfeature/gate.h"
#include "companion/cspsupervisor/vault_persistence.h"

namespace cspcompanionruntime {

base::Result<std::shared_ptr<Runtime>> newRuntime(
    const cspfeature::Gate* gate, std::string_view origin, cspvault::Store vault, bool allowCurl,
    std::shared_ptr<cspsupervisor::VaultPersistence> persistence,
    std::shared_ptr<attachsupervisor::MobileDetachStartupLoader> loader,
    const cspcompanionrecords::Settings& settings,
    cspendpointcatalog::MobileDetachProductAdapter* product,
    cspstartbridge::ControlTransport* transport, RuntimeClocks clocks) {
  if (clocks.wall == nullptr || clocks.continuous == nullptr)
    return base::Fail(ErrRuntimeComposition);
  runtimeBuild b;
  if (base::Error err =
          b.build(gate, origin, std::move(vault), allowCurl, std::move(persistence),
                  std::move(loader), settings, product, transport, std::move(clocks))) {
    return base::Fail(err);  // the half built is discarded; no lifecycle task ran
  }
  return b.r;
}

base::Result<std::shared_ptr<Runtime>> newLocalRuntime(
    const cspfeature::Gate* gate, cspvault::Store vault,
    cspendpointcatalog::MobileDetachProductAdapter* product,
    cspstartbridge::ControlTransport* transport, RuntimeClocks clocks) {
  if (gate == nullptr || gate->Mode() != cspfeature::kMutationModeLocal)
    return base::Fail(ErrRuntimeGate);
  if (!vault.present()) return base::Fail(ErrLocalRuntimeVault);
  auto store = cspcompanionrecords::NewSettingsStore(vault);
  if (!store) return base::Fail(store.error());
  auto loaded = store->Load();
  if (!loaded) return base::Fail(loaded.error());
  auto persistence = cspsupervisor::NewVaultPersistence(vault);
  if (!persistence) return base::Fail(persistence.error());
  return newRuntime(
      gate, kOriginLocalCLI, vault, true,
      std::shared_ptr<cspsupervisor::VaultPersistence>(std::move(*persistence)),
      std::make_shared<cspendpointcatalog::SupervisorMobileDetachStartupLoader>(vault),
      loaded->settings, product, transport, std::move(clocks));
}

}  // namespace cspcompanionruntime
