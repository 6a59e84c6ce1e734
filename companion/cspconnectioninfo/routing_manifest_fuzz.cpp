// Service routing manifests and registry bundle updates from arbitrary bytes.
// The first byte picks the decoder: 0 a manifest envelope, 1 a bundle update
// envelope, 2 a manifest body, 3 a bundle update body. Whatever decodes must
// re-encode to the same bytes; decoded bodies then go through their rules (an
// update against a fixed root) without failing.
#include <cstddef>
#include <cstdint>

#include "companion/cspconnectioninfo/routing_manifest.h"
#include "fuzz/support/seeds.h"
#include "testkit/trust_factory.h"

namespace {

using namespace cspconnectioninfo;

constexpr std::uint64_t kT0 = 1767225600000;
constexpr std::uint64_t kDay = 86400000;

struct Fixture {
  Fixture()
      : root(trust.ArtifactRoot("root-a", "registry.test", kT0, kT0 + kDay)),
        bundle(trust.RegistryBundle(
            "registry.test", 5,
            {trust.RegistryKey("registry-a", "registry.test", kT0, kT0 + 30 * kDay)})) {}
  testkit::TrustFactory trust;
  ArtifactRootEntry root;
  cspidentity::RegistryTrustBundle bundle;
};

Fixture& Shared() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

void Manifest(base::ByteView bytes) {
  auto m = DecodeServiceRoutingManifestBody(bytes);
  if (!m) return;
  if (cspwire::Marshal(*m).value() != base::ToBytes(bytes)) __builtin_trap();
  for (std::string_view channel : {"production", "test"})
    for (std::uint64_t now : {kT0, m->NotBeforeMS, m->ExpiresAtMS}) (void)m->validate(channel, now);
  if (!(cloneManifest(*m) == *m)) __builtin_trap();
}

void Update(base::ByteView bytes) {
  auto u = DecodeRegistryBundleUpdateBody(bytes);
  if (!u) return;
  if (cspwire::Marshal(*u).value() != base::ToBytes(bytes)) __builtin_trap();
  for (std::string_view channel : {"production", "test"})
    for (std::uint64_t now : {kT0, u->NotBeforeMS})
      (void)acceptBundleUpdate(*u, Shared().root, channel, now);
}

void WriteSeeds(fuzzsupport::Seeds& seeds) {
  Fixture& f = Shared();
  auto manifest =
      f.trust.SignManifest("root-a", f.trust.RoutingManifest(f.root, "test.realm", 3, kT0));
  auto update = f.trust.SignBundleUpdate("root-a", f.trust.BundleUpdate(f.root, f.bundle, kT0));
  seeds.Add("manifest_envelope", 0, cspwire::Marshal(manifest).value());
  seeds.Add("update_envelope", 1, cspwire::Marshal(update).value());
  seeds.Add("manifest_body", 2, manifest.Body);
  seeds.Add("update_body", 3, update.Body);
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  base::ByteView input(data + 1, size - 1);
  switch (data[0]) {
    case 0:
      if (auto e = DecodeServiceRoutingManifestEnvelope(input)) {
        if (cspwire::Marshal(*e).value() != base::ToBytes(input)) __builtin_trap();
        (void)verifyUpdateSignature(kManifestSignatureLabel, e->Body, e->Signature,
                                    Shared().root.PublicKey);
        Manifest(e->Body);
      }
      break;
    case 1:
      if (auto e = DecodeRegistryBundleUpdateEnvelope(input)) {
        if (cspwire::Marshal(*e).value() != base::ToBytes(input)) __builtin_trap();
        if (!ArtifactUpdateSHA256(*e)) __builtin_trap();
        Update(e->Body);
      }
      break;
    case 2:
      Manifest(input);
      break;
    case 3:
      Update(input);
      break;
    default:
      break;
  }
  return 0;
}
