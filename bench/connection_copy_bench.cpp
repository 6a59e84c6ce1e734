// Reading connection copy texts: DecodeCopy of the longest text a valid body
// gives (every check, the exact decode and the signature) and of a small one.
#include <benchmark/benchmark.h>

#include "companion/cspconnectioninfo/connection_copy.h"
#include "testkit/must.h"
#include "testkit/trust_factory.h"

namespace {

constexpr std::uint64_t kT0 = 1767225600000;

std::string CopyText(bool maximal) {
  testkit::TrustFactory trust;
  cspconnectioninfo::Body body = trust.ConnectionBody("companion-a", kT0);
  if (maximal) {
    body.ManifestEnvelope.Body = base::Bytes(6144, 0x4D);
    body.RegistryBundleEnvelope.Body = base::Bytes(6144, 0x42);
    body.ProducerProductRelease = base::Bytes(4096, 0x52);
    body.SecurityNodeStatement = base::Bytes(4096, 0x5E);
    // The delegation takes what is left up to the 23552-byte body bound.
    body.PublicRegistryDelegation = std::string(4096, 'd');
    while (TESTKIT_MUST(cspwire::Marshal(body)).size() > cspconnectioninfo::kMaxConnectionBodyBytes)
      body.PublicRegistryDelegation.pop_back();
  }
  auto env = trust.SignConnection("companion-a", body);
  return TESTKIT_MUST(cspconnectioninfo::EncodeCopy(env.Body, env.Signature));
}

void BM_DecodeCopy(benchmark::State& state) {
  const std::string text = CopyText(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(cspconnectioninfo::DecodeCopy(text));
  state.SetBytesProcessed(state.iterations() * std::int64_t(text.size()));
  state.SetLabel(std::to_string(text.size()) + " characters");
}
BENCHMARK(BM_DecodeCopy)->Arg(1)->Arg(0);

}  // namespace
