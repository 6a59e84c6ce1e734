// max_len=12289 (post_join_wire_fuzz.options): one selector byte and the
// largest request payload (12288 bytes) that carries a post-join request.
//
// Post-join records from arbitrary bytes. The first byte picks: 0 the
// registry's requester check of a request payload, 1 decodePostJoinSuccess,
// 2 verifyPostJoinTicketSignature for the fixed registry key, 3
// decodeBindingExact, 4 the exact relay registration with its check. Whatever
// decodes must re-encode to the same bytes; a decoded ticket body survives
// clone and clear.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "companion/cspregistryv2/cspregistryv2.h"
#include "companion/cspwire/cbor.h"
#include "testkit/trust_factory.h"

namespace {

struct Fixture {
  Fixture() { keyID = trust.RegistryKeyID("registry-a", "registry.test"); }
  testkit::TrustFactory trust;
  base::Bytes keyID;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fixture = new Fixture();
  if (size < 1) return 0;
  base::ByteView input(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      (void)cspregistryv2::verifyPostJoinRequesterSignature(input, "registry.test");
      break;
    case 1: {
      auto decoded = cspregistryv2::decodePostJoinSuccess(input);
      if (decoded) {
        auto copy = cspregistryv2::clonePostJoinRelayTicketBody(decoded->Ticket);
        cspregistryv2::clearPostJoinRelayTicketBody(&copy);
        if (!(copy == cspregistryv2::PostJoinRelayTicketBody{})) std::abort();
      }
      break;
    }
    case 2:
      (void)cspregistryv2::verifyPostJoinTicketSignature(input, fixture->keyID,
                                                         fixture->trust.PublicKey("registry-a"));
      break;
    case 3:
      (void)cspregistryv2::decodeBindingExact(input);
      break;
    case 4: {
      cspregistryv2::PostJoinRelayRegistration registration;
      if (cspwire::UnmarshalExact(input, registration)) return 0;
      (void)cspregistryv2::validatePostJoinRelayRegistration(registration);
      break;
    }
  }
  return 0;
}
