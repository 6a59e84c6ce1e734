// -max_len=4400: just above the capability envelope bound (4352 bytes).
//
// Arbitrary bytes where the registry side and the relay meet a route set: as
// a capability envelope, as a retry release against the fixture's retry
// capability (once as received, once as a body signed here so the binding
// checks are reached), and as a waiting observation of either route. Whatever
// verifies must be exactly its input.
#include <cstddef>
#include <cstdint>

#include "base/hash.h"
#include "companion/csppostjoin/csppostjoin_testing.h"
#include "companion/csppostjoin/prepared_route_set.h"

namespace {

using namespace csppostjoin;

struct Setting {
  base::crypto::Ed25519KeyPair key = fixture::SigningKey(0xA1);
  verifiedRouteSet set = fixture::RouteSet(key);
  PreparedRouteSet routes =
      RestorePreparedRouteSet(set.encoded(), EncodeEnrollmentContext(fixture::Enrollment()).value(),
                              EncodePreparedBindingContext(fixture::Binding()).value(),
                              EncodeArtifactServiceAuthority(fixture::Authority()).value(),
                              key.publicKey)
          .value();
  RegistryVerifiedCapability retry =
      VerifyRegistryCapability(set.retry().encoded(), key.publicKey).value();
};

const Setting& Get() {
  static const Setting setting;
  return setting;
}

void CheckRelease(base::ByteView input) {
  const Setting& s = Get();
  auto digest =
      VerifyRegistryRetryRelease(input, s.retry, s.key.publicKey, fixture::kIssuedMS + 5000);
  if (digest && *digest != base::crypto::Sha256(input)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Setting& s = Get();
  base::ByteView input(data, size);
  auto capability = VerifyRegistryCapability(input, s.key.publicKey);
  if (capability && base::ToBytes(capability->capability().encoded()) != base::ToBytes(input))
    __builtin_trap();
  (void)s.routes.ValidatePrimaryWaitingObservation(input);
  (void)s.routes.ValidateRetryWaitingObservation(input);
  CheckRelease(input);
  if (size == 0 || size > kMaxStatus2ReleaseBody) return 0;
  auto signature = base::crypto::Ed25519Sign(s.key.privateKey.view(),
                                             signingInput(kStatus2ReleaseDomain, input));
  if (!signature) return 0;
  auto envelope = cspwire::Marshal(signedEnvelope{input, base::ByteView(*signature)});
  if (envelope) CheckRelease(*envelope);
  return 0;
}
