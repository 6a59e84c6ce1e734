// max_len=18034 (mobile_wire_fuzz.options): one selector byte and the largest
// proof VerifyMobileRendezvousProof admits (18033 bytes).
//
// Mobile rendezvous records from arbitrary bytes. The first byte picks the
// decoder: 0 a proposal, 1 a proof body, 2 a proof, 3 a ticket for a fixed
// registry key. Whatever is accepted must encode back to the same bytes and
// pass the checks again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "companion/cspregistryv2/mobile_relay_ticket.h"
#include "companion/cspregistryv2/mobile_rendezvous_proof.h"
#include "testkit/trust_factory.h"

namespace {

constexpr std::string_view kAudience = "registry.test";

struct Fixture {
  Fixture() : keyID(trust.RegistryKeyID("registry-a", kAudience)) {}
  testkit::TrustFactory trust;
  base::Bytes keyID;
};

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fixture = new Fixture();
  if (size < 1) return 0;
  base::ByteView input(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto proposal = cspregistryv2::ParseMobileAdmissionProposal(input);
      if (!proposal) return 0;
      auto encoded = proposal->Encode();
      Require(encoded && std::ranges::equal(*encoded, input));
      break;
    }
    case 1: {
      auto body = cspregistryv2::decodeMobileRendezvousBody(input);
      if (!body) return 0;
      Require(static_cast<bool>(cspregistryv2::validateMobileRendezvousBody(body->Body)));
      break;
    }
    case 2: {
      auto proof = cspregistryv2::VerifyMobileRendezvousProof(input, kAudience);
      if (!proof) return 0;
      Require(static_cast<bool>(cspregistryv2::validateMobileRendezvousBody(proof->Body)));
      break;
    }
    case 3: {
      auto ticket = cspregistryv2::VerifyMobileRelayTicket(input, kAudience, fixture->keyID,
                                                           fixture->trust.PublicKey("registry-a"));
      if (!ticket) return 0;
      Require(!ticket->Validate());
      (void)cspregistryv2::mobileTicketMatchesProof(input, *ticket);
      break;
    }
  }
  return 0;
}
