// TrustFactory: a companion whose connection information names a chosen
// relay, its prepared post-join route set, and the proofs and registry
// tickets of its post-join relay registrations.
#include <algorithm>

#include "base/hash.h"
#include "companion/cspconnectioninfo/produced_connection.h"
#include "companion/csppostjoin/capability.h"
#include "companion/csppostjoin/context.h"
#include "companion/csppostjoin/route_producer.h"
#include "companion/csppostjoin/route_set.h"
#include "testkit/must.h"
#include "testkit/trust_factory.h"

namespace testkit {
namespace cci = cspconnectioninfo;
namespace pj = csppostjoin;

namespace {

base::NullableBytes Fill(std::uint8_t b) { return base::NullableBytes(base::Bytes(32, b)); }

template <typename Record>
base::Bytes DigestOf(const Record& record) {
  return base::ToBytes(base::crypto::Sha256(Must(cspwire::Marshal(record), "encoding")));
}

pj::verifiedCapability SignCapability(const pj::RouteCapabilityBody& body,
                                      const base::crypto::Ed25519KeyPair& key) {
  auto prepared = Must(pj::prepareCapability(body), "capability body");
  auto signature =
      Must(base::crypto::Ed25519Sign(key.privateKey.view(), prepared.signingBytes), "sign");
  return Must(pj::bindCapabilitySignature(&prepared, signature, key.publicKey), "capability");
}

}  // namespace

cci::FixedServiceEndpoint TrustFactory::SecurityNodeRelay(cci::FixedServiceEndpoint endpoint) {
  endpoint.NodeKeySHA256 = base::ByteView(base::crypto::Sha256(PublicKey("security-node")));
  endpoint.EndpointID = base::ByteView(Must(cci::EndpointID(endpoint), "relay endpoint id"));
  return endpoint;
}

TrustFactory::CompanionRelayTrust TrustFactory::CompanionTrustWithRelay(
    cci::FixedServiceEndpoint relayEndpoint, std::uint64_t atMS, base::Duration continuous) {
  return CompanionTrustWithRelayUnder(std::move(relayEndpoint), atMS, continuous, nullptr, {});
}

TrustFactory::CompanionRelayTrust TrustFactory::CompanionTrustWithRelay(
    cci::FixedServiceEndpoint relayEndpoint, std::uint64_t atMS, base::Duration continuous,
    const RelayTrustRegistry& registry) {
  return CompanionTrustWithRelayUnder(std::move(relayEndpoint), atMS, continuous, &registry, {});
}

TrustFactory::CompanionRelayTrust TrustFactory::CompanionTrustWithRelay(
    cci::FixedServiceEndpoint relayEndpoint, std::uint64_t atMS, base::Duration continuous,
    const RelayTrustRegistry* registry, const std::function<void(BootstrapParts&)>& bend) {
  return CompanionTrustWithRelayUnder(std::move(relayEndpoint), atMS, continuous, registry, bend);
}

TrustFactory::CompanionRelayTrust TrustFactory::CompanionTrustWithRelayUnder(
    cci::FixedServiceEndpoint relayEndpoint, std::uint64_t atMS, base::Duration continuous,
    const RelayTrustRegistry* registry, const std::function<void(BootstrapParts&)>& bend) {
  const cci::FixedServiceEndpoint relay = SecurityNodeRelay(std::move(relayEndpoint));
  const std::uint64_t issuedAtMS = atMS - 60000;
  BootstrapParts parts = ManufacturerBootstrap("qs-companion", issuedAtMS);
  parts.Profile.Channel = "test";
  if (registry != nullptr) {
    parts.Bundle = registry->Bundle;
    parts.Manifest.RegistryEndpoints = {registry->Endpoint};
  }
  if (bend) bend(parts);
  if (registry != nullptr) {
    constexpr std::uint64_t kDayMS = 86400000;
    auto root =
        ArtifactRoot(parts.RootKey, "registry.test", issuedAtMS - kDayMS, issuedAtMS + 40 * kDayMS);
    parts.Update = BundleUpdate(root, parts.Bundle, issuedAtMS);
  }
  CompanionRelayTrust out;
  out.Issuer = ManufacturerProducer(parts, atMS, 0,
                                    registry != nullptr ? registry->KeyName : "registry-a", &relay);
  const auto at = base::WallTime::FromUnixMillis(std::int64_t(atMS));
  auto body = Must(cci::BuildProducerBodyAt(out.Issuer.Trust, base::Bytes(32, 0x11),
                                            base::Bytes(32, 0x22), base::Bytes(200, 0x52), at),
                   "connection body");
  auto produced = Must(cci::VerifyProducedEnvelopeAt(SignConnection(out.Issuer.CompanionKey, body),
                                                     at, out.Issuer.Trust, continuous),
                       "produced connection");
  out.Connection = produced.Connection;
  out.Trust = produced.Trust;
  out.AtMS = atMS;
  return out;
}

cspregistryv2::RendezvousRegistrationBody TrustFactory::RendezvousBodyFor(
    const cci::VerifiedTrust& trust, std::string_view role, const cspidentity::Binding& requester,
    const cspregistryv2::IdentityChallenge& challenge, std::uint64_t issuedAtMS) {
  auto body = RendezvousBody(role, requester, trust.Companion(), challenge, issuedAtMS);
  body.ConnectionInfoID = base::NullableBytes(trust.ConnectionInfoID());
  body.RouteHandle = base::NullableBytes(trust.RouteHandle());
  body.ServiceManifestSHA256 = DigestOf(trust.Manifest());
  body.RelayEndpointID = trust.RelayEndpoint().EndpointID;
  body.ExpiresAtMS = std::min(issuedAtMS + 300000, trust.ConnectionExpiresAtMS());
  return body;
}

TrustFactory::PostJoinRoutes TrustFactory::PostJoinRoutesFor(const CompanionRelayTrust& t,
                                                             const cspidentity::Binding& agent,
                                                             std::uint64_t issuedAtMS) {
  auto snapshot = Must(
      t.Connection.IssuanceSnapshotAt(t.Trust, base::WallTime::FromUnixMillis(std::int64_t(t.AtMS)),
                                      base::Duration(base::SystemContinuousClock().Now().Nanos())),
      "issuance snapshot");
  return PostJoinRoutesFor(snapshot, t.Issuer.Companion, t.Issuer.CompanionKey, agent, issuedAtMS);
}

TrustFactory::PostJoinRoutes TrustFactory::PostJoinRoutesFor(const cci::IssuanceSnapshot& s,
                                                             const cspidentity::Binding& companion,
                                                             std::string_view companionKeyName,
                                                             const cspidentity::Binding& agent,
                                                             std::uint64_t issuedAtMS) {
  PostJoinRoutes out;
  out.AgentBindingSHA256 = DigestOf(agent);
  out.CompanionBindingSHA256 = DigestOf(companion);

  pj::ArtifactServiceAuthority a = pj::artifactAuthorityFromSnapshot(s);
  out.ArtifactAuthority = Must(pj::EncodeArtifactServiceAuthority(a), "authority");
  out.Authority = {a.Audience,
                   a.ArtifactRootEpoch,
                   a.ArtifactRootKeyID.mutable_bytes(),
                   a.ArtifactUpdateSHA256.mutable_bytes(),
                   a.ArtifactBuildID.mutable_bytes(),
                   a.ArtifactChannel,
                   a.RegistryBundleRevision,
                   a.RegistryBundleSHA256.mutable_bytes(),
                   a.PreferredRegistryKeyID.mutable_bytes(),
                   a.ServiceManifestRevision,
                   a.ServiceManifestSHA256.mutable_bytes(),
                   a.RegistryEndpointID.mutable_bytes(),
                   a.RelayEndpointID.mutable_bytes()};

  pj::EnrollmentContext e{std::string(pj::kEnrollmentContextDomain),
                          s.ConnectionInfoID,
                          s.EnvelopeSHA256,
                          Fill(0x03),
                          Fill(0x04),
                          Fill(0x05),
                          out.AgentBindingSHA256,
                          out.CompanionBindingSHA256,
                          Fill(0x08),
                          Fill(0x09)};
  out.EnrollmentContext = Must(pj::EncodeEnrollmentContext(e), "enrollment context");

  pj::PreparedBindingContext b;
  b.Domain = std::string(pj::kPreparedBindingContextDomain);
  b.BindingDomain = std::string(pj::kOpaqueBindingDomain);
  b.OpaqueProfile = std::string(pj::kOpaqueProfile);
  b.OpaqueSuite = std::string(pj::kOpaqueSuite);
  b.EnrollmentID = e.EnrollmentID;
  b.OfferID = Fill(0x11);
  b.Realm = companion.Realm.text();
  b.AgentPublicID = agent.PublicID.value();
  b.CompanionPublicID = companion.PublicID.value();
  b.AgentDisplayName = agent.DisplayName;
  b.CompanionDisplayName = companion.DisplayName;
  b.AgentFingerprint = agent.Fingerprint;
  b.CompanionFingerprint = companion.Fingerprint;
  b.CredentialGeneration = 1;
  b.CredentialIdentifier = Fill(0x14);
  b.ClientIdentity = base::NullableBytes(base::Bytes(40, 0x15));
  b.ServerIdentity = base::NullableBytes(base::Bytes(40, 0x16));
  b.OpaqueContext = base::NullableBytes(base::Bytes(48, 0x17));
  b.EnrollmentTranscript = e.JoinTranscriptSHA256;
  b.EnrollmentBootGeneration = base::NullableBytes(base::Bytes(16, 0x18));
  b.ConsentRecordSHA256 = e.ConsentRecordSHA256;
  b.EffectiveGrantSHA256 = e.EffectiveGrantSHA256;
  b.LoginHandle = Fill(0x19);
  b.ServerSetupGeneration = 1;
  b.ServerSetupID = Fill(0x1A);
  out.PreparedBinding = Must(pj::EncodePreparedBindingContext(b), "prepared binding");

  auto body = [&](bool primary) {
    pj::RouteCapabilityBody c;
    c.Domain = std::string(pj::kCapabilityDomain);
    c.Version = 1;
    c.Audience = a.Audience;
    c.RouteAuthorityID = Fill(primary ? 0x41 : 0x43);
    c.RouteHandle = Fill(primary ? 0x42 : 0x44);
    c.Role = std::string(primary ? cspregistryv2::kRouteRolePrimaryLogin
                                 : cspregistryv2::kRouteRoleStatus2Retry);
    c.Generation = 1;
    c.ParentConnectionInfoID = e.ParentConnectionInfoID;
    c.ParentEnvelopeSHA256 = e.ParentEnvelopeSHA256;
    c.JoinTranscriptSHA256 = e.JoinTranscriptSHA256;
    c.EnrollmentID = e.EnrollmentID;
    c.AttachmentID = e.AttachmentID;
    c.AgentBindingSHA256 = e.AgentBindingSHA256;
    c.CompanionBindingSHA256 = e.CompanionBindingSHA256;
    c.EnrollmentContextSHA256 = base::ByteView(Must(pj::EnrollmentContextDigest(e), "digest"));
    c.EffectiveGrantSHA256 = e.EffectiveGrantSHA256;
    c.RegistryBundleRevision = a.RegistryBundleRevision;
    c.RegistryBundleSHA256 = a.RegistryBundleSHA256;
    c.ServiceManifestRevision = a.ServiceManifestRevision;
    c.ServiceManifestSHA256 = a.ServiceManifestSHA256;
    c.RelayEndpointID = a.RelayEndpointID;
    c.RegistryEndpointID = a.RegistryEndpointID;
    c.ArtifactRootEpoch = a.ArtifactRootEpoch;
    c.ArtifactRootKeyID = a.ArtifactRootKeyID;
    c.ArtifactUpdateSHA256 = a.ArtifactUpdateSHA256;
    c.PreferredRegistryKeyID = a.PreferredRegistryKeyID;
    c.ArtifactBuildID = a.ArtifactBuildID;
    c.ArtifactChannel = a.ArtifactChannel;
    c.PreparedBindingContextSHA256 =
        base::ByteView(Must(pj::PreparedBindingContextDigest(b), "digest"));
    c.IssuedAtMS = issuedAtMS;
    c.ExpiresAtMS = std::min(issuedAtMS + pj::kMaxCapabilityLifetimeMS, s.ExpiresAtMS);
    return c;
  };
  const auto& key = Key(companionKeyName);
  const pj::RouteCapabilityBody primaryBody = body(true), retryBody = body(false);
  const pj::verifiedCapability primary = SignCapability(primaryBody, key);
  const pj::verifiedCapability retry = SignCapability(retryBody, key);
  out.RouteSet = base::ToBytes(Must(pj::encodeRouteSet(primary, retry), "route set").encoded());
  auto route = [](const pj::RouteCapabilityBody& c, const pj::verifiedCapability& v) {
    return PostJoinRoute{c.Role,
                         base::ToBytes(v.encoded()),
                         base::ToBytes(v.digest()),
                         base::ToBytes(c.RouteAuthorityID.view()),
                         base::ToBytes(c.RouteHandle.view()),
                         c.IssuedAtMS,
                         c.ExpiresAtMS};
  };
  out.Primary = route(primaryBody, primary);
  out.Retry = route(retryBody, retry);
  return out;
}

base::Bytes TrustFactory::PostJoinEndpointProof(const CompanionRelayTrust& t,
                                                const PostJoinRoutes& routes, std::string_view role,
                                                const cspidentity::Binding& agent,
                                                std::uint64_t issuedAtMS) {
  const std::string audience = t.Trust.RegistryBundle().Audience;
  auto body = PostJoinProofBody(
      audience, "endpoint", role, routes.Route(role).Capability, t.Issuer.Companion, agent,
      RegistryChallenge(audience, t.Issuer.Companion, "post_join_endpoint", issuedAtMS + 30000), {},
      issuedAtMS);
  return SignPostJoinProof(t.Issuer.CompanionKey, body);
}

cspregistryv2::PostJoinRelayTicketBody TrustFactory::PostJoinEndpointTicket(
    std::string_view registryKeyName, base::ByteView proof, const CompanionRelayTrust& t,
    const PostJoinRoutes& routes, std::string_view role, std::uint64_t issuedAtMS) {
  const PostJoinRoute& r = routes.Route(role);
  const cspregistryv2::PostJoinArtifactAuthority& a = routes.Authority;
  cspregistryv2::PostJoinRelayTicketBody b;
  b.Domain = std::string(cspregistryv2::kPostJoinTicketDomain);
  b.Version = cspregistryv2::kPostJoinVersion;
  b.Audience = t.Trust.RegistryBundle().Audience;
  b.RegistryKeyID = RegistryKeyID(registryKeyName, b.Audience);
  b.ProofSHA256 = base::ByteView(base::crypto::Sha256(proof));
  b.CapabilitySHA256 = r.CapabilitySHA256;
  b.RequesterRole = "endpoint";
  b.RouteRole = std::string(role);
  b.RouteAuthorityID = r.RouteAuthorityID;
  b.RouteHandle = r.RouteHandle;
  b.AgentBindingSHA256 = routes.AgentBindingSHA256;
  b.CompanionBindingSHA256 = routes.CompanionBindingSHA256;
  b.ArtifactRootEpoch = a.ArtifactRootEpoch;
  b.ArtifactRootKeyID = a.ArtifactRootKeyID;
  b.ArtifactUpdateSHA256 = a.ArtifactUpdateSHA256;
  b.ArtifactBuildID = a.ArtifactBuildID;
  b.ArtifactChannel = a.ArtifactChannel;
  b.ServiceManifestRevision = a.ServiceManifestRevision;
  b.ServiceManifestSHA256 = a.ServiceManifestSHA256;
  b.RegistryBundleRevision = a.RegistryBundleRevision;
  b.RegistryBundleSHA256 = a.RegistryBundleSHA256;
  b.RelayEndpointID = a.RelayEndpointID;
  b.RegistryEndpointID = a.RegistryEndpointID;
  b.PreparedBindingContextSHA256 = Fill(0x6C);
  b.TicketID = Fill(0x6D);
  b.Generation = 1;
  b.IssuedAtMS = issuedAtMS;
  b.ExpiresAtMS = issuedAtMS + cspregistryv2::kMaxPostJoinLifetimeMS;
  return b;
}

}  // namespace testkit
