// Public registry selections and raw-artifact delegated time bootstraps from
// arbitrary bytes. The first byte picks the reader: 0 a selection document
// (an accepted one has a known mode, no delegation in manufacturer mode and
// both envelopes), 1 the compact delegation of
// a raw-artifact time bootstrap against a fixed delegated bootstrap (nothing
// but the honest delegation may verify, whatever its unverified times say).
#include <cstddef>
#include <cstdint>

#include "base/encoding.h"
#include "companion/cspconnectioninfo/registry_selection.h"
#include "fuzz/support/seeds.h"
#include "testkit/trust_factory.h"

namespace {

using namespace cspconnectioninfo;

constexpr std::uint64_t kT0 = 1767225600000;

struct Fixture {
  Fixture()
      : delegated(trust.AccountDelegatedBootstrap("qs-companion", kT0)),
        signed_(trust.SignBootstrap(delegated.Parts)),
        compact(trust.SignDelegation(delegated)) {}
  testkit::TrustFactory trust;
  testkit::TrustFactory::DelegatedBootstrap delegated;
  testkit::TrustFactory::SignedBootstrap signed_;
  std::string compact;
};

Fixture& Shared() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

void WriteSeeds(fuzzsupport::Seeds& seeds) {
  Fixture& f = Shared();
  const std::string manufacturer = "{\"mode\":\"manufacturer\",\"manifest_envelope\":\"" +
                                   base::EncodeBase64url(f.signed_.Manifest) +
                                   "\",\"bundle_envelope\":\"" +
                                   base::EncodeBase64url(f.signed_.Update) + "\"}";
  const std::string delegated =
      "{\"mode\":\"account_delegated\",\"public_delegation\":\"" + f.compact +
      "\",\"manifest_envelope\":\"" + base::EncodeBase64url(f.signed_.Manifest) +
      "\",\"bundle_envelope\":\"" + base::EncodeBase64url(f.signed_.Update) + "\"}";
  seeds.Add("manufacturer", 0, base::AsBytes(manufacturer));
  seeds.Add("delegated", 0, base::AsBytes(delegated));
  seeds.Add("compact", 1, base::AsBytes(f.compact));
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  base::ByteView input(data + 1, size - 1);
  switch (data[0]) {
    case 0:
      if (auto s = parsePublicRegistrySelection(input)) {
        if ((s->mode != kSelectionModeManufacturer && s->mode != kSelectionModeAccountDelegated) ||
            (s->mode == kSelectionModeManufacturer && !s->delegation.empty()) ||
            s->manifestEnvelope.empty() || s->bundleEnvelope.empty())
          __builtin_trap();
      }
      break;
    case 1: {
      Fixture& f = Shared();
      const std::string_view text = base::AsString(input);
      auto boot = VerifyAccountDelegatedRegistryTimeBootstrapArtifactsAt(
          f.signed_.Profile, text, f.signed_.Manifest, f.signed_.Update, f.signed_.EndpointID,
          base::WallTime::FromUnixMillis(std::int64_t(kT0)));
      if (boot && text != f.compact) __builtin_trap();
      break;
    }
    default:
      break;
  }
  return 0;
}
