#include "companion/cspcompanionruntime/host_runtime_testing.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "companion/cspcompanionrecords/settings_record.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspendpointcatalog/mobile_detach.h"
#include "companion/cspfeature/gate.h"
#include "companion/cspsessionhosts/session_host_runtime.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspvault/store.h"
#include "testkit/fake_session_host_runtime.h"

namespace cspcompanionruntime::testing {
namespace {

// Waits for the stop signal only.
class idleLifecycleTicker final : public LifecycleTicker {
 public:
  bool WaitTick(const base::Signal& stop) override {
    (void)stop.Wait(base::Context::Background());
    return false;
  }
};

}  // namespace

base::Result<HostRuntime> StartHostRuntime(HostRuntimeKind kind,
                                           cspsessionhosts::SessionHostSettings s,
                                           const cspvault::Store& store,
                                           cspsupervisor::VaultPersistence* persistence,
                                           base::ContinuousClock& clock, base::WallClock& wall) {
  if (kind == HostRuntimeKind::kFake) {
    auto fake = testkit::FakeSessionHostRuntime::New(s, persistence, clock, wall);
    if (!fake) return base::Fail(fake.error());
    std::shared_ptr<testkit::FakeSessionHostRuntime> f = *fake;
    return HostRuntime{f, [f] { f->Close(); }};
  }
  static const cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  auto own = cspsupervisor::NewVaultPersistence(store);
  if (!own) return base::Fail(own.error());
  cspcompanionrecords::Settings settings;
  settings.Domain = std::string(cspcompanionrecords::kSettingsDomain);
  settings.Revision = std::max<std::uint64_t>(s.Revision, 1);
  settings.KeepWaiting = true;
  settings.MaximumAttachments = static_cast<std::uint64_t>(s.MaximumAttachments);
  settings.CooperativePilot = s.MaximumAttachments > 1;
  auto real =
      newRuntime(&gate, kOriginLocalCLI, store, true,
                 std::shared_ptr<cspsupervisor::VaultPersistence>(std::move(*own)),
                 std::make_shared<cspendpointcatalog::SupervisorMobileDetachStartupLoader>(store),
                 settings, nullptr, nullptr, {.wall = &wall, .continuous = &clock, .ticker = [] {
                                                return std::make_unique<idleLifecycleTicker>();
                                              }});
  if (!real) return base::Fail(real.error());
  std::shared_ptr<Runtime> r = *real;
  return HostRuntime{r, [r] { (void)r->Close(""); }};
}

}  // namespace cspcompanionruntime::testing
