// Public registry delegations from arbitrary bytes. The first byte picks the
// reader: 0 the claims of a delegation payload, 1 a whole compact delegation
// verified against a fixed delegated bootstrap, 2 the strict base64url of a
// delegation field. Accepted claims must satisfy their own rules, an accepted
// delegation must be bound to the fixture's profile, and accepted bytes must
// encode back to the text.
#include <cstddef>
#include <cstdint>

#include "base/encoding.h"
#include "companion/cspconnectioninfo/delegation_bytes.h"
#include "companion/cspconnectioninfo/registry_delegation.h"
#include "fuzz/support/seeds.h"
#include "testkit/trust_factory.h"

namespace {

using namespace cspconnectioninfo;

constexpr std::uint64_t kT0 = 1767225600000;
constexpr std::uint64_t kNow = kT0 + 1000;

struct Fixture {
  Fixture()
      : delegated(trust.AccountDelegatedBootstrap("qs-link", kT0)),
        signed_(trust.SignBootstrap(delegated.Parts)),
        manifest(DecodeServiceRoutingManifestEnvelope(signed_.Manifest).value()),
        update(DecodeRegistryBundleUpdateEnvelope(signed_.Update).value()) {}
  testkit::TrustFactory trust;
  testkit::TrustFactory::DelegatedBootstrap delegated;
  testkit::TrustFactory::SignedBootstrap signed_;
  ServiceRoutingManifestEnvelope manifest;
  RegistryBundleUpdateEnvelope update;
};

Fixture& Shared() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

void WriteSeeds(fuzzsupport::Seeds& seeds) {
  Fixture& f = Shared();
  const std::string payload = testkit::TrustFactory::DelegationPayload(f.delegated);
  const std::string compact = f.trust.SignDelegation(f.delegated);
  seeds.Add("claims", 0, base::AsBytes(payload));
  seeds.Add("compact", 1, base::AsBytes(compact));
  seeds.Add("field", 2,
            base::AsBytes(std::string_view("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8")));
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  base::ByteView input(data + 1, size - 1);
  const std::string_view text = base::AsString(input);
  switch (data[0]) {
    case 0:
      if (auto c = parseRegistryDelegationClaims(input)) {
        if (c->Version != 1 || c->IssuedAtS != c->NotBeforeS || c->ExpiresAtS <= c->IssuedAtS ||
            c->ExpiresAtS - c->IssuedAtS > kMaxDelegationLifetimeS || !delegationUUID(c->ID))
          __builtin_trap();
      }
      break;
    case 1: {
      Fixture& f = Shared();
      auto d =
          verifyRegistryDelegation(text, f.manifest, kNow, f.delegated.Parts.Profile, f.update);
      if (d && (*d)->matchesProfile(kNow, f.delegated.Parts.Profile)) __builtin_trap();
      break;
    }
    case 2:
      if (auto bytes = delegationBytes(text, 1024)) {
        if (bytes->empty() || base::EncodeBase64url(*bytes) != text) __builtin_trap();
      }
      break;
    default:
      break;
  }
  return 0;
}
