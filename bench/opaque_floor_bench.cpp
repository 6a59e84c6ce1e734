// The companion's answer to a KE1 (NewLoginServer from the stored setup, then
// KE2) beside its floor measured in the same iterations: the group operations
// RFC 9807 needs for it on ristretto255, made with libsodium directly, that is
// 4 scalar multiplications (the OPRF evaluation and the three Diffie-Hellman
// values) and 1 base multiplication (the server's key share).
//
// Each iteration runs one answer and one floor, in alternating order, and
// times each (bench/paired_timing.h); the counters give mean, p50 and p99 of
// both per iteration (wall clock) and their ratios (also of the mean thread
// CPU time, which a loaded machine disturbs less). Run with
// --benchmark_repetitions=5 for the spread.
//
//   bench_opaque_floor --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "bench/paired_timing.h"
#include "companion/cspopaque/login_server.h"
#include "companion/cspopaque/server_setup.h"
#include "testkit/must.h"
#include "testkit/opaque_client.h"

namespace {

using namespace cspopaque;

// An enrolled credential and a KE1 for it, as in opaque_bench.cpp.
struct Enrolled {
  ServerSetup setup;
  Binding binding;
  base::Bytes record;
  base::Bytes ke1;

  Enrolled() {
    const std::string realm = "Bench Realm";
    const base::Bytes password = base::ToBytes("benchmark password");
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
    ke1 = TESTKIT_MUST(testkit::OpaqueClient::ForBinding(password, binding).KE1());
  }

  // What the companion does when KE1 arrives; false on any error.
  bool Answer() const {
    auto made = NewLoginServer(setup.SecretBytes.view(), record, binding);
    if (!made) return false;
    auto ke2 = made->server->KE2(binding, record, ke1);
    benchmark::DoNotOptimize(ke2);
    return ke2.has_value();
  }
};

struct FloorRig {
  unsigned char scalar[crypto_core_ristretto255_SCALARBYTES];
  unsigned char point[crypto_core_ristretto255_BYTES];

  FloorRig() {
    if (sodium_init() < 0) std::abort();
    crypto_core_ristretto255_scalar_random(scalar);
    crypto_core_ristretto255_random(point);
  }

  bool Run() {
    unsigned char out[crypto_core_ristretto255_BYTES];
    for (int i = 0; i < 4; ++i)
      benchmark::DoNotOptimize(crypto_scalarmult_ristretto255(out, scalar, point));
    benchmark::DoNotOptimize(crypto_scalarmult_ristretto255_base(out, scalar));
    benchmark::DoNotOptimize(out);
    return true;
  }
};

void BM_KE1ToKE2BesideFloor(benchmark::State& state) {
  static const Enrolled enrolled;
  FloorRig floor;
  bench::RunLegs(
      state, {{"ke2", [&] { return enrolled.Answer(); }}, {"floor", [&] { return floor.Run(); }}});
}
BENCHMARK(BM_KE1ToKE2BesideFloor)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
