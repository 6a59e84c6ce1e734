// The fake registry's Mobile rendezvous ticket.
#include <algorithm>

#include "companion/cspregistryv2/mobile_relay_ticket.h"
#include "companion/cspregistryv2/mobile_rendezvous_proof.h"
#include "testkit/fake_registry.h"

namespace testkit {

namespace rv2 = cspregistryv2;

RegistryAnswer FakeRegistry::MobileRendezvousTicket(const RegistryCall& call) {
  auto proof = rv2::VerifyMobileRendezvousProof(call.request.Payload.view(), call.request.Audience);
  if (!proof || !ChallengeIssued(proof->Body.Challenge, call.nowMS) ||
      call.issuedAtMS < proof->Body.IssuedAtMS || call.issuedAtMS >= proof->Body.ExpiresAtMS)
    return RegistryAnswer::Unavailable();
  auto& trust = trust_;  // signing only reads keys made in the constructor
  auto ticket = trust.MobileRelayTicketFor(kPreferredKeyName, options_.audience,
                                           call.request.Payload.view(), call.issuedAtMS);
  // Never beyond the request either.
  ticket.ExpiresAtMS = std::min(ticket.ExpiresAtMS, call.request.ExpiresAtMS);
  if (ticket.ExpiresAtMS <= ticket.IssuedAtMS) return RegistryAnswer::Unavailable();
  return {trust.SignMobileRelayTicket(kPreferredKeyName, ticket)};
}

}  // namespace testkit
