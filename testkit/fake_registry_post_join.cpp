// The fake registry's "post_join_rendezvous_ticket": what the registry checks
// of a post-join request before it issues a relay ticket, and the ticket it
// issues.
#include <algorithm>

#include "base/hash.h"
#include "base/random.h"
#include "companion/csppostjoin/registry_verification.h"
#include "testkit/fake_registry.h"

namespace testkit {
namespace {

namespace rv2 = cspregistryv2;

base::NullableBytes Copy(base::ByteView bytes) { return base::NullableBytes(bytes); }

template <typename T>
bool Decode(base::ByteView bytes, T& out) {
  return !cspwire::UnmarshalExact(bytes, out);
}

}  // namespace

RegistryAnswer FakeRegistry::PostJoinTicket(const RegistryCall& call,
                                            const PostJoinTicketEdit& edit) {
  const base::ByteView payload = call.request.Payload.view();
  auto requester = rv2::verifyPostJoinRequesterSignature(payload, call.request.Audience);
  if (!requester) return RegistryAnswer::Unavailable();
  rv2::PostJoinRendezvousRequest request;
  rv2::PostJoinRendezvousProof proof;
  rv2::PostJoinRendezvousProofBody body;
  if (!Decode(payload, request) || !Decode(request.Proof.view(), proof) ||
      !Decode(proof.Body.view(), body))
    return RegistryAnswer::Unavailable();

  // The capability is the companion's: the endpoint asks for itself, the
  // controller names the companion as its target.
  cspidentity::Binding companion = *requester;
  if (body.RequesterRole == rv2::kRoleController) {
    auto target = rv2::decodeBindingExact(body.TargetBinding.view());
    if (!target) return RegistryAnswer::Unavailable();
    companion = *target;
  }
  auto capability =
      csppostjoin::VerifyRegistryCapability(body.Capability.view(), companion.IdentityKey);
  if (!capability) return RegistryAnswer::Unavailable();
  auto projection = capability->Projection();
  if (!projection || projection->Body.Role != body.RouteRole) return RegistryAnswer::Unavailable();
  if (rv2::postJoinReleaseRequired(body.RequesterRole, body.RouteRole) &&
      !csppostjoin::VerifyRegistryRetryRelease(body.RetryRelease.view(), *capability,
                                               companion.IdentityKey, call.nowMS))
    return RegistryAnswer::Unavailable();

  const std::uint64_t issued = std::max(call.issuedAtMS, body.IssuedAtMS);
  const std::uint64_t expires = std::min(issued + rv2::kMaxPostJoinLifetimeMS, body.ExpiresAtMS);
  if (expires <= issued) return RegistryAnswer::Unavailable();

  const csppostjoin::RouteCapabilityBody& route = projection->Body;
  const csppostjoin::ArtifactServiceAuthority& authority = projection->Authority;
  auto& trust = trust_;  // signing only reads keys made in the constructor
  rv2::PostJoinRelayTicketBody ticket =
      trust.PostJoinTicket(kPreferredKeyName, request.Proof.view(), body, issued);
  ticket.RouteAuthorityID = route.RouteAuthorityID;
  ticket.RouteHandle = route.RouteHandle;
  ticket.AgentBindingSHA256 = route.AgentBindingSHA256;
  ticket.CompanionBindingSHA256 = route.CompanionBindingSHA256;
  ticket.ArtifactRootEpoch = authority.ArtifactRootEpoch;
  ticket.ArtifactRootKeyID = Copy(authority.ArtifactRootKeyID.view());
  ticket.ArtifactUpdateSHA256 = Copy(authority.ArtifactUpdateSHA256.view());
  ticket.ArtifactBuildID = Copy(authority.ArtifactBuildID.view());
  ticket.ArtifactChannel = authority.ArtifactChannel;
  ticket.ServiceManifestRevision = authority.ServiceManifestRevision;
  ticket.ServiceManifestSHA256 = Copy(authority.ServiceManifestSHA256.view());
  ticket.RegistryBundleRevision = authority.RegistryBundleRevision;
  ticket.RegistryBundleSHA256 = Copy(authority.RegistryBundleSHA256.view());
  ticket.RelayEndpointID = Copy(authority.RelayEndpointID.view());
  ticket.RegistryEndpointID = Copy(authority.RegistryEndpointID.view());
  ticket.PreparedBindingContextSHA256 = route.PreparedBindingContextSHA256;
  ticket.TicketID = Copy(base::SystemRandom().Draw(32));
  ticket.Generation = route.Generation;
  ticket.ExpiresAtMS = expires;

  std::string signer(kPreferredKeyName);
  if (edit) edit(ticket, signer);
  return {trust.PostJoinSuccess(trust.SignPostJoinTicket(signer, ticket))};
}

}  // namespace testkit
