// Executing a prepared post-join ticket into a relay authorization.
#include <algorithm>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspregistryv2/client_operations.h"
#include "companion/cspregistryv2/post_join_authorization.h"

namespace cspregistryv2 {
namespace {

bool sameBytes(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && (a.empty() || base::crypto::ConstantTimeEqual(a, b));
}

template <std::size_t N>
void copyID(std::array<std::uint8_t, N>& out, base::ByteView in) {
  std::copy_n(in.begin(), std::min(in.size(), N), out.begin());
}

}  // namespace

void PrintTo(const PostJoinRelayAuthorization&, std::ostream* os) {
  *os << "post-Join Relay authorization [redacted]";
}

bool postJoinTicketMatchesPrepared(const PreparedPostJoinTicket& prepared,
                                   const PostJoinRelayTicketBody& ticket) {
  const PostJoinCapabilityProjection& projection = prepared.projection;
  if (projection.Digest.size() != 32 || base::crypto::IsAllZero(projection.Digest) ||
      !validRouteRole(projection.Role))
    return false;
  PostJoinRendezvousProof proof;
  PostJoinRendezvousProofBody body;
  if (cspwire::UnmarshalExact(prepared.proof, proof) ||
      cspwire::UnmarshalExact(proof.Body.view(), body))
    return false;
  auto proofDigest = base::crypto::Sha256(prepared.proof);
  return ticket.RequesterRole == body.RequesterRole && ticket.RouteRole == body.RouteRole &&
         sameBytes(ticket.ProofSHA256, proofDigest) &&
         sameBytes(ticket.CapabilitySHA256, projection.Digest) &&
         sameBytes(ticket.RouteAuthorityID, projection.RouteAuthorityID) &&
         sameBytes(ticket.RouteHandle, projection.RouteHandle) &&
         ticket.IssuedAtMS >= body.IssuedAtMS && ticket.ExpiresAtMS <= body.ExpiresAtMS;
}

bool samePostJoinRelayTicketBody(const PostJoinRelayTicketBody& a,
                                 const PostJoinRelayTicketBody& b) {
  return a.Domain == b.Domain && a.Version == b.Version && a.Audience == b.Audience &&
         sameBytes(a.RegistryKeyID, b.RegistryKeyID) && sameBytes(a.ProofSHA256, b.ProofSHA256) &&
         sameBytes(a.CapabilitySHA256, b.CapabilitySHA256) && a.RequesterRole == b.RequesterRole &&
         a.RouteRole == b.RouteRole && sameBytes(a.RouteAuthorityID, b.RouteAuthorityID) &&
         sameBytes(a.RouteHandle, b.RouteHandle) &&
         sameBytes(a.AgentBindingSHA256, b.AgentBindingSHA256) &&
         sameBytes(a.CompanionBindingSHA256, b.CompanionBindingSHA256) &&
         sameBytes(a.RetryReleaseSHA256, b.RetryReleaseSHA256) &&
         a.ArtifactRootEpoch == b.ArtifactRootEpoch &&
         sameBytes(a.ArtifactRootKeyID, b.ArtifactRootKeyID) &&
         sameBytes(a.ArtifactUpdateSHA256, b.ArtifactUpdateSHA256) &&
         sameBytes(a.ArtifactBuildID, b.ArtifactBuildID) &&
         a.ArtifactChannel == b.ArtifactChannel &&
         a.ServiceManifestRevision == b.ServiceManifestRevision &&
         sameBytes(a.ServiceManifestSHA256, b.ServiceManifestSHA256) &&
         a.RegistryBundleRevision == b.RegistryBundleRevision &&
         sameBytes(a.RegistryBundleSHA256, b.RegistryBundleSHA256) &&
         sameBytes(a.RelayEndpointID, b.RelayEndpointID) &&
         sameBytes(a.RegistryEndpointID, b.RegistryEndpointID) &&
         sameBytes(a.PreparedBindingContextSHA256, b.PreparedBindingContextSHA256) &&
         sameBytes(a.TicketID, b.TicketID) && a.Generation == b.Generation &&
         a.IssuedAtMS == b.IssuedAtMS && a.ExpiresAtMS == b.ExpiresAtMS;
}

base::Result<PostJoinRelayAuthorization> ExecutePostJoinTicket(
    const Client& client, const base::Context& ctx, const PreparedPostJoinTicket& prepared) {
  const auto fail = [] { return base::Fail(ErrPostJoinRelayAuthorization); };
  // 1. The prepared request still carries exactly this payload.
  if (!prepared.request || prepared.outer.empty() || prepared.proof.empty() ||
      !preparedRequestMatches(prepared.request.get(), kOpPostJoinRendezvousTicket, prepared.outer))
    return fail();

  // 2. One execution; an "ok" answer to this very request.
  auto response = client.execute(ctx, *prepared.request);
  if (!response || response->Status != kStatusOK ||
      response->Operation != kOpPostJoinRendezvousTicket)
    return fail();
  ServiceRequest record;
  {
    std::lock_guard lock(prepared.request->stateMu);
    record = prepared.request->request;
  }
  if (response->Validate(record)) return fail();

  // 3 to 5. The ticket, signed by the current bundle's preferred key, for
  // this proof and capability.
  auto decoded = decodePostJoinSuccess(response->Result);
  if (!decoded) return fail();
  auto bundle = client.loadCurrentBundle(client.wallNow());
  if (!bundle) return fail();
  auto key = preferredTrustKey(*bundle);
  if (!key ||
      verifyPostJoinTicketSignature(decoded->Success.SignedTicket, key->KeyID, key->PublicKey))
    return fail();
  if (!postJoinTicketMatchesPrepared(prepared, decoded->Ticket)) return fail();

  // 6 and 7. The request's values, read under its state lock.
  PostJoinRelayAuthorization out;
  {
    const preparedRequest& p = *prepared.request;
    std::lock_guard lock(p.stateMu);
    if (!prepared.use || p.owner != &client || p.request.RequestID.size() != 32 ||
        p.continuousDeadline < 0 || p.continuousHighWater < 0 || p.wallHighWater.IsZero())
      return fail();
    auto material = std::make_shared<postJoinRelayMaterial>();
    material->proof = prepared.proof;
    material->ticket = base::ToBytes(decoded->Success.SignedTicket.view());
    material->body = clonePostJoinRelayTicketBody(decoded->Ticket);
    out.material = std::move(material);
    out.client = &client;
    out.use = prepared.use;
    out.prepared = prepared.request;
    out.requestSHA256 = base::crypto::Sha256(p.encoded);
    out.proofSHA256 = base::crypto::Sha256(prepared.proof);
    copyID(out.requestID, p.request.RequestID.view());
    out.requestExpiresAtMS = p.request.ExpiresAtMS;
    out.continuousDeadline = p.continuousDeadline;
    out.receiptWallHighWater = p.wallHighWater;
    out.receiptContinuousHighWater = p.continuousHighWater;
    out.routeExpiresAtMS = prepared.projection.ExpiresAtMS;
  }
  clearPostJoinRelayTicketBody(&decoded->Ticket);
  return out;
}

}  // namespace cspregistryv2
