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

// One enrolled controller in a fresh vault.
struct Vault {
  platform::ScratchDir scratch;
  cspvault::Store store;
  std::shared_ptr<cspsupervisor::VaultPersistence> persistence;
  testkit::VaultEnrollment e;
  base::WallTime now;

  Vault() {
    store = TESTKIT_MUST(cspvault::Store::Create(scratch / "vault", "correct horse battery staple",
                                                 base::WallTime::FromUnixMillis(1700000000000), {}));
    persistence = TESTKIT_MUST(cspsupervisor::NewVaultPersistence(store));
    now = base::WallTime::FromUnixMillis(TESTKIT_MUST(e.now.UnixMillis()) + 2000);
  }
  ~Vault() {
    persistence.reset();
    (void)store.Close();
  }
  bool Enroll() {
    if (e.Enroll(*persistence)) return false;
    auto login = cspsupervisor::NewVaultLoginStore(persistence, e.fx.companionKey.privateKey.view());
    return login && !login->PersistOpaqueServerSetup(e.now, e.setup);
  }
  testkit::LoginDriver Driver() {
    return testkit::LoginDriver(e.fx.agentKey.privateKey.view(), e.LoginIntent(),
                                e.fx.companionKey.publicKey, e.enrollAgent->binding(), e.password);
  }
};

// The path: a runtime and Login host over a fresh vault.
struct HostLeg {
  Vault v;
  base::ManualWallClock wall{base::WallTime::FromUnixMillis(1)};
  std::shared_ptr<testkit::FakeSessionHostRuntime> runtime;
  std::shared_ptr<cspcompanionruntime::LoginApplicationHost> host;

  bool Prepare() {
    wall.Set(v.now);
    auto r = testkit::FakeSessionHostRuntime::New({.MaximumAttachments = 1}, v.persistence.get(),
                                                  base::SystemContinuousClock(), wall);
    if (!r) return false;
    runtime = *r;
    auto boot = runtime->supervisor()->BootGeneration().bytes();
    std::copy(boot.begin(), boot.end(), v.e.boot.begin());
    if (!v.Enroll()) return false;
    cspcompanionruntime::LoginApplicationConfig c;
    c.Companion = v.e.companion;
    c.CompanionPrivate = base::SecretBytes(v.e.fx.companionKey.privateKey.view());
    c.MaximumPending = 4;
    c.Caller = std::make_shared<testkit::FakeNativeCaller>("link-none");
    c.EndpointID = "companion:000000001";
    c.Now = [now = v.now] { return now; };
    auto h = cspcompanionruntime::NewLoginApplicationHost(
        runtime, std::move(c), std::make_shared<testkit::FakeLoginHostBindings>());
    if (!h) return false;
    host = *h;
    return true;
  }
  ~HostLeg() {
    if (runtime) runtime->Close();
  }

  // Timed: up to the controller's committed message; the channel's end is not.
  bool Run(bench::Sample& sample) {
    auto [controllerEnd, companionEnd] = testkit::ConnPair();
    std::shared_ptr<cspcarrier::Conn> conn(std::move(companionEnd));
    auto driver = v.Driver();
    std::jthread served;
    bool committed = false;
    sample = bench::Timed([&] {
      served = std::jthread([&, now = v.now] {
        (void)host->Run(base::Context::Background(), conn,
                        [](const cspcompanionruntime::LoginConsentPrompt&) {
                          return std::tuple{true, base::Error()};
                        },
                        nullptr, 0s, [now] { return now; });
      });
      auto outcome = driver.RunToCommitted(*controllerEnd, *controllerEnd);
      committed = outcome && outcome->committed;
    });
    controllerEnd->CloseWrite();
    served.join();
    return committed;
  }
};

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
    c.Confirm = [](const csploginflow::OfferSummary&) { return std::make_pair(true, base::Error()); };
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
    const bool ok = hostFirst ? (hostLeg.Run(p) && runtimeLeg.Run(f))
                              : (runtimeLeg.Run(f) && hostLeg.Run(p));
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
