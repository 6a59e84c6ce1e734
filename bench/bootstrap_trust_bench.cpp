// Registry bootstrap verification: VerifyRegistryServiceArtifactsAt over a
// trust-factory manufacturer bootstrap (profile decode, both envelopes, the
// whole authority chain with its two root signatures), the account-delegated
// bootstrap (adds the delegation document, its claims and a third signature),
// and the re-check every holder runs before use. The budget is 5 ms per
// verification; the floor beside them is the two Ed25519 verifications the
// manufacturer chain cannot avoid, measured in the same run.
#include <benchmark/benchmark.h>

#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspwire/envelope.h"
#include "testkit/must.h"
#include "testkit/trust_factory.h"

namespace {

namespace cci = cspconnectioninfo;

constexpr std::uint64_t kT0 = 1767225600000;

void BM_VerifyRegistryServiceArtifactsAt(benchmark::State& state) {
  testkit::TrustFactory trust;
  auto s = trust.SignBootstrap(trust.ManufacturerBootstrap("qs-companion", kT0));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        cci::VerifyRegistryServiceArtifactsAt(s.Profile, s.Manifest, s.Update, s.EndpointID, kT0));
  state.SetLabel("budget 5 ms");
}
BENCHMARK(BM_VerifyRegistryServiceArtifactsAt)->Unit(benchmark::kMicrosecond);

void BM_VerifyAccountDelegatedRegistryBootstrapAt(benchmark::State& state) {
  testkit::TrustFactory trust;
  auto d = trust.AccountDelegatedBootstrap("qs-link", kT0);
  auto s = trust.SignBootstrap(d.Parts);
  const std::string delegation = trust.SignDelegation(d);
  for (auto _ : state)
    benchmark::DoNotOptimize(cci::VerifyAccountDelegatedRegistryBootstrapAt(
        s.Profile, delegation, s.Manifest, s.Update, s.EndpointID, kT0 + 1000));
  state.SetLabel("budget 5 ms");
}
BENCHMARK(BM_VerifyAccountDelegatedRegistryBootstrapAt)->Unit(benchmark::kMicrosecond);

void BM_BootstrapRequireCurrentAt(benchmark::State& state) {
  testkit::TrustFactory trust;
  auto s = trust.SignBootstrap(trust.ManufacturerBootstrap("qs-companion", kT0));
  auto t = TESTKIT_MUST(
      cci::VerifyRegistryServiceArtifactsAt(s.Profile, s.Manifest, s.Update, s.EndpointID, kT0));
  const auto now = base::WallTime::FromUnixMillis(std::int64_t(kT0));
  for (auto _ : state) benchmark::DoNotOptimize(t.RequireCurrentAt(now));
}
BENCHMARK(BM_BootstrapRequireCurrentAt)->Unit(benchmark::kMicrosecond);

// The floor: the update and manifest signatures alone.
void BM_TwoEd25519Verifications(benchmark::State& state) {
  testkit::TrustFactory trust;
  auto parts = trust.ManufacturerBootstrap("qs-companion", kT0);
  auto manifest = trust.SignManifest("root-a", parts.Manifest);
  auto update = trust.SignBundleUpdate("root-a", parts.Update);
  const auto key = trust.PublicKey("root-a");
  for (auto _ : state) {
    benchmark::DoNotOptimize(cspwire::verifyLabelled(key, cci::kManifestSignatureLabel,
                                                     manifest.Body, manifest.Signature));
    benchmark::DoNotOptimize(cspwire::verifyLabelled(key, cci::kBundleUpdateSignatureLabel,
                                                     update.Body, update.Signature));
  }
}
BENCHMARK(BM_TwoEd25519Verifications)->Unit(benchmark::kMicrosecond);

}  // namespace
