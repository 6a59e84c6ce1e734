#include "companion/cspregistryv2/rendezvous.h"

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspregistryv2/wire.h"
#include "companion/cspwire/envelope.h"

namespace cspregistryv2 {
namespace {

const base::Error kInvalid = base::Error::New("invalid");

bool is32(const base::NullableBytes& b) { return b.size() == 32; }
bool is32NonZero(const base::NullableBytes& b) { return is32(b) && !base::crypto::IsAllZero(b); }
bool inRange(const base::NullableBytes& b, std::size_t max) {
  return !b.empty() && b.size() <= max;
}

bool sameBytes(const base::NullableBytes& a, const base::NullableBytes& b) {
  return a.size() == b.size() && base::crypto::ConstantTimeEqual(a, b);
}

bool digestEquals(base::ByteView data, const base::NullableBytes& digest) {
  auto d = base::crypto::Sha256(data);
  return is32(digest) && base::crypto::ConstantTimeEqual(d, digest);
}

bool decodeBinding(const base::NullableBytes& bytes, cspidentity::Binding& out) {
  return !cspwire::UnmarshalExact(bytes, out) && !out.Validate();
}

}  // namespace

void PrintTo(const VerifiedRendezvousProof&, std::ostream* os) {
  *os << "Relay registration proof [redacted]";
}
void PrintTo(const RendezvousRegistrationBody&, std::ostream* os) {
  *os << "Relay registration proof body [redacted]";
}
void PrintTo(const RelayRegistrationTicketBody&, std::ostream* os) {
  *os << "Relay registration ticket [redacted]";
}

base::Result<VerifiedRendezvousProof> validateRendezvousBody(const RendezvousRegistrationBody& b) {
  if (b.Domain != kRendezvousProofDomain || b.Version != kRendezvousVersion ||
      !validRendezvousRole(b.Role) || !is32NonZero(b.ConnectionInfoID) ||
      !is32NonZero(b.RouteHandle) || !is32(b.ServiceManifestSHA256) || !is32(b.RelayEndpointID) ||
      !is32(b.CompanionBindingSHA256) || !inRange(b.RequesterBinding, kMaxRendezvousBinding) ||
      !inRange(b.CompanionBinding, kMaxRendezvousBinding) || b.Challenge.validateShape() ||
      b.IssuedAtMS > kMaxUnixMS || b.ExpiresAtMS > kMaxUnixMS || b.IssuedAtMS >= b.ExpiresAtMS)
    return base::Fail(kInvalid);
  VerifiedRendezvousProof out;
  if (!decodeBinding(b.RequesterBinding, out.Requester) ||
      !decodeBinding(b.CompanionBinding, out.Companion) ||
      out.Requester.Realm != out.Companion.Realm ||
      out.Companion.Kind != cspidentity::kKindCompanion ||
      b.Challenge.Realm != out.Requester.Realm || b.Challenge.PublicID != out.Requester.PublicID)
    return base::Fail(kInvalid);
  if (!digestEquals(b.CompanionBinding, b.CompanionBindingSHA256)) return base::Fail(kInvalid);
  if (b.Role == kRoleEndpoint) {
    if (out.Requester.Kind != cspidentity::kKindCompanion || !out.Requester.Equal(out.Companion) ||
        b.Challenge.Action != kActionRendezvousEndpoint)
      return base::Fail(kInvalid);
  } else if (out.Requester.Kind != cspidentity::kKindAgent ||
             b.Challenge.Action != kActionRendezvousController) {
    return base::Fail(kInvalid);
  }
  out.Body = b;
  return out;
}

base::Result<base::Bytes> SignRendezvousProof(base::ByteView privateKey,
                                              const RendezvousRegistrationBody& body) {
  auto verified = validateRendezvousBody(body);
  if (!verified || !privateKeyDerives(privateKey, verified->Requester.IdentityKey))
    return base::Fail(ErrRendezvousProofSigning);
  auto encoded = cspwire::Marshal(body);
  if (!encoded || encoded->empty() || encoded->size() > kMaxRendezvousProofBody)
    return base::Fail(ErrRendezvousProofBody);
  auto signature = cspwire::signLabelled(privateKey, kRendezvousProofSigningLabel, *encoded);
  if (!signature) return base::Fail(ErrRendezvousProofSigning);
  auto proof = cspwire::Marshal(RendezvousRegistrationProof{*encoded, *signature});
  base::Wipe(*encoded);
  if (!proof || proof->empty() || proof->size() > kMaxRendezvousProof)
    return base::Fail(ErrRendezvousProof);
  return proof;
}

base::Result<VerifiedRendezvousProof> VerifyRendezvousProof(base::ByteView proof,
                                                            std::string_view audience) {
  if (proof.empty() || proof.size() > kMaxRendezvousProof || !validAudienceText(audience))
    return base::Fail(ErrRendezvousProof);
  RendezvousRegistrationProof envelope;
  if (cspwire::UnmarshalExact(proof, envelope) ||
      !inRange(envelope.Body, kMaxRendezvousProofBody) || envelope.Signature.size() != 64)
    return base::Fail(ErrRendezvousProof);
  RendezvousRegistrationBody body;
  if (cspwire::UnmarshalExact(envelope.Body, body) || body.Challenge.Audience != audience)
    return base::Fail(ErrRendezvousProof);
  auto verified = validateRendezvousBody(body);
  if (!verified ||
      !cspwire::verifyLabelled(verified->Requester.IdentityKey, kRendezvousProofSigningLabel,
                               envelope.Body, envelope.Signature))
    return base::Fail(ErrRendezvousProof);
  return verified;
}

base::Error RelayRegistrationTicketBody::validate() const {
  if (Domain != kRelayTicketDomain || Version != kRendezvousVersion ||
      !validAudienceText(RegistryAudience) || !is32(RegistryKeyID) ||
      !is32(RegistrationProofHash) || !validRendezvousRole(Role) ||
      !is32NonZero(ConnectionInfoID) || !is32NonZero(RouteHandle) || !is32(ServiceManifestSHA256) ||
      !is32(RelayEndpointID) || !is32(CompanionBindingSHA256) || !is32(RequesterBindingSHA256) ||
      !is32NonZero(TicketID) || IssuedAtMS > kMaxUnixMS || ExpiresAtMS > kMaxUnixMS ||
      IssuedAtMS >= ExpiresAtMS || ExpiresAtMS - IssuedAtMS > kMaxRelayTicketLifetimeMS)
    return kInvalid;
  return {};
}

base::Result<RelayRegistrationTicketBody> VerifyRelayTicket(base::ByteView ticket,
                                                            std::string_view audience,
                                                            base::ByteView keyID,
                                                            base::ByteView publicKey) {
  if (ticket.empty() || ticket.size() > kMaxRelayTicket || !validAudienceText(audience) ||
      keyID.size() != 32 || publicKey.size() != 32)
    return base::Fail(ErrRelayTicket);
  RelayRegistrationTicket envelope;
  if (cspwire::UnmarshalExact(ticket, envelope) || !inRange(envelope.Body, kMaxRelayTicketBody) ||
      envelope.Signature.size() != 64)
    return base::Fail(ErrRelayTicket);
  RelayRegistrationTicketBody body;
  if (cspwire::UnmarshalExact(envelope.Body, body) || body.validate() ||
      body.RegistryAudience != audience ||
      !base::crypto::ConstantTimeEqual(body.RegistryKeyID, keyID))
    return base::Fail(ErrRelayTicket);
  if (!cspwire::verifyLabelled(publicKey, kRelayTicketSigningLabel, envelope.Body,
                               envelope.Signature))
    return base::Fail(ErrRelayTicket);
  return body;
}

bool ticketMatchesProof(base::ByteView proof, const RelayRegistrationTicketBody& t,
                        const RendezvousRegistrationBody& b) {
  return digestEquals(proof, t.RegistrationProofHash) && t.Role == b.Role &&
         sameBytes(t.ConnectionInfoID, b.ConnectionInfoID) &&
         sameBytes(t.RouteHandle, b.RouteHandle) &&
         sameBytes(t.ServiceManifestSHA256, b.ServiceManifestSHA256) &&
         sameBytes(t.RelayEndpointID, b.RelayEndpointID) &&
         sameBytes(t.CompanionBindingSHA256, b.CompanionBindingSHA256) &&
         digestEquals(b.RequesterBinding, t.RequesterBindingSHA256) &&
         t.IssuedAtMS >= b.IssuedAtMS && b.ExpiresAtMS >= t.ExpiresAtMS &&
         b.Challenge.ExpiresAtMS >= t.ExpiresAtMS;
}

bool sameRelayTicketBody(const RelayRegistrationTicketBody& a,
                         const RelayRegistrationTicketBody& b) {
  return a == b;
}

}  // namespace cspregistryv2
