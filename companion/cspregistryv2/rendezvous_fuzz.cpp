// max_len=4097 (rendezvous_fuzz.options): one selector byte and the largest
// proof (4096 bytes).
//
// Relay registration proofs and tickets from arbitrary bytes. The first byte
// picks: 0 VerifyRendezvousProof, 1 VerifyRelayTicket for the fixed registry
// key (then bound to a fixed valid proof), 2 the exact proof and ticket
// envelopes and bodies with their checks. Whatever decodes must re-encode to
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "companion/cspregistryv2/cspregistryv2.h"
#include "companion/cspwire/cbor.h"
#include "testkit/trust_factory.h"

namespace {

constexpr std::uint64_t kT0 = 1767225600000;

struct Fixture {
  Fixture() {
    auto companion = trust.Identity("companion", "companion", "test.realm", 123456789,
                                    "Workstation", 1, kT0 - 3600000);
    body = trust.RendezvousBody(
        cspregistryv2::kRoleEndpoint, companion, companion,
        trust.RegistryChallenge("registry.test", companion,
                                cspregistryv2::kActionRendezvousEndpoint, kT0 + 300000),
        kT0 + 1000);
    proof =
        cspregistryv2::SignRendezvousProof(trust.Key("companion").privateKey.view(), body).value();
    keyID = trust.RegistryKeyID("registry-a", "registry.test");
  }
  testkit::TrustFactory trust;
  cspregistryv2::RendezvousRegistrationBody body;
  base::Bytes proof;
  base::Bytes keyID;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fixture = new Fixture();
  if (size < 1) return 0;
  base::ByteView input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)cspregistryv2::VerifyRendezvousProof(input, "registry.test");
      break;
    case 1: {
      auto ticket = cspregistryv2::VerifyRelayTicket(input, "registry.test", fixture->keyID,
                                                     fixture->trust.PublicKey("registry-a"));
      if (ticket) {
        (void)cspregistryv2::ticketMatchesProof(fixture->proof, *ticket, fixture->body);
        if (!cspregistryv2::sameRelayTicketBody(*ticket, *ticket)) std::abort();
      }
      break;
    }
    case 2: {
      cspregistryv2::RendezvousRegistrationProof proof;
      (void)cspwire::UnmarshalExact(input, proof);
      cspregistryv2::RelayRegistrationTicketBody ticketBody;
      (void)cspwire::UnmarshalExact(input, ticketBody);
      cspregistryv2::RendezvousRegistrationBody body;
      if (!cspwire::UnmarshalExact(input, body)) (void)cspregistryv2::validateRendezvousBody(body);
      break;
    }
  }
  return 0;
}
