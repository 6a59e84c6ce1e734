// -max_len=3100: just above the signed release bound (3072 bytes).
//
// Arbitrary bytes as a signed status-2 release against a fixed route set, core
// and observation, and as a release body signed here so that the binding
// checks are reached. A release that verifies must be exactly its input.
#include <cstddef>
#include <cstdint>

#include "companion/csppostjoin/csppostjoin_testing.h"

namespace {

using namespace csppostjoin;

struct Setting {
  base::crypto::Ed25519KeyPair key = fixture::SigningKey(0xA1);
  parentBoundRouteSet bound = fixture::Bound(fixture::RouteSet(key));
  base::Bytes core = EncodeStatus2ReconciliationCore(fixture::Core()).value();
  base::Bytes observation = EncodeWaitingObservation(fixture::Observation(bound)).value();
};

const Setting& Get() {
  static const Setting setting;
  return setting;
}

void Check(base::ByteView input) {
  const Setting& s = Get();
  auto release = verifyStatus2Release(input, s.bound, s.core, s.observation, s.key.publicKey);
  if (!release) return;
  if (base::Bytes(input.begin(), input.end()) != base::ToBytes(release->encoded()))
    __builtin_trap();
  if (!decodeStatus2RouteReleaseBody(release->bodyBytes())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView input(data, size);
  Check(input);
  if (size == 0 || size > kMaxStatus2ReleaseBody) return 0;
  auto signature = base::crypto::Ed25519Sign(Get().key.privateKey.view(),
                                             signingInput(kStatus2ReleaseDomain, input));
  if (!signature) return 0;
  auto envelope = cspwire::Marshal(signedEnvelope{input, base::ByteView(*signature)});
  if (envelope) Check(*envelope);
  return 0;
}
