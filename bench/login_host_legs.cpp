#include "bench/login_host_legs.h"

#include <algorithm>
#include <thread>
#include <tuple>

#include "base/clock.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspsupervisor/vault_login_store.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "testkit/bootstrap_client.h"
#include "testkit/fake_login_host_bindings.h"
#include "testkit/fake_native_caller.h"
#include "testkit/fake_session_host_runtime.h"
#include "testkit/login_driver.h"
#include "testkit/must.h"

namespace qsbench {

Vault::Vault() {
  store = TESTKIT_MUST(cspvault::Store::Create(scratch / "vault", "correct horse battery staple",
                                               base::WallTime::FromUnixMillis(1700000000000), {}));
  persistence = TESTKIT_MUST(cspsupervisor::NewVaultPersistence(store));
  now = base::WallTime::FromUnixMillis(TESTKIT_MUST(e.now.UnixMillis()) + 2000);
}

Vault::~Vault() {
  persistence.reset();
  (void)store.Close();
}

bool Vault::Enroll() {
  if (e.Enroll(*persistence)) return false;
  auto login = cspsupervisor::NewVaultLoginStore(persistence, e.fx.companionKey.privateKey.view());
  return login && !login->PersistOpaqueServerSetup(e.now, e.setup);
}

testkit::LoginDriver Vault::Driver() {
  return testkit::LoginDriver(e.fx.agentKey.privateKey.view(), e.LoginIntent(),
                              e.fx.companionKey.publicKey, e.enrollAgent->binding(), e.password);
}

bool HostLeg::Prepare() {
  wall.Set(v.now);
  auto r = testkit::FakeSessionHostRuntime::New({.MaximumAttachments = 1}, v.persistence.get(),
                                                base::SystemContinuousClock(), wall);
  if (!r) return false;
  runtime = *r;
  auto boot = runtime->supervisor()->BootGeneration().bytes();
  std::copy(boot.begin(), boot.end(), v.e.boot.begin());
  if (!v.Enroll()) return false;
  cspsessionhosts::LoginApplicationConfig c;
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

HostLeg::~HostLeg() {
  if (runtime) runtime->Close();
}

bool HostLeg::Run(bench::Sample& sample) {
  auto [controllerEnd, companionEnd] = testkit::ConnPair();
  std::shared_ptr<cspcarrier::Conn> conn(std::move(companionEnd));
  auto driver = v.Driver();
  std::jthread served;
  bool committed = false;
  sample = bench::Timed([&] {
    served = std::jthread([&, now = v.now] {
      (void)host->Run(
          base::Context::Background(), conn,
          [](const base::Context&, const cspsessionhosts::LoginConsentPrompt&) {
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

}  // namespace qsbench
