// -max_len=9300: just above the route set bound (9216 bytes).
//
// Arbitrary bytes as a signed route set under a fixed key, and, since random
// bytes never carry a valid signature, the same bytes with both capabilities
// signed again here, so the body, tuple and parent checks are reached. A set
// that verifies must re-encode to exactly its input.
#include <cstddef>
#include <cstdint>

#include "companion/csppostjoin/csppostjoin_testing.h"

namespace {

using namespace csppostjoin;

const base::crypto::Ed25519KeyPair& Key() {
  static const base::crypto::Ed25519KeyPair key = fixture::SigningKey(0xA1);
  return key;
}

void CheckVerified(base::ByteView input) {
  auto set = verifyRouteSet(input, Key().publicKey);
  if (!set) return;
  if (base::Bytes(input.begin(), input.end()) != base::ToBytes(set->encoded())) __builtin_trap();
  if (!set->primary().body() || !set->retry().body()) __builtin_trap();
  (void)validateRouteSetAgainstParent(*set, fixture::Parent());
  auto primary = set->primary().body().value();
  (void)validateCapabilityContexts(primary, fixture::Enrollment(), fixture::Binding(),
                                   fixture::Authority());
}

// Signs `envelope`'s body again under the fixture key.
bool Resign(routeCapabilityEnvelope& envelope) {
  auto signature = base::crypto::Ed25519Sign(Key().privateKey.view(),
                                             signingInput(kCapabilityDomain, envelope.Body));
  if (!signature) return false;
  envelope.Signature = base::NullableBytes(base::ByteView(*signature));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView input(data, size);
  CheckVerified(input);
  if (auto capability = verifyCapability(input, Key().publicKey)) {
    if (base::Bytes(input.begin(), input.end()) != base::ToBytes(capability->encoded()))
      __builtin_trap();
  }
  routeSetWire wire;
  if (size > kMaxRouteSet || cspwire::UnmarshalExact(input, wire)) return 0;
  if (!Resign(wire.Primary) || !Resign(wire.Retry)) return 0;
  auto resigned = cspwire::Marshal(wire);
  if (resigned) CheckVerified(*resigned);
  return 0;
}
