#include "companion/cspregistryv2/mobile_relay_ticket.h"

#include <algorithm>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspregistryv2/mobile_rendezvous_proof.h"
#include "companion/cspregistryv2/rendezvous.h"
#include "companion/cspwire/envelope.h"
#include "companion/cspwire/text.h"

namespace cspregistryv2 {
namespace {

bool sameBytes(const base::NullableBytes& a, base::ByteView b) {
  return a.size() == b.size() && base::crypto::ConstantTimeEqual(a, b);
}

bool isDigestOf(const base::NullableBytes& digest, base::ByteView data) {
  auto d = base::crypto::Sha256(data);
  return sameBytes(digest, d);
}

}  // namespace

base::Result<cspidentity::RegistryMobileRelayTicketBody> VerifyMobileRelayTicket(
    base::ByteView ticket, std::string_view audience, base::ByteView keyID,
    base::ByteView publicKey) {
  if (ticket.empty() || ticket.size() > kMaxRelayTicket || !validAudienceText(audience) ||
      keyID.size() != 32 || !cspwire::CanonicalEd25519PublicKey(publicKey))
    return base::Fail(ErrMobileRendezvousTicket);
  RelayRegistrationTicket envelope;
  if (cspwire::UnmarshalExact(ticket, envelope) || envelope.Body.empty() ||
      envelope.Body.size() > kMaxRelayTicketBody || envelope.Signature.size() != 64)
    return base::Fail(ErrMobileRendezvousTicket);
  cspidentity::RegistryMobileRelayTicketBody body;
  if (cspwire::UnmarshalExact(envelope.Body, body) || body.Validate() ||
      body.RegistryAudience != audience || !sameBytes(body.RegistryKeyID, keyID))
    return base::Fail(ErrMobileRendezvousTicket);
  if (!cspwire::verifyLabelled(publicKey, kMobileRelayTicketSigningLabel, envelope.Body,
                               envelope.Signature))
    return base::Fail(ErrMobileRendezvousTicket);
  return body;
}

bool mobileTicketMatchesProof(base::ByteView proof,
                              const cspidentity::RegistryMobileRelayTicketBody& t) {
  auto verified = VerifyMobileRendezvousProof(proof, t.RegistryAudience);
  if (!verified || t.Validate()) return false;
  const auto& b = verified->Body;
  const auto& p = verified->Proposal;
  auto target = cspwire::Marshal(p.Target);
  if (!target || t.Role != b.Role) return false;
  if (t.IssuedAtMS < b.IssuedAtMS || t.IssuedAtMS >= b.ExpiresAtMS ||
      t.ExpiresAtMS > std::min(b.ExpiresAtMS, b.Challenge.ExpiresAtMS))
    return false;
  return isDigestOf(t.RegistrationProofHash, proof) && isDigestOf(t.ProposalSHA256, b.Proposal) &&
         isDigestOf(t.RequesterBindingSHA256, b.RequesterBinding) &&
         isDigestOf(t.TargetBindingSHA256, *target) && sameBytes(t.RouteID, p.RouteID) &&
         sameBytes(t.ServiceManifestSHA256, p.Context.ManifestSHA256) &&
         sameBytes(t.RelayEndpointID, p.SecurityRelay.EndpointID) &&
         sameBytes(t.TargetMobileReleaseSHA256, p.Context.MobileReleaseSHA256);
}

}  // namespace cspregistryv2
