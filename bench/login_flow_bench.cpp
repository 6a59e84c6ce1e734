// Cost of the companion's side of a login, beside the public-key work it
// cannot avoid, measured in the same run.
//
//   BM_WholeLogin      one whole login, both sides, over a socket pair: the
//                      login runtime driver and the manager on one task, the
//                      test controller on the other; frames 0x31 to 0x36 up
//                      to the committed message and the handoff's Consume.
//   BM_OpaqueExchange  the OPAQUE part alone, both sides in memory: client
//                      KE1, server setup and KE2, client KE3, server Finish.
//   BM_Ed25519Work     the signatures of one login: four signs (intent,
//                      offer, both binds) and five verifications (intent,
//                      the offer on both sides, both binds).
//   BM_AcceptIntent    AcceptIntent with 63 other sessions active (the 64th
//                      of MaximumPending 64), aborted afterwards: verify,
//                      expiry scan, count, resolve, sign, re-decode.
//
// The store answers with one vault resolution and accepts every commit, so
// the vault's own cost (bench_login_store) stays out of these figures.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <thread>

#include "base/ed25519.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/csploginflow/login_flow_testing.h"
#include "companion/csploginruntime/runtime.h"
#include "companion/cspopaque/login_server.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/must.h"
#include "testkit/opaque_client.h"
#include "testkit/socketpair.h"
#include "testkit/vault_enrollment.h"

namespace {

using namespace csploginflow;

struct Setup {
  platform::ScratchDir scratch;
  cspvault::Store store;
  std::shared_ptr<cspsupervisor::VaultPersistence> persistence;
  testkit::VaultEnrollment e;
  base::ManualWallClock clock{base::WallTime::FromUnixMillis(1)};
  cspsupervisor::VaultLoginStore login;
  std::unique_ptr<testing_util::CachedStore> cached;
  base::WallTime now;
  bool ok = false;

  Setup() {
    store =
        TESTKIT_MUST(cspvault::Store::Create(scratch / "vault", "correct horse battery staple",
                                             base::WallTime::FromUnixMillis(1700000000000), {}));
    persistence = TESTKIT_MUST(cspsupervisor::NewVaultPersistence(store));
    if (e.Enroll(*persistence)) return;
    login = TESTKIT_MUST(cspsupervisor::NewVaultLoginStore(
        persistence, e.fx.companionKey.privateKey.view(), base::SystemRandom(), clock));
    if (login.PersistOpaqueServerSetup(e.now, e.setup)) return;
    now = base::WallTime::FromUnixMillis(TESTKIT_MUST(e.now.UnixMillis()) + 2000);
    clock.Set(now);
    auto r = login.Resolve(e.LoginIntent(), base::ByteView(e.boot), now);
    if (!r) return;
    cached = std::make_unique<testing_util::CachedStore>(*r);
    ok = true;
  }
  ~Setup() {
    persistence.reset();
    (void)store.Close();
  }
  Config ManagerConfig(int pending) {
    Config c;
    c.Companion = e.companion;
    c.CompanionPrivate = e.fx.companionKey.privateKey.view();
    std::copy(e.boot.begin(), e.boot.end(), c.BootGeneration.begin());
    c.MaximumPending = pending;
    c.Store = cached.get();
    return c;
  }
  csplogin::LoginIntentBody Intent(std::uint64_t n) const {
    csplogin::LoginIntentBody i = e.LoginIntent();
    base::Bytes id(32, 0x1A);
    for (int b = 0; b < 8; ++b) id[b] = std::uint8_t(n >> (8 * b));
    i.LoginIntentID = id;
    return i;
  }
};

Setup& Shared() {
  static Setup s;
  return s;
}

void BM_WholeLogin(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("setup failed");
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto m = TESTKIT_MUST(New(s.ManagerConfig(4)));
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return state.SkipWithError("socketpair");
    auto conn = TESTKIT_MUST(cspcarrier::ConnFromSocket(platform::Fd(fds[0])));
    testkit::FdStream peer(fds[1]);
    testkit::LoginDriver controller(s.e.fx.agentKey.privateKey.view(), s.Intent(++n),
                                    s.e.fx.companionKey.publicKey, s.e.enrollAgent->binding(),
                                    s.e.password);
    csploginruntime::CompanionConfig c;
    c.Manager = m.get();
    c.Confirm = [](const OfferSummary&) { return std::make_pair(true, base::Error()); };
    c.Now = [&] { return s.now; };
    base::Result<std::shared_ptr<ConnectedHandoff>> handoff = base::Fail("not run");
    std::jthread companion([&] { handoff = csploginruntime::RunCompanionResult(conn.get(), c); });
    auto outcome = controller.RunToCommitted(peer, peer);
    companion.join();
    if (!outcome || !handoff) return state.SkipWithError("login failed");
    if (!csploginhandoff::Consume(*handoff, s.now).second) return state.SkipWithError("consume");
  }
}
BENCHMARK(BM_WholeLogin)->UseRealTime();

void BM_OpaqueExchange(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("setup failed");
  auto resolved = TESTKIT_MUST(s.cached->Resolve(s.e.LoginIntent(), {}, s.now));
  const BindingRecord& rec = resolved.Record;
  for (auto _ : state) {
    auto client = testkit::OpaqueClient::ForBinding(s.e.password, rec.OpaqueBinding);
    auto ke1 = TESTKIT_MUST(client.KE1());
    auto server = TESTKIT_MUST(cspopaque::NewLoginServer(
        rec.ServerSetupSecret.view(), rec.RegistrationRecord.view(), rec.OpaqueBinding));
    auto ke2 =
        TESTKIT_MUST(server.server->KE2(rec.OpaqueBinding, rec.RegistrationRecord.view(), ke1));
    auto ke3 = TESTKIT_MUST(client.KE3(ke2));
    auto secret = TESTKIT_MUST(server.server->Finish(ke3.ke3));
    benchmark::DoNotOptimize(secret.data());
  }
}
BENCHMARK(BM_OpaqueExchange);

void BM_Ed25519Work(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("setup failed");
  const base::Bytes message(600, 0x4D);
  const auto& agent = s.e.fx.agentKey;
  const auto& companion = s.e.fx.companionKey;
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      auto a = TESTKIT_MUST(base::crypto::Ed25519Sign(agent.privateKey.view(), message));
      auto c = TESTKIT_MUST(base::crypto::Ed25519Sign(companion.privateKey.view(), message));
      benchmark::DoNotOptimize(base::crypto::Ed25519Verify(agent.publicKey, message, a));
      benchmark::DoNotOptimize(base::crypto::Ed25519Verify(companion.publicKey, message, c));
    }
    auto extra = TESTKIT_MUST(base::crypto::Ed25519Sign(companion.privateKey.view(), message));
    benchmark::DoNotOptimize(base::crypto::Ed25519Verify(companion.publicKey, message, extra));
  }
}
BENCHMARK(BM_Ed25519Work);

void BM_AcceptIntent(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("setup failed");
  auto m = TESTKIT_MUST(New(s.ManagerConfig(64)));
  auto sign = [&](std::uint64_t n) {
    auto body = TESTKIT_MUST(cspwire::Marshal(s.Intent(n)));
    auto sig = TESTKIT_MUST(base::crypto::Ed25519Sign(
        s.e.fx.agentKey.privateKey.view(),
        cspwire::signedBytes(base::AsBytes(csplogin::kLoginIntentSigningLabel), body)));
    return TESTKIT_MUST(
        cspwire::Marshal(cspwire::Envelope{body, base::Bytes(sig.begin(), sig.end())}));
  };
  for (std::uint64_t i = 0; i < 63; ++i)
    if (!m->AcceptIntent(sign(1000 + i), s.now)) return state.SkipWithError("fill");
  const base::Bytes intent = sign(1);
  for (auto _ : state) {
    auto accepted = m->AcceptIntent(intent, s.now);
    if (!accepted) return state.SkipWithError("refused");
    state.PauseTiming();
    (void)m->AbortOffer(accepted->Summary.OfferID);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AcceptIntent);

}  // namespace

BENCHMARK_MAIN();
