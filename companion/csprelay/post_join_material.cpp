#include "companion/csprelay/post_join_material.h"

#include <algorithm>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/csppostjoin/context.h"
#include "companion/csprelay/errors.h"
#include "companion/csprelay/registry_key.h"
#include "companion/cspwire/cbor.h"

namespace csprelay {
namespace {

using Array32 = std::array<std::uint8_t, 32>;

bool Same(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && base::crypto::ConstantTimeEqual(a, b);
}

bool Same32(base::ByteView a, base::ByteView b) { return a.size() == 32 && Same(a, b); }

// The first 32 bytes of `v`; the rest stays zero when it is shorter.
Array32 Copy32(base::ByteView v) {
  Array32 out{};
  std::copy_n(v.begin(), std::min<std::size_t>(v.size(), 32), out.begin());
  return out;
}

void Zero(Array32& a) { base::Wipe(base::MutableByteView(a)); }

bool RouteBound(const csppostjoin::PreparedRouteSet& routes,
                const cspregistryv2::PostJoinRelayTicketBody& b) {
  if (b.RequesterRole != "endpoint") return false;
  if (b.RouteRole == cspregistryv2::kRouteRolePrimaryLogin)
    return !routes.ValidatePrimaryRelayTicketBinding(b.RouteAuthorityID, b.RouteHandle,
                                                     b.CapabilitySHA256, b.AgentBindingSHA256,
                                                     b.CompanionBindingSHA256, b.Generation);
  if (b.RouteRole == cspregistryv2::kRouteRoleStatus2Retry) {
    const Array32 noRelease{};
    return !routes.ValidateRetryRelayTicketBinding(
        b.RouteAuthorityID, b.RouteHandle, b.CapabilitySHA256, b.AgentBindingSHA256,
        b.CompanionBindingSHA256, b.RetryReleaseSHA256, b.Generation, noRelease);
  }
  return false;
}

bool AuthorityBound(const csppostjoin::PreparedRouteSet& routes,
                    const cspregistryv2::PostJoinRelayTicketBody& b) {
  base::Bytes encoded = routes.ArtifactAuthorityBytes();
  auto authority = csppostjoin::DecodeArtifactServiceAuthority(encoded);
  base::Wipe(encoded);
  if (!authority) return false;
  const csppostjoin::ArtifactServiceAuthority& a = *authority;
  return b.ArtifactRootEpoch == a.ArtifactRootEpoch &&
         b.ServiceManifestRevision == a.ServiceManifestRevision &&
         b.RegistryBundleRevision == a.RegistryBundleRevision &&
         Same(b.ArtifactRootKeyID, a.ArtifactRootKeyID) &&
         Same(b.ArtifactUpdateSHA256, a.ArtifactUpdateSHA256) &&
         Same(b.ArtifactBuildID, a.ArtifactBuildID) && b.ArtifactChannel == a.ArtifactChannel &&
         Same(b.ServiceManifestSHA256, a.ServiceManifestSHA256) &&
         Same(b.RegistryBundleSHA256, a.RegistryBundleSHA256) &&
         Same(b.RegistryKeyID, a.PreferredRegistryKeyID);
}

bool EndpointsBound(const cspconnectioninfo::VerifiedTrust& trust,
                    const cspconnectioninfo::FixedServiceEndpoint& relay,
                    const cspregistryv2::PostJoinRelayTicketBody& b) {
  if (relay.Service != cspconnectioninfo::kServiceRelay) return false;
  auto relayID = cspconnectioninfo::EndpointID(relay);
  if (!relayID || !Same32(relay.EndpointID, *relayID) || !Same32(b.RelayEndpointID, *relayID))
    return false;
  auto registryID = cspconnectioninfo::EndpointID(trust.RegistryEndpoint());
  return registryID && Same32(b.RegistryEndpointID, *registryID);
}

}  // namespace

void PostJoinRegistrationMaterial::clear() {
  base::Wipe(proof);
  base::Wipe(ticket);
  Zero(route);
  Zero(registryKey);
  Zero(capability);
  Zero(release);
  requesterRole.clear();
  routeRole.clear();
  proof.clear();
  ticket.clear();
  requester = cspidentity::Binding();
  endpoint = cspconnectioninfo::FixedServiceEndpoint();
  expiresAtMS = 0;
}

base::Result<PostJoinRegistrationMaterial> authorizePostJoinMaterial(
    const cspconnectioninfo::VerifiedTrust& trust, const csppostjoin::PreparedRouteSet& routes,
    base::ByteView proof, base::ByteView ticket, const cspregistryv2::PostJoinRelayTicketBody& body,
    const cspidentity::Binding& requester, base::WallTime now) {
  // Derived values first; every one is needed whatever the outcome.
  PostJoinRegistrationMaterial m;
  m.proof = base::ToBytes(proof);
  m.ticket = base::ToBytes(ticket);
  m.endpoint = trust.RelayEndpoint();
  auto registryKey = preferredRegistryKey(trust.RegistryBundle());
  Array32 requesterDigest{};
  bool encoded = false;
  if (auto bytes = cspwire::Marshal(requester)) {
    requesterDigest = base::crypto::Sha256(*bytes);
    base::Wipe(*bytes);
    encoded = true;
  }
  std::uint64_t nowMS = 0;
  if (auto ms = now.UnixMillis(); ms && *ms > 0) nowMS = static_cast<std::uint64_t>(*ms);

  const bool accepted =
      RouteBound(routes, body) && Same32(body.CompanionBindingSHA256, requesterDigest) &&
      requester.Equal(trust.Companion()) && requester.Kind == "companion" && !body.Validate() &&
      encoded && registryKey && trust.ProductRole() == "qs-companion" &&
      body.Audience == trust.RegistryBundle().Audience && body.RequesterRole == "endpoint" &&
      cspregistryv2::validRouteRole(body.RouteRole) && !proof.empty() &&
      proof.size() <= cspregistryv2::kMaxPostJoinProof && !ticket.empty() &&
      ticket.size() <= cspregistryv2::kMaxPostJoinTicket &&
      EndpointsBound(trust, m.endpoint, body) && AuthorityBound(routes, body) && nowMS != 0 &&
      nowMS <= body.ExpiresAtMS && body.IssuedAtMS <= nowMS + kPostJoinIssueLeadMS;
  Zero(requesterDigest);
  if (!accepted) {
    if (registryKey) Zero(*registryKey);
    m.clear();
    return base::Fail(ErrChannelUnavailable);
  }
  m.requesterRole = body.RequesterRole;
  m.routeRole = body.RouteRole;
  m.route = Copy32(body.RouteHandle);
  m.registryKey = *registryKey;
  Zero(*registryKey);
  m.capability = Copy32(body.CapabilitySHA256);
  m.release = Copy32(body.RetryReleaseSHA256);
  m.requester = requester;
  m.expiresAtMS = body.ExpiresAtMS;
  return m;
}

}  // namespace csprelay
