// OPAQUE server costs on one core: answering a KE1 (preparing the login server from
// the stored setup, then KE2) and the server finish, against the bound that rules
// them, one ristretto255 scalar multiplication measured in the same run.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include "companion/cspopaque/login_server.h"
#include "companion/cspopaque/server_setup.h"
#include "testkit/must.h"
#include "testkit/opaque_client.h"

namespace {

using namespace cspopaque;

struct Enrolled {
  ServerSetup setup;
  Binding binding;
  base::Bytes record;
  base::Bytes password = base::ToBytes("benchmark password");

  Enrolled() {
    const std::string realm = "Bench Realm";
    base::Bytes companionFp(32, 0x22);
    auto identity = TESTKIT_MUST(EncodeServerIdentity(realm, companionFp));
    setup = TESTKIT_MUST(GenerateServerSetup(realm, companionFp, identity, 1));
    binding = TESTKIT_MUST(BuildBinding(realm, base::Bytes(32, 0x11), companionFp, 1,
                                        base::Bytes(32, 0x33), 1, setup.ID));
    auto client = testkit::OpaqueClient::ForBinding(password, binding);
    auto request = TESTKIT_MUST(client.RegistrationRequest());
    auto response =
        TESTKIT_MUST(RegistrationResponseFor(setup.SecretBytes.view(), request, binding));
    record = TESTKIT_MUST(client.FinalizeRegistration(response)).record;
  }
};

const Enrolled& Fixture() {
  static const Enrolled enrolled;
  return enrolled;
}

// What the companion does when KE1 arrives: NewLoginServer (load and check the
// setup, validate the binding) and KE2.
void BM_KE1ToKE2(benchmark::State& state) {
  const Enrolled& e = Fixture();
  auto client = testkit::OpaqueClient::ForBinding(e.password, e.binding);
  base::Bytes ke1 = TESTKIT_MUST(client.KE1());
  for (auto _ : state) {
    auto made = NewLoginServer(e.setup.SecretBytes.view(), e.record, e.binding);
    if (!made) return state.SkipWithError(made.error().Message().c_str());
    auto ke2 = made->server->KE2(e.binding, e.record, ke1);
    benchmark::DoNotOptimize(ke2);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KE1ToKE2)->Unit(benchmark::kMicrosecond);

// KE2 alone on a prepared login server (the cost of the exchange itself).
void BM_KE2Only(benchmark::State& state) {
  const Enrolled& e = Fixture();
  auto client = testkit::OpaqueClient::ForBinding(e.password, e.binding);
  base::Bytes ke1 = TESTKIT_MUST(client.KE1());
  for (auto _ : state) {
    state.PauseTiming();
    auto made = NewLoginServer(e.setup.SecretBytes.view(), e.record, e.binding);
    if (!made) return state.SkipWithError(made.error().Message().c_str());
    state.ResumeTiming();
    auto ke2 = made->server->KE2(e.binding, e.record, ke1);
    benchmark::DoNotOptimize(ke2);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KE2Only)->Unit(benchmark::kMicrosecond);

// The server finish for a correct KE3 (MAC check, copy of the secret, clearing).
void BM_ServerFinish(benchmark::State& state) {
  const Enrolled& e = Fixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto client = testkit::OpaqueClient::ForBinding(e.password, e.binding);
    auto made = NewLoginServer(e.setup.SecretBytes.view(), e.record, e.binding);
    if (!made) return state.SkipWithError(made.error().Message().c_str());
    auto ke2 = TESTKIT_MUST(made->server->KE2(e.binding, e.record, TESTKIT_MUST(client.KE1())));
    base::Bytes ke3 = TESTKIT_MUST(client.KE3(ke2)).ke3;
    state.ResumeTiming();
    auto secret = made->server->Finish(ke3);
    benchmark::DoNotOptimize(secret);
  }
  state.SetItemsProcessed(state.iterations());
}
// The finish is far cheaper than its untimed preparation, so the run is bounded by
// an iteration count rather than by timed seconds.
BENCHMARK(BM_ServerFinish)->Unit(benchmark::kMicrosecond)->Iterations(3000);

// The bound: KE2 costs about six scalar multiplications (OPRF evaluation, three
// Diffie-Hellman, the key share, the load's key check) plus hashing.
void BM_Ristretto255ScalarMult(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium unavailable");
  unsigned char scalar[32], point[32], out[32];
  crypto_core_ristretto255_scalar_random(scalar);
  crypto_core_ristretto255_random(point);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult_ristretto255(out, scalar, point));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ristretto255ScalarMult)->Unit(benchmark::kMicrosecond);

}  // namespace
