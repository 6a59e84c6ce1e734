// A login through the Login application host beside the landed login
// runtime alone, measured in the same run.
//
//   BM_LoginHostVsRuntime  path: the Login host (fake bindings allowing) runs
//                          the login of the enrolled controller over a socket
//                          pair, through the application host's connection
//                          lease and the supervisor's adoption, up to the
//                          controller reading the committed message. Floor:
//                          the login runtime alone (RunCompanionResult) on a
//                          manager over the same kind of vault login store,
//                          over a socket pair, up to the same message.
//
// Each iteration logs in on a fresh vault for each leg (set up untimed), so
// both legs resolve and commit a first channel generation. The limit is
// ratio_p50 <= 1.2.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/testing/manual_clock.h"
#include "bench/login_host_legs.h"
#include "bench/paired_timing.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/csploginruntime/runtime.h"
#include "companion/cspsupervisor/vault_login_store.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/bootstrap_client.h"
#include "testkit/fake_login_host_bindings.h"
#include "testkit/fake_native_caller.h"
#include "testkit/fake_session_host_runtime.h"
#include "testkit/login_driver.h"
#include "testkit/must.h"
#include "testkit/vault_enrollment.h"

namespace {

using namespace std::chrono_literals;

using qsbench::HostLeg;
using qsbench::Vault;

// The floor: the login runtime alone on a manager over a fresh vault.
struct RuntimeLeg {
  Vault v;
  base::ManualWallClock clock{base::WallTime::FromUnixMillis(1)};
  std::optional<cspsupervisor::VaultLoginStore> login;
  std::shared_ptr<csploginflow::Manager> manager;

  bool Prepare() {
    if (!v.Enroll()) return false;
    clock.Set(v.now);
    auto l = cspsupervisor::NewVaultLoginStore(v.persistence, v.e.fx.companionKey.privateKey.view(),
                                               base::SystemRandom(), clock);
    if (!l) return false;
    login.emplace(std::move(*l));
    csploginflow::Config c;
    c.Companion = v.e.companion;
    c.CompanionPrivate = v.e.fx.companionKey.privateKey.view();
    std::copy(v.e.boot.begin(), v.e.boot.end(), c.BootGeneration.begin());
    c.MaximumPending = 4;
    c.Store = &*login;
    c.ApplicationEndpointID = "companion:000000001";
    auto m = csploginflow::New(c);
    if (!m) return false;
    manager = *m;
    return true;
  }

  bool Run(bench::Sample& sample) {
    auto [controllerEnd, companionEnd] = testkit::ConnPair();
    auto driver = v.Driver();
    csploginruntime::CompanionConfig c;
    c.Manager = manager.get();
    c.Confirm = [](const csploginflow::OfferSummary&) {
      return std::make_pair(true, base::Error());
    };
    c.Now = [now = v.now] { return now; };
    base::Result<std::shared_ptr<csploginflow::ConnectedHandoff>> handoff = base::Fail("not run");
    std::jthread companion;
    bool committed = false;
    sample = bench::Timed([&] {
      companion = std::jthread(
          [&] { handoff = csploginruntime::RunCompanionResult(companionEnd.get(), c); });
      auto outcome = driver.RunToCommitted(*controllerEnd, *controllerEnd);
      committed = outcome && outcome->committed;
    });
    companion.join();
    return committed && handoff;
  }
};

void BM_LoginHostVsRuntime(benchmark::State& state) {
  std::vector<bench::Sample> path, floor;
  bool hostFirst = true;
  for (auto _ : state) {
    // The benchmark's own time includes the fresh vaults; the counters hold
    // the two legs' samples only.
    HostLeg hostLeg;
    RuntimeLeg runtimeLeg;
    const bool prepared = hostLeg.Prepare() && runtimeLeg.Prepare();
    if (!prepared) return state.SkipWithError("setup failed");
    bench::Sample p, f;
    const bool ok =
        hostFirst ? (hostLeg.Run(p) && runtimeLeg.Run(f)) : (runtimeLeg.Run(f) && hostLeg.Run(p));
    if (!ok) return state.SkipWithError("login failed");
    hostFirst = !hostFirst;
    path.push_back(p);
    floor.push_back(f);
  }
  bench::ReportPair(state, "login_host", path, floor);
}
BENCHMARK(BM_LoginHostVsRuntime)->UseRealTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
