#include "companion/cspregistryv2/post_join_wire.h"

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspregistryv2/rendezvous.h"
#include "companion/cspregistryv2/wire.h"
#include "companion/cspregistryv2/wire_identity.h"
#include "companion/cspwire/envelope.h"

namespace cspregistryv2 {
namespace {

bool is32NonZero(const base::NullableBytes& b) {
  return b.size() == 32 && !base::crypto::IsAllZero(b);
}
bool inRange(const base::NullableBytes& b, std::size_t max) {
  return !b.IsNull() && !b.empty() && b.size() <= max;
}
bool positive(std::uint64_t v) { return v >= 1 && v <= kMaxUnixMS; }
bool digestEquals(base::ByteView data, const base::NullableBytes& digest) {
  auto d = base::crypto::Sha256(data);
  return digest.size() == 32 && base::crypto::ConstantTimeEqual(d, digest);
}
bool validWindow(std::uint64_t issued, std::uint64_t expires) {
  return issued != 0 && expires > issued && expires <= kMaxUnixMS &&
         expires - issued <= kMaxPostJoinLifetimeMS;
}

// Exact {Body, Signature} with bounded body and a 64-byte signature.
bool decodeSigned(base::ByteView data, std::size_t maxBody, PostJoinSigned& out) {
  return !cspwire::UnmarshalExact(data, out) && inRange(out.Body, maxBody) &&
         out.Signature.size() == 64;
}

template <typename Fn>
void forEachTicketBytes(PostJoinRelayTicketBody& t, Fn fn) {
  for (base::NullableBytes* b :
       {&t.RegistryKeyID, &t.ProofSHA256, &t.CapabilitySHA256, &t.RouteAuthorityID, &t.RouteHandle,
        &t.AgentBindingSHA256, &t.CompanionBindingSHA256, &t.RetryReleaseSHA256,
        &t.ArtifactRootKeyID, &t.ArtifactUpdateSHA256, &t.ArtifactBuildID, &t.ServiceManifestSHA256,
        &t.RegistryBundleSHA256, &t.RelayEndpointID, &t.RegistryEndpointID,
        &t.PreparedBindingContextSHA256, &t.TicketID})
    fn(*b);
}

}  // namespace

bool postJoinReleaseRequired(std::string_view requesterRole, std::string_view routeRole) {
  return requesterRole == "controller" && routeRole == kRouteRoleStatus2Retry;
}

base::Error PostJoinRendezvousProofBody::Validate() const {
  if (Domain != kPostJoinProofDomain || Version != kPostJoinVersion ||
      !validAudienceText(Audience) || !validRendezvousRole(RequesterRole) ||
      !validRouteRole(RouteRole) || !inRange(Capability, kMaxPostJoinCapability) ||
      !is32NonZero(CapabilitySHA256) || !inRange(RequesterBinding, kMaxPostJoinBinding) ||
      !inRange(TargetBinding, kMaxPostJoinBinding) || !inRange(Challenge, kMaxPostJoinBinding) ||
      RetryRelease.IsNull() || RetryRelease.size() > kMaxPostJoinRetryRelease ||
      !validWindow(IssuedAtMS, ExpiresAtMS))
    return ErrPostJoinProofBody;
  if (!digestEquals(Capability, CapabilitySHA256) ||
      RetryRelease.empty() == postJoinReleaseRequired(RequesterRole, RouteRole))
    return ErrPostJoinProofBindings;
  return {};
}

base::Error PostJoinRendezvousRequest::Validate() const {
  if (Domain != kPostJoinRequestDomain || Version != kPostJoinVersion ||
      !inRange(Proof, kMaxPostJoinProof) || !is32NonZero(ProofSHA256))
    return ErrPostJoinRequest;
  if (!digestEquals(Proof, ProofSHA256)) return ErrPostJoinRequestDigest;
  PostJoinRendezvousProof proof;
  if (!decodeSigned(Proof, kMaxPostJoinProofBody, proof)) return ErrPostJoinProof;
  PostJoinRendezvousProofBody body;
  if (cspwire::UnmarshalExact(proof.Body, body) || body.Validate()) return ErrPostJoinProofBody;
  return {};
}

base::Error PostJoinRendezvousSuccess::Validate() const {
  if (Domain != kPostJoinSuccessDomain || Version != kPostJoinVersion ||
      !inRange(SignedTicket, kMaxPostJoinTicket) || !is32NonZero(TicketSHA256))
    return ErrPostJoinSuccess;
  if (!digestEquals(SignedTicket, TicketSHA256)) return ErrPostJoinSuccessDigest;
  PostJoinRelayTicket ticket;
  if (!decodeSigned(SignedTicket, kMaxPostJoinTicketBody, ticket)) return ErrPostJoinRelayTicket;
  PostJoinRelayTicketBody body;
  if (cspwire::UnmarshalExact(ticket.Body, body) || body.Validate())
    return ErrPostJoinRelayTicketBody;
  return {};
}

base::Error PostJoinRelayTicketBody::Validate() const {
  if (Domain != kPostJoinTicketDomain || Version != kPostJoinVersion ||
      !validAudienceText(Audience) || !is32NonZero(RegistryKeyID) || !is32NonZero(ProofSHA256) ||
      !is32NonZero(CapabilitySHA256) || !validRendezvousRole(RequesterRole) ||
      !validRouteRole(RouteRole) || !is32NonZero(RouteAuthorityID) || !is32NonZero(RouteHandle) ||
      !is32NonZero(AgentBindingSHA256) || !is32NonZero(CompanionBindingSHA256) ||
      !positive(ArtifactRootEpoch) || !is32NonZero(ArtifactRootKeyID) ||
      !is32NonZero(ArtifactUpdateSHA256) || !is32NonZero(ArtifactBuildID) ||
      !validArtifactChannel(ArtifactChannel) || !positive(ServiceManifestRevision) ||
      !is32NonZero(ServiceManifestSHA256) || !positive(RegistryBundleRevision) ||
      !is32NonZero(RegistryBundleSHA256) || !is32NonZero(RelayEndpointID) ||
      !is32NonZero(RegistryEndpointID) || !is32NonZero(PreparedBindingContextSHA256) ||
      !is32NonZero(TicketID) || Generation < 1 || Generation > 4 ||
      !validWindow(IssuedAtMS, ExpiresAtMS))
    return ErrPostJoinRelayTicketBody;
  bool release = postJoinReleaseRequired(RequesterRole, RouteRole);
  if (release ? !is32NonZero(RetryReleaseSHA256) : !RetryReleaseSHA256.IsNull())
    return ErrPostJoinRelayTicketRelease;
  return {};
}

void PrintTo(const PostJoinRelayTicketBody&, std::ostream* os) {
  *os << "post-Join Relay ticket [redacted]";
}
void PrintTo(const PostJoinRendezvousProofBody&, std::ostream* os) {
  *os << "post-Join rendezvous proof [redacted]";
}
void PrintTo(const PostJoinRelayRegistration&, std::ostream* os) {
  *os << "post-Join Relay registration [redacted]";
}

base::Result<DecodedPostJoinSuccess> decodePostJoinSuccess(base::ByteView result) {
  DecodedPostJoinSuccess out;
  if (result.empty() || result.size() > kMaxPostJoinResult ||
      cspwire::UnmarshalExact(result, out.Success) || out.Success.Validate())
    return base::Fail(ErrPostJoinResponsePayload);
  PostJoinRelayTicket ticket;
  if (cspwire::UnmarshalExact(out.Success.SignedTicket, ticket))
    return base::Fail(ErrPostJoinTicket);
  if (cspwire::UnmarshalExact(ticket.Body, out.Ticket) || out.Ticket.Validate())
    return base::Fail(ErrPostJoinTicketBody);
  return out;
}

base::Error verifyPostJoinTicketSignature(base::ByteView signedTicket, base::ByteView keyID,
                                          base::ByteView publicKey) {
  PostJoinRelayTicket ticket;
  if (signedTicket.empty() || signedTicket.size() > kMaxPostJoinTicket ||
      cspwire::UnmarshalExact(signedTicket, ticket) || ticket.Signature.size() != 64 ||
      publicKey.size() != 32 || keyID.size() != 32)
    return ErrPostJoinTicketSignature;
  PostJoinRelayTicketBody body;
  if (cspwire::UnmarshalExact(ticket.Body, body) || body.Validate() ||
      !base::crypto::ConstantTimeEqual(body.RegistryKeyID, keyID))
    return ErrPostJoinTicketSignature;
  if (!cspwire::verifyLabelled(publicKey, kPostJoinTicketSigningLabel, ticket.Body,
                               ticket.Signature))
    return ErrPostJoinTicketSignature;
  return {};
}

base::Result<cspidentity::Binding> decodeBindingExact(base::ByteView bytes) {
  cspidentity::Binding binding;
  if (bytes.empty() || bytes.size() > kMaxPostJoinBinding ||
      cspwire::UnmarshalExact(bytes, binding) || binding.Validate())
    return base::Fail(ErrPostJoinBinding);
  return binding;
}

base::Result<cspidentity::Binding> verifyPostJoinRequesterSignature(base::ByteView payload,
                                                                    std::string_view audience) {
  PostJoinRendezvousRequest request;
  PostJoinRendezvousProof proof;
  PostJoinRendezvousProofBody body;
  if (!validAudienceText(audience) || cspwire::UnmarshalExact(payload, request) ||
      request.Validate() || cspwire::UnmarshalExact(request.Proof, proof) ||
      cspwire::UnmarshalExact(proof.Body, body) || body.Audience != audience)
    return base::Fail(ErrPostJoinRequesterProof);
  auto requester = decodeBindingExact(body.RequesterBinding);
  if (!requester) return base::Fail(ErrPostJoinRequesterBinding);
  if (!cspwire::verifyLabelled(requester->IdentityKey, kPostJoinProofSigningLabel, proof.Body,
                               proof.Signature))
    return base::Fail(ErrPostJoinRequesterSignature);
  return requester;
}

base::Error validatePostJoinRelayRegistration(const PostJoinRelayRegistration& r) {
  bool release = postJoinReleaseRequired(r.RequesterRole, r.RouteRole);
  if (r.Domain != kPostJoinRegistrationDomain || r.Version != kPostJoinVersion ||
      !validRendezvousRole(r.RequesterRole) || !validRouteRole(r.RouteRole) ||
      !inRange(r.Proof, kMaxPostJoinProof) || !inRange(r.Ticket, kMaxPostJoinTicket) ||
      !is32NonZero(r.CapabilitySHA256) || r.RetryReleaseSHA256.size() != 32 ||
      release == base::crypto::IsAllZero(r.RetryReleaseSHA256))
    return ErrPostJoinRelayRegistration;
  return {};
}

base::Result<base::Bytes> EncodePostJoinRelayRegistration(const PostJoinRelayRegistration& r) {
  if (validatePostJoinRelayRegistration(r)) return base::Fail(ErrPostJoinRelayRegistration);
  auto encoded = cspwire::Marshal(r);
  if (!encoded || encoded->empty() || encoded->size() > kMaxPostJoinRegistration)
    return base::Fail(ErrPostJoinRelayRegistration);
  return encoded;
}

PostJoinRelayTicketBody clonePostJoinRelayTicketBody(const PostJoinRelayTicketBody& body) {
  PostJoinRelayTicketBody copy = body;
  forEachTicketBytes(copy, [](base::NullableBytes& b) {
    if (b.empty()) b.reset();
  });
  return copy;
}

void clearPostJoinRelayTicketBody(PostJoinRelayTicketBody* body) {
  if (!body) return;
  forEachTicketBytes(*body, [](base::NullableBytes& b) {
    if (!b.IsNull()) base::Wipe(b.mutable_bytes());
  });
  *body = PostJoinRelayTicketBody{};
}

}  // namespace cspregistryv2
