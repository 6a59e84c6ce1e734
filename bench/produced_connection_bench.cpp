// Produced connection information: one whole issuance as the portable package
// runs it (build the body from the producer trust, sign it with the
// companion's key, prove the signed envelope, which builds the body again and
// compares the bytes, and creates the freshness context and the verified
// records), and the proof alone, which the product connection hosts repeat on
// every stored envelope before they use it. There is no stated budget; the
// floor beside them is one Ed25519 signature and one verification.
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/ed25519.h"
#include "companion/cspconnectioninfo/connection_copy.h"
#include "companion/cspconnectioninfo/produced_connection.h"
#include "testkit/must.h"
#include "testkit/trust_factory.h"

namespace {

namespace cci = cspconnectioninfo;

constexpr std::uint64_t kT0 = 1767225600000;
constexpr std::uint64_t kNow = kT0 + 1000;
const base::Duration kContinuous = std::chrono::hours(5);

struct Setup {
  testkit::TrustFactory trust;
  testkit::TrustFactory::Producer producer =
      trust.ManufacturerProducer(trust.ManufacturerBootstrap("qs-companion", kT0), kNow);
  base::Bytes id = base::Bytes(32, 0x11);
  base::Bytes route = base::Bytes(32, 0x22);
  base::Bytes release = base::Bytes(600, 0x52);
  base::WallTime now = base::WallTime::FromUnixMillis(std::int64_t(kNow));
};

void BM_IssueConnection(benchmark::State& state) {
  Setup s;
  const auto& key = s.trust.Key(s.producer.CompanionKey).privateKey;
  for (auto _ : state) {
    auto body = cci::BuildProducerBodyAt(s.producer.Trust, s.id, s.route, s.release, s.now);
    if (!body) return state.SkipWithError(body.error().Message().c_str());
    auto envelope = cci::Sign(key.view(), *body);
    if (!envelope) return state.SkipWithError(envelope.error().Message().c_str());
    auto produced = cci::VerifyProducedEnvelopeAt(*envelope, s.now, s.producer.Trust, kContinuous);
    if (!produced) state.SkipWithError("issuance failed");
    benchmark::DoNotOptimize(produced);
  }
}
BENCHMARK(BM_IssueConnection)->Unit(benchmark::kMicrosecond);

void BM_VerifyProducedEnvelopeAt(benchmark::State& state) {
  Setup s;
  const auto body =
      TESTKIT_MUST(cci::BuildProducerBodyAt(s.producer.Trust, s.id, s.route, s.release, s.now));
  const auto envelope = s.trust.SignConnection(s.producer.CompanionKey, body);
  for (auto _ : state) {
    auto produced = cci::VerifyProducedEnvelopeAt(envelope, s.now, s.producer.Trust, kContinuous);
    if (!produced) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(produced);
  }
}
BENCHMARK(BM_VerifyProducedEnvelopeAt)->Unit(benchmark::kMicrosecond);

void BM_Ed25519SignAndVerifyFloor(benchmark::State& state) {
  Setup s;
  const auto& pair = s.trust.Key(s.producer.CompanionKey);
  const base::Bytes message(4000, 0x5A);
  for (auto _ : state) {
    auto signature = base::crypto::Ed25519Sign(pair.privateKey.view(), message);
    if (!signature) return state.SkipWithError(signature.error().Message().c_str());
    benchmark::DoNotOptimize(base::crypto::Ed25519Verify(pair.publicKey, message, *signature));
  }
}
BENCHMARK(BM_Ed25519SignAndVerifyFloor)->Unit(benchmark::kMicrosecond);

}  // namespace
