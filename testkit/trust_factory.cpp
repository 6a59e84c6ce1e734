#include "testkit/trust_factory.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspwire/envelope.h"
#include "companion/cspwire/fields.h"
#include "testkit/must.h"

namespace testkit {
namespace {

constexpr std::string_view kSeedLabel{"testkit trust factory key\0", 26};

base::NullableBytes Filled(std::uint8_t value) {
  return base::NullableBytes(base::Bytes(32, value));
}

base::NullableBytes Digest(base::ByteView data) {
  auto d = base::crypto::Sha256(data);
  return base::NullableBytes(base::ByteView(d));
}

}  // namespace

base::Bytes TrustFactory::SeedFor(std::string_view name) {
  auto seed = base::crypto::Sha256({base::AsBytes(kSeedLabel), base::AsBytes(name)});
  return base::Bytes(seed.begin(), seed.end());
}

const base::crypto::Ed25519KeyPair& TrustFactory::Key(std::string_view name) {
  auto it = keys_.find(name);
  if (it == keys_.end())
    it =
        keys_.emplace(std::string(name), TESTKIT_MUST(base::crypto::Ed25519FromSeed(SeedFor(name))))
            .first;
  return it->second;
}

base::Bytes TrustFactory::Sign(std::string_view keyName, std::string_view label,
                               base::ByteView message) {
  auto signature = TESTKIT_MUST(base::crypto::Ed25519Sign(
      Key(keyName).privateKey.view(), cspwire::signedBytes(base::AsBytes(label), message)));
  return base::Bytes(signature.begin(), signature.end());
}

base::Bytes TrustFactory::SignEnvelope(std::string_view keyName, std::string_view label,
                                       base::ByteView body) {
  return TESTKIT_MUST(cspwire::Marshal(cspwire::Envelope{body, Sign(keyName, label, body)}));
}

cspconnectioninfo::FixedServiceEndpoint TrustFactory::RegistryEndpoint(std::string_view host) {
  namespace cci = cspconnectioninfo;
  cci::FixedServiceEndpoint e;
  e.Domain = std::string(cci::kEndpointDomain);
  e.Service = std::string(cci::kServiceRegistry);
  e.HostKind = std::string(cci::kHostDNS);
  e.Host = std::string(host);
  e.Port = 443;
  e.NetworkPolicy = std::string(cci::kPolicyPublic);
  e.AllowedTargets = {{"ipv4", base::NullableBytes(base::Bytes(4, 0)), 0},
                      {"ipv6", base::NullableBytes(base::Bytes(16, 0)), 0}};
  e.Carrier = std::string(cci::kCarrierHTTPS);
  e.TLS = cci::EndpointTLSProfile{std::string(cci::kTLSProfileDomain), "system", std::string(host),
                                  std::vector<base::NullableBytes>{}, base::NullableBytes::Empty()};
  e.EndpointID = base::ByteView(TESTKIT_MUST(cci::EndpointID(e)));
  return e;
}

cspconnectioninfo::ServiceRoutingManifestBody TrustFactory::RoutingManifest(
    const cspconnectioninfo::ArtifactRootEntry& root, std::string_view realm,
    std::uint64_t revision, std::uint64_t issuedAtMS,
    std::vector<cspconnectioninfo::FixedServiceEndpoint> endpoints, std::uint64_t lifetimeMS) {
  cspconnectioninfo::ServiceRoutingManifestBody m;
  m.Domain = std::string(cspconnectioninfo::kManifestDomain);
  m.Version = 1;
  m.Audience = root.Audience;
  m.Realm = std::string(realm);
  m.RootEpoch = root.RootEpoch;
  m.RootKeyID = root.RootKeyID;
  m.ManifestRevision = revision;
  m.IssuedAtMS = issuedAtMS;
  m.NotBeforeMS = issuedAtMS;
  m.ExpiresAtMS = issuedAtMS + lifetimeMS;
  if (endpoints.empty()) endpoints.push_back(RegistryEndpoint("registry.example"));
  m.RegistryEndpoints = std::move(endpoints);
  return m;
}

cspconnectioninfo::RegistryBundleUpdateBody TrustFactory::BundleUpdate(
    const cspconnectioninfo::ArtifactRootEntry& root,
    const cspidentity::RegistryTrustBundle& bundle, std::uint64_t issuedAtMS,
    std::uint64_t lifetimeMS) {
  cspconnectioninfo::RegistryBundleUpdateBody u;
  u.Domain = std::string(cspconnectioninfo::kBundleUpdateDomain);
  u.Version = 1;
  u.Audience = root.Audience;
  u.RootEpoch = root.RootEpoch;
  u.RootKeyID = root.RootKeyID;
  u.Bundle = TESTKIT_MUST(cspwire::Marshal(bundle));
  u.BundleSHA256 = base::ByteView(base::crypto::Sha256(u.Bundle));
  u.IssuedAtMS = issuedAtMS;
  u.NotBeforeMS = issuedAtMS;
  u.ExpiresAtMS = issuedAtMS + lifetimeMS;
  return u;
}

cspconnectioninfo::ServiceRoutingManifestEnvelope TrustFactory::SignManifest(
    std::string_view rootKeyName, const cspconnectioninfo::ServiceRoutingManifestBody& body) {
  cspconnectioninfo::ServiceRoutingManifestEnvelope e;
  e.Body = TESTKIT_MUST(cspwire::Marshal(body));
  e.Signature = Sign(rootKeyName, cspconnectioninfo::kManifestSignatureLabel, e.Body);
  return e;
}

cspconnectioninfo::RegistryBundleUpdateEnvelope TrustFactory::SignBundleUpdate(
    std::string_view rootKeyName, const cspconnectioninfo::RegistryBundleUpdateBody& body) {
  cspconnectioninfo::RegistryBundleUpdateEnvelope e;
  e.Body = TESTKIT_MUST(cspwire::Marshal(body));
  e.Signature = Sign(rootKeyName, cspconnectioninfo::kBundleUpdateSignatureLabel, e.Body);
  return e;
}

cspidentity::RegistryTrustKey TrustFactory::RegistryKey(std::string_view keyName,
                                                        std::string_view audience,
                                                        std::uint64_t notBeforeMS,
                                                        std::uint64_t notAfterMS) {
  cspidentity::RegistryTrustKey key;
  key.Domain = std::string(cspidentity::kRegistryTrustKeyDomain);
  key.Audience = std::string(audience);
  key.PublicKey = PublicKey(keyName);
  key.KeyID =
      base::ByteView(TESTKIT_MUST(cspidentity::RegistrySigningKeyID(audience, key.PublicKey)));
  key.NotBeforeMS = notBeforeMS;
  key.NotAfterMS = notAfterMS;
  return key;
}

cspidentity::RegistryTrustBundle TrustFactory::RegistryBundle(
    std::string_view audience, std::uint64_t revision,
    std::vector<cspidentity::RegistryTrustKey> keys, std::size_t preferred) {
  cspidentity::RegistryTrustBundle bundle;
  bundle.Domain = std::string(cspidentity::kRegistryTrustBundleDomain);
  bundle.Audience = std::string(audience);
  bundle.Revision = revision;
  if (preferred < keys.size()) bundle.PreferredKeyID = keys[preferred].KeyID;
  bundle.Keys = std::move(keys);
  return bundle;
}

cspidentity::RegistryMobileRelayTicketBody TrustFactory::MobileRelayTicket(
    std::string_view audience, base::ByteView registryKeyID, std::uint64_t issuedAtMS) {
  cspidentity::RegistryMobileRelayTicketBody t;
  t.Domain = std::string(cspidentity::kMobileRelayTicketDomain);
  t.Version = cspidentity::kMobileRelayTicketVersion;
  t.RegistryAudience = std::string(audience);
  t.RegistryKeyID = registryKeyID;
  t.RegistrationProofHash = Filled(0x05);
  t.Role = "endpoint";
  t.ProposalSHA256 = Filled(0x07);
  t.RouteID = Filled(0x08);
  t.ServiceManifestSHA256 = Filled(0x09);
  t.RelayEndpointID = Filled(0x0A);
  t.TargetBindingSHA256 = Filled(0x0B);
  t.RequesterBindingSHA256 = Filled(0x0C);
  t.TargetMobileReleaseSHA256 = Filled(0x0D);
  t.TicketID = Filled(0x0E);
  t.IssuedAtMS = issuedAtMS;
  t.ExpiresAtMS = issuedAtMS + cspidentity::kMaxMobileRelayTicketLifetimeMS;
  return t;
}

cspidentity::SecurityNodeStatementBody TrustFactory::NodeStatement(std::string_view audience,
                                                                   base::ByteView registryKeyID,
                                                                   std::uint64_t issuedAtMS,
                                                                   base::ByteView endpointCBOR) {
  cspidentity::SecurityNodeStatementBody s;
  s.Domain = std::string(cspidentity::kSecurityNodeStatementDomain);
  s.Version = cspidentity::kSecurityNodeStatementVersion;
  s.Audience = std::string(audience);
  s.Channel = "production";
  s.Realm = cspidentity::Realm("test.realm");
  s.ServiceManifestSHA256 = Filled(0x06);
  s.RegistryKeyID = registryKeyID;
  s.NodeID = "node-1.eu_west";
  s.NodeKeySHA256 = Digest(PublicKey("security-node"));
  s.NodeRevision = 1;
  if (endpointCBOR.empty()) {
    std::map<std::uint64_t, std::string> endpoint{{1, "endpoint"}, {2, "relay.test"}};
    s.EndpointCBOR = TESTKIT_MUST(cspwire::Marshal(endpoint));
  } else {
    s.EndpointCBOR = endpointCBOR;
  }
  s.IssuedAtMS = issuedAtMS;
  s.NotBeforeMS = issuedAtMS;
  s.ExpiresAtMS = issuedAtMS + cspidentity::kMaxSecurityNodeStatementLifetimeMS;
  return s;
}

base::Bytes TrustFactory::RelayProductAcknowledgement(std::string_view keyName,
                                                      base::ByteView bindingDigest) {
  return Sign(keyName, cspidentity::kRelayProductAcknowledgementLabel, bindingDigest);
}

cspidentity::Binding TrustFactory::Identity(std::string_view keyName, std::string_view kind,
                                            std::string_view realm, std::uint32_t publicID,
                                            std::string_view displayName, std::uint64_t generation,
                                            std::uint64_t registeredAtMS) {
  return TESTKIT_MUST(cspidentity::NewBinding(
      cspidentity::Realm(std::string(realm)), kind, cspidentity::PublicID(publicID), displayName,
      generation, PublicKey(keyName),
      base::WallTime::FromUnixMillis(std::int64_t(registeredAtMS))));
}

cspwire::JoinIntentBody TrustFactory::JoinIntent(const cspidentity::Binding& agent,
                                                 const cspidentity::Binding& companion,
                                                 std::uint64_t issuedAtMS) {
  cspwire::JoinIntentBody intent;
  intent.Version = 1;
  intent.Profile = std::string(cspwire::kJoinProfile);
  intent.Suite = std::string(cspwire::kJoinSuite);
  intent.Realm = agent.Realm.text();
  intent.IntentID = Filled(0x21);
  intent.IssuedAtMS = issuedAtMS;
  intent.ExpiresAtMS = issuedAtMS + cspwire::kMaxProtocolLifetimeMS;
  intent.CompanionPublicID = companion.PublicID.Wire();
  intent.AgentPublicID = agent.PublicID.Wire();
  intent.AgentDisplayName = agent.DisplayName;
  intent.Role = std::string(cspwire::kJoinControllerRole);
  intent.AgentPublicKey = agent.IdentityKey;
  intent.AgentFingerprint = agent.Fingerprint;
  intent.AgentNonce = Filled(0x22);
  intent.RequestedGrantDigest = Filled(0x23);
  intent.AgentGeneration = agent.Generation;
  intent.AgentRegisteredAtMS = agent.RegisteredAtMS;
  intent.Mode = std::string(cspwire::kJoinModeEnroll);
  return intent;
}

base::Bytes TrustFactory::JoinIntentEnvelope(std::string_view agentKeyName,
                                             const cspwire::JoinIntentBody& intent) {
  return SignBody(agentKeyName, cspwire::kJoinIntentSigningLabel, intent);
}

cspidentity::JoinBindingLookupResponse TrustFactory::JoinLookupAnswer(
    base::ByteView signedRequest, std::uint64_t subjectGeneration, std::uint64_t issuedAtMS) {
  cspwire::Envelope envelope;
  cspidentity::JoinBindingLookupRequest request;
  (void)cspwire::UnmarshalExact(signedRequest, envelope);
  (void)cspwire::UnmarshalExact(envelope.Body, request);
  cspidentity::JoinBindingLookupResponse a;
  a.Version = 1;
  a.Profile = std::string(cspidentity::kJoinLookupProfile);
  a.Purpose = request.Purpose;
  a.RegistryAudience = request.RegistryAudience;
  a.RegistryKeyID = request.RegistryKeyID;
  a.RequestHash = Digest(signedRequest);
  a.RequesterNonce = request.Nonce;
  a.SubjectHash = Digest(request.SubjectBinding);
  a.Status = 1;
  base::Bytes generation(8);
  for (int i = 0; i < 8; ++i) generation[i] = std::uint8_t(subjectGeneration >> (56 - 8 * i));
  a.SubjectGeneration = std::move(generation);
  a.IssuedAtMS = issuedAtMS;
  a.ExpiresAtMS = std::min(issuedAtMS + cspidentity::kMaxJoinLookupLifetimeMS, request.ExpiresAtMS);
  return a;
}

base::Bytes TrustFactory::SignJoinLookupAnswer(
    std::string_view registryKeyName, const cspidentity::JoinBindingLookupResponse& answer) {
  return SignBody(registryKeyName, cspidentity::kJoinLookupResponseLabel, answer);
}

cspproductrelease::Body TrustFactory::ReleaseBody(
    std::string_view keyName, std::string_view product, std::uint64_t release,
    std::vector<cspproductrelease::Requirement> requirements) {
  cspproductrelease::Body body;
  body.Domain = std::string(cspproductrelease::kReleaseDomain);
  body.Version = 1;
  body.Product = std::string(product);
  body.Release = release;
  body.ArtifactManifestSHA256 = Digest(base::AsBytes(product));
  body.RequiresMinimum = std::move(requirements);
  body.SigningKeyID =
      base::ByteView(TESTKIT_MUST(cspproductrelease::SigningKeyID(PublicKey(keyName))));
  return body;
}

base::Bytes TrustFactory::SignRelease(std::string_view keyName,
                                      const cspproductrelease::Body& body) {
  return SignBody(keyName, cspproductrelease::kReleaseSigningLabel, body);
}

cspidentity::AccountAuthorityEntry TrustFactory::AccountAuthority(
    std::string_view keyName, std::string_view issuer, std::uint64_t notBeforeMS,
    std::uint64_t notAfterMS, std::vector<std::string> roles, std::vector<std::string> purposes,
    std::uint64_t keyEpoch) {
  cspidentity::AccountAuthorityEntry e;
  e.Domain = std::string(cspidentity::kAccountAuthorityDomain);
  e.Issuer = std::string(issuer);
  e.KeyEpoch = keyEpoch;
  e.PublicKey = PublicKey(keyName);
  if (auto id = cspidentity::AccountAuthorityKeyID(issuer, keyEpoch, e.PublicKey))
    e.KeyID = base::ByteView(*id);
  e.NotBeforeMS = notBeforeMS;
  e.NotAfterMS = notAfterMS;
  e.ProductRoles = std::move(roles);
  e.Purposes = std::move(purposes);
  return e;
}

std::string TrustFactory::AccountHeader(const cspidentity::AccountAuthorityEntry& entry,
                                        std::string_view typ) {
  return R"({"alg":"EdDSA","kid":")" + base::EncodeBase64url(entry.KeyID) + R"(","typ":")" +
         std::string(typ) + R"("})";
}

std::string TrustFactory::AccountJWS(std::string_view keyName, std::string_view headerJSON,
                                     std::string_view payloadJSON) {
  std::string input = base::EncodeBase64url(base::AsBytes(headerJSON)) + "." +
                      base::EncodeBase64url(base::AsBytes(payloadJSON));
  return input + "." + base::EncodeBase64url(Sign(keyName, "", base::AsBytes(input)));
}

cspconnectioninfo::ArtifactRootEntry TrustFactory::ArtifactRoot(std::string_view keyName,
                                                                std::string_view audience,
                                                                std::uint64_t notBeforeMS,
                                                                std::uint64_t notAfterMS,
                                                                std::uint64_t epoch) {
  cspconnectioninfo::ArtifactRootEntry root;
  root.Domain = std::string(cspconnectioninfo::kArtifactRootDomain);
  root.Audience = std::string(audience);
  root.RootEpoch = epoch;
  root.PublicKey = PublicKey(keyName);
  if (auto id = cspconnectioninfo::ArtifactRootKeyID(audience, epoch, root.PublicKey))
    root.RootKeyID = base::ByteView(*id);
  root.NotBeforeMS = notBeforeMS;
  root.NotAfterMS = notAfterMS;
  return root;
}

cspconnectioninfo::ArtifactTrustProfile TrustFactory::ArtifactProfile(
    std::string_view role, std::vector<cspconnectioninfo::ArtifactRootEntry> roots,
    std::vector<cspidentity::AccountAuthorityEntry> authorities) {
  cspconnectioninfo::ArtifactTrustProfile p;
  p.Domain = std::string(cspconnectioninfo::kArtifactProfileDomain);
  p.Version = 1;
  p.ProductRole = std::string(role);
  p.ArtifactBuildID = base::NullableBytes(base::Bytes(32, 0xB1));
  p.Channel = "production";
  p.Roots = std::move(roots);
  p.AccountAuthorities = std::move(authorities);
  return p;
}

// ---- Registry service wire, relay registration and post-join records ----

base::Bytes TrustFactory::RegistryKeyID(std::string_view keyName, std::string_view audience) {
  auto id = TESTKIT_MUST(cspidentity::RegistrySigningKeyID(audience, PublicKey(keyName)));
  return base::Bytes(id.begin(), id.end());
}

cspregistryv2::ServiceRequest TrustFactory::RegistryRequest(std::string_view operation,
                                                            std::string_view audience,
                                                            base::ByteView payload,
                                                            std::uint64_t issuedAtMS) {
  cspregistryv2::ServiceRequest r;
  r.Domain = std::string(cspregistryv2::kRequestDomain);
  r.Version = cspregistryv2::kWireVersion;
  r.Operation = std::string(operation);
  r.Audience = std::string(audience);
  r.RequestID = Filled(0x52);
  r.Payload = payload;
  r.IssuedAtMS = issuedAtMS;
  r.ExpiresAtMS = issuedAtMS + cspregistryv2::kMaxRequestLifetimeMS;
  return r;
}

cspregistryv2::ServiceResponseBody TrustFactory::RegistryAnswer(
    std::string_view registryKeyName, const cspregistryv2::ServiceRequest& request,
    base::ByteView result) {
  cspregistryv2::ServiceResponseBody b;
  b.Domain = std::string(cspregistryv2::kResponseDomain);
  b.Version = cspregistryv2::kWireVersion;
  b.Operation = request.Operation;
  b.Status =
      std::string(result.empty() ? cspregistryv2::kStatusUnavailable : cspregistryv2::kStatusOK);
  b.Audience = request.Audience;
  b.RegistryKeyID = RegistryKeyID(registryKeyName, request.Audience);
  b.RequestSHA256 = Digest(TESTKIT_MUST(cspwire::Marshal(request)));
  b.IssuedAtMS = request.IssuedAtMS;
  b.ExpiresAtMS = request.ExpiresAtMS;
  b.Result = result;
  return b;
}

TrustFactory::SignedRegistryAnswer TrustFactory::SignRegistryAnswer(
    std::string_view registryKeyName, const cspregistryv2::ServiceResponseBody& body) {
  auto bytes = TESTKIT_MUST(cspwire::Marshal(body));
  auto signature = Sign(registryKeyName, cspregistryv2::kResponseSigningLabel, bytes);
  return {std::move(bytes), std::move(signature)};
}

cspregistryv2::IdentityChallenge TrustFactory::RegistryChallenge(std::string_view audience,
                                                                 const cspidentity::Binding& who,
                                                                 std::string_view action,
                                                                 std::uint64_t expiresAtMS) {
  cspregistryv2::IdentityChallenge c;
  c.Domain = std::string(cspregistryv2::kChallengeDomain);
  c.Audience = std::string(audience);
  c.Realm = who.Realm;
  c.Action = std::string(action);
  c.PublicID = who.PublicID;
  c.Nonce = Filled(0x4E);
  c.ExpiresAtMS = expiresAtMS;
  return c;
}

cspregistryv2::SignedClaim TrustFactory::SignClaimAs(
    std::string_view keyName, const cspregistryv2::IdentityChallenge& challenge,
    const cspidentity::Binding& binding, std::uint32_t previousID) {
  auto body =
      TESTKIT_MUST(cspwire::Marshal(cspregistryv2::unsignedClaim{challenge, binding, previousID}));
  return {challenge, binding, previousID, Sign(keyName, cspregistryv2::kClaimSigningLabel, body)};
}

cspregistryv2::SignedLookup TrustFactory::SignLookupAs(
    std::string_view keyName, const cspregistryv2::IdentityChallenge& challenge,
    const cspidentity::Binding& requester, const cspidentity::Binding& target) {
  auto body =
      TESTKIT_MUST(cspwire::Marshal(cspregistryv2::unsignedLookup{challenge, requester, target}));
  return {challenge, requester, target, Sign(keyName, cspregistryv2::kLookupSigningLabel, body)};
}

cspregistryv2::RendezvousRegistrationBody TrustFactory::RendezvousBody(
    std::string_view role, const cspidentity::Binding& requester,
    const cspidentity::Binding& companion, const cspregistryv2::IdentityChallenge& challenge,
    std::uint64_t issuedAtMS) {
  cspregistryv2::RendezvousRegistrationBody b;
  b.Domain = std::string(cspregistryv2::kRendezvousProofDomain);
  b.Version = cspregistryv2::kRendezvousVersion;
  b.Role = std::string(role);
  b.ConnectionInfoID = Filled(0x41);
  b.RouteHandle = Filled(0x42);
  b.ServiceManifestSHA256 = Filled(0x43);
  b.RelayEndpointID = Filled(0x44);
  b.RequesterBinding = TESTKIT_MUST(cspwire::Marshal(requester));
  b.CompanionBinding = TESTKIT_MUST(cspwire::Marshal(companion));
  b.CompanionBindingSHA256 = Digest(b.CompanionBinding);
  b.Challenge = challenge;
  b.IssuedAtMS = issuedAtMS;
  b.ExpiresAtMS = issuedAtMS + 300000;
  return b;
}

base::Bytes TrustFactory::SignRendezvousProofAs(
    std::string_view keyName, const cspregistryv2::RendezvousRegistrationBody& body) {
  return SignEnvelope(keyName, cspregistryv2::kRendezvousProofSigningLabel,
                      TESTKIT_MUST(cspwire::Marshal(body)));
}

cspregistryv2::RelayRegistrationTicketBody TrustFactory::RelayTicketFor(
    std::string_view registryKeyName, std::string_view audience, base::ByteView proof,
    const cspregistryv2::RendezvousRegistrationBody& body, std::uint64_t issuedAtMS) {
  cspregistryv2::RelayRegistrationTicketBody t;
  t.Domain = std::string(cspregistryv2::kRelayTicketDomain);
  t.Version = cspregistryv2::kRendezvousVersion;
  t.RegistryAudience = std::string(audience);
  t.RegistryKeyID = RegistryKeyID(registryKeyName, audience);
  t.RegistrationProofHash = Digest(proof);
  t.Role = body.Role;
  t.ConnectionInfoID = body.ConnectionInfoID;
  t.RouteHandle = body.RouteHandle;
  t.ServiceManifestSHA256 = body.ServiceManifestSHA256;
  t.RelayEndpointID = body.RelayEndpointID;
  t.CompanionBindingSHA256 = body.CompanionBindingSHA256;
  t.RequesterBindingSHA256 = Digest(body.RequesterBinding);
  t.TicketID = Filled(0x54);
  t.IssuedAtMS = issuedAtMS;
  t.ExpiresAtMS = issuedAtMS + cspregistryv2::kMaxRelayTicketLifetimeMS;
  return t;
}

base::Bytes TrustFactory::SignRelayTicket(std::string_view registryKeyName,
                                          const cspregistryv2::RelayRegistrationTicketBody& body) {
  return SignEnvelope(registryKeyName, cspregistryv2::kRelayTicketSigningLabel,
                      TESTKIT_MUST(cspwire::Marshal(body)));
}

cspregistryv2::PostJoinRendezvousProofBody TrustFactory::PostJoinProofBody(
    std::string_view audience, std::string_view requesterRole, std::string_view routeRole,
    base::ByteView capability, const cspidentity::Binding& requester,
    const cspidentity::Binding& target, const cspregistryv2::IdentityChallenge& challenge,
    base::ByteView retryRelease, std::uint64_t issuedAtMS) {
  cspregistryv2::PostJoinRendezvousProofBody b;
  b.Domain = std::string(cspregistryv2::kPostJoinProofDomain);
  b.Version = cspregistryv2::kPostJoinVersion;
  b.Audience = std::string(audience);
  b.RequesterRole = std::string(requesterRole);
  b.RouteRole = std::string(routeRole);
  b.Capability = capability;
  b.CapabilitySHA256 = Digest(capability);
  b.RequesterBinding = TESTKIT_MUST(cspwire::Marshal(requester));
  b.TargetBinding = TESTKIT_MUST(cspwire::Marshal(target));
  b.Challenge = TESTKIT_MUST(cspwire::Marshal(challenge));
  b.RetryRelease = base::NullableBytes(retryRelease);
  b.IssuedAtMS = issuedAtMS;
  b.ExpiresAtMS = issuedAtMS + cspregistryv2::kMaxPostJoinLifetimeMS;
  return b;
}

base::Bytes TrustFactory::SignPostJoinProof(
    std::string_view keyName, const cspregistryv2::PostJoinRendezvousProofBody& body) {
  return SignEnvelope(keyName, cspregistryv2::kPostJoinProofSigningLabel,
                      TESTKIT_MUST(cspwire::Marshal(body)));
}

base::Bytes TrustFactory::PostJoinRequest(base::ByteView proof) {
  cspregistryv2::PostJoinRendezvousRequest r;
  r.Domain = std::string(cspregistryv2::kPostJoinRequestDomain);
  r.Version = cspregistryv2::kPostJoinVersion;
  r.Proof = proof;
  r.ProofSHA256 = Digest(proof);
  return TESTKIT_MUST(cspwire::Marshal(r));
}

cspregistryv2::PostJoinRelayTicketBody TrustFactory::PostJoinTicket(
    std::string_view registryKeyName, base::ByteView proof,
    const cspregistryv2::PostJoinRendezvousProofBody& body, std::uint64_t issuedAtMS) {
  cspregistryv2::PostJoinRelayTicketBody t;
  t.Domain = std::string(cspregistryv2::kPostJoinTicketDomain);
  t.Version = cspregistryv2::kPostJoinVersion;
  t.Audience = body.Audience;
  t.RegistryKeyID = RegistryKeyID(registryKeyName, body.Audience);
  t.ProofSHA256 = Digest(proof);
  t.CapabilitySHA256 = body.CapabilitySHA256;
  t.RequesterRole = body.RequesterRole;
  t.RouteRole = body.RouteRole;
  t.RouteAuthorityID = Filled(0x61);
  t.RouteHandle = Filled(0x62);
  t.AgentBindingSHA256 = Filled(0x63);
  t.CompanionBindingSHA256 = Filled(0x64);
  if (!body.RetryRelease.empty()) t.RetryReleaseSHA256 = Digest(body.RetryRelease);
  t.ArtifactRootEpoch = 3;
  t.ArtifactRootKeyID = Filled(0x65);
  t.ArtifactUpdateSHA256 = Filled(0x66);
  t.ArtifactBuildID = Filled(0x67);
  t.ArtifactChannel = std::string(cspregistryv2::kArtifactChannelTest);
  t.ServiceManifestRevision = 7;
  t.ServiceManifestSHA256 = Filled(0x68);
  t.RegistryBundleRevision = 5;
  t.RegistryBundleSHA256 = Filled(0x69);
  t.RelayEndpointID = Filled(0x6A);
  t.RegistryEndpointID = Filled(0x6B);
  t.PreparedBindingContextSHA256 = Filled(0x6C);
  t.TicketID = Filled(0x6D);
  t.Generation = 1;
  t.IssuedAtMS = issuedAtMS;
  t.ExpiresAtMS = issuedAtMS + cspregistryv2::kMaxPostJoinLifetimeMS;
  return t;
}

base::Bytes TrustFactory::SignPostJoinTicket(std::string_view registryKeyName,
                                             const cspregistryv2::PostJoinRelayTicketBody& body) {
  return SignEnvelope(registryKeyName, cspregistryv2::kPostJoinTicketSigningLabel,
                      TESTKIT_MUST(cspwire::Marshal(body)));
}

base::Bytes TrustFactory::PostJoinSuccess(base::ByteView ticket) {
  cspregistryv2::PostJoinRendezvousSuccess s;
  s.Domain = std::string(cspregistryv2::kPostJoinSuccessDomain);
  s.Version = cspregistryv2::kPostJoinVersion;
  s.SignedTicket = ticket;
  s.TicketSHA256 = Digest(ticket);
  return TESTKIT_MUST(cspwire::Marshal(s));
}

}  // namespace testkit

namespace testkit {
namespace {

base::NullableBytes Repeated(std::uint8_t value, std::size_t count) {
  return base::Bytes(count, value);
}

}  // namespace

cspconnectioninfo::Body TrustFactory::ConnectionBody(std::string_view companionKeyName,
                                                     std::uint64_t issuedAtMS) {
  cspconnectioninfo::Body b;
  b.Domain = std::string(cspconnectioninfo::kConnectionDomain);
  b.Version = 1;
  b.Profile = std::string(cspconnectioninfo::kConnectionProfile);
  b.ConnectionInfoID = Repeated(0xC1, 32);
  b.IssuedAtMS = issuedAtMS;
  b.ExpiresAtMS = issuedAtMS + cspconnectioninfo::kMaxConnectionLifetimeMS;
  b.Companion = Identity(companionKeyName, "companion", "test.realm", 123456789, "Front desk", 1,
                         issuedAtMS - 86400000);
  b.ServiceManifest = {std::string(cspconnectioninfo::kManifestReferenceDomain),
                       "registry.test",
                       1,
                       Repeated(0xA1, 32),
                       7,
                       Repeated(0xA2, 32)};
  b.RelayEndpoint.EndpointID = Repeated(0xE1, 32);
  b.RouteHandle = Repeated(0xD1, 32);
  b.RegistryEndpoint.EndpointID = Repeated(0xE2, 32);
  b.RegistryTrust = {std::string(cspconnectioninfo::kTrustReferenceDomain),
                     "registry.test",
                     1,
                     Repeated(0xA1, 32),
                     5,
                     Repeated(0xA3, 32),
                     Repeated(0xA4, 32)};
  b.ManifestEnvelope = {Repeated(0x4D, 16), Repeated(0x5A, 64)};
  b.RegistryBundleEnvelope = {Repeated(0x42, 16), Repeated(0x5B, 64)};
  b.ProducerArtifactBuildID = Repeated(0xB1, 32);
  b.ProducerArtifactChannel = "production";
  b.ProducerProductRelease = Repeated(0x52, 24);
  b.MediaRelay.Status = std::string(cspconnectioninfo::kMediaRelayUnavailable);
  return b;
}

cspconnectioninfo::Envelope TrustFactory::SignConnection(std::string_view keyName,
                                                         const cspconnectioninfo::Body& body) {
  return SignConnection(Key(keyName), body);
}

cspconnectioninfo::Envelope TrustFactory::SignConnection(const base::crypto::Ed25519KeyPair& key,
                                                         const cspconnectioninfo::Body& body) {
  cspconnectioninfo::Envelope env;
  env.Body = TESTKIT_MUST(cspwire::Marshal(body));
  auto signature = TESTKIT_MUST(base::crypto::Ed25519Sign(
      key.privateKey.view(),
      cspwire::signedBytes(base::AsBytes(cspconnectioninfo::kConnectionSignatureLabel), env.Body)));
  env.Signature = base::Bytes(signature.begin(), signature.end());
  return env;
}

// ==== Fake registry trust material (testkit/fake_registry.h) =========
cspidentity::RegistryTrustBundle TrustFactory::FakeRegistryBundle(std::string_view audience,
                                                                  std::uint64_t revision,
                                                                  std::uint64_t notBeforeMS,
                                                                  std::uint64_t notAfterMS) {
  return RegistryBundle(audience, revision,
                        {RegistryKey(kFakeRegistryPreferredKey, audience, notBeforeMS, notAfterMS),
                         RegistryKey(kFakeRegistryOtherKey, audience, notBeforeMS, notAfterMS)},
                        0);
}

cspconnectioninfo::FixedServiceEndpoint TrustFactory::LoopbackRegistryEndpoint(
    const cspconnectioninfo::IPAddress& ip, std::uint16_t port) {
  namespace cci = cspconnectioninfo;
  cci::FixedServiceEndpoint e;
  e.Domain = std::string(cci::kEndpointDomain);
  e.Service = std::string(cci::kServiceRegistry);
  e.HostKind = std::string(cci::kHostIP);
  e.Host = cci::FormatIPAddress(ip);
  e.Port = port;
  e.NetworkPolicy = std::string(cci::kPolicyLoopback);
  bool v4 = ip.family == cci::IPFamily::kIPv4;
  e.AllowedTargets = {{v4 ? "ipv4" : "ipv6",
                       base::NullableBytes(base::ByteView(ip.bytes.data(), ip.size())),
                       v4 ? 32u : 128u}};
  e.EndpointID = base::ByteView(TESTKIT_MUST(cci::EndpointID(e)));
  return e;
}

cspconnectioninfo::ArtifactRootEntry TrustFactory::FakeRegistryRoot(std::string_view audience,
                                                                    std::uint64_t notBeforeMS,
                                                                    std::uint64_t notAfterMS) {
  return ArtifactRoot(kFakeRegistryRootKey, audience, notBeforeMS, notAfterMS);
}

cspconnectioninfo::ServiceRoutingManifestEnvelope TrustFactory::FakeRegistryManifest(
    std::string_view audience, std::string_view realm,
    const cspconnectioninfo::FixedServiceEndpoint& endpoint, std::uint64_t issuedAtMS) {
  auto root = FakeRegistryRoot(audience, kFakeRegistryRootNotBeforeMS, kFakeRegistryRootNotAfterMS);
  return SignManifest(kFakeRegistryRootKey,
                      RoutingManifest(root, realm, 1, issuedAtMS, {endpoint}));
}

// ==== End of the fake registry trust material ===============================
// ==== Account service grants and presentations ==============================

TrustFactory::JSONObjectText& TrustFactory::JSONObjectText::Set(std::string_view name,
                                                                std::string rawValue) {
  for (auto& [n, v] : members_)
    if (n == name) {
      v = std::move(rawValue);
      return *this;
    }
  members_.emplace_back(std::string(name), std::move(rawValue));
  return *this;
}

TrustFactory::JSONObjectText& TrustFactory::JSONObjectText::Remove(std::string_view name) {
  std::erase_if(members_, [&](const auto& m) { return m.first == name; });
  return *this;
}

const std::string& TrustFactory::JSONObjectText::Get(std::string_view name) const {
  static const std::string kNone;
  for (const auto& [n, v] : members_)
    if (n == name) return v;
  return kNone;
}

std::string TrustFactory::JSONObjectText::Text() const {
  std::string out = "{";
  for (const auto& [n, v] : members_) {
    if (out.size() > 1) out += ",";
    out += Quote(n) + ":" + v;
  }
  return out + "}";
}

std::string TrustFactory::JSONObjectText::Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      static const char* kHex = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

namespace {
std::string B64(base::ByteView b) {
  return TrustFactory::JSONObjectText::Quote(base::EncodeBase64url(b));
}
}  // namespace

TrustFactory::JSONObjectText TrustFactory::ServiceGrantClaims(
    const cspconnectioninfo::GrantBootstrap& bootstrap,
    const cspconnectioninfo::AccountServiceAdmissionBinding& binding, std::string_view issuer,
    std::uint64_t iatS, std::uint64_t lifetimeS) {
  JSONObjectText c;
  auto delegation = bootstrap.DelegationContext();
  const std::string context = delegation
                                  ? R"({"kind":"company","id":")" + delegation->CompanyID + "\"}"
                                  : R"({"kind":"private","id":")" + std::string(Subject()) + "\"}";
  c.Set("version", "1")
      .SetString("iss", issuer)
      .SetString("aud", bootstrap.RootAudience())
      .SetString("jti", "0b7d2c4e-1a3f-4e5d-8c9b-2a1f3e4d5c6b")
      .SetString("principal_issuer", "https://login.example.test")
      .SetString("sub", Subject())
      .SetString("principal_kind", "user")
      .Set("context", context)
      .Set("instance_jkt", B64(base::Bytes(32, 0x4A)))
      .SetString("request_id", "7e6d5c4b-3a29-4180-9f8e-7d6c5b4a3928")
      .SetString("assignment_id", "1a2b3c4d-5e6f-4071-8293-a4b5c6d7e8f9")
      .Set("assignment_sha256", B64(base::Bytes(32, 0x41)))
      .Set("config_revision", delegation ? "3" : "0")
      .SetString("bootstrap_mode", delegation ? "account_delegated" : "manufacturer")
      .Set("trust_scope", B64(bootstrap.RegistryScope().ID().first))
      .Set("registry_registration_id",
           delegation ? JSONObjectText::Quote(delegation->RegistrationID) : "null")
      .SetString("registry_realm", bootstrap.Realm())
      .Set("registry_key_id", B64(bootstrap.PreferredKeyID()))
      .Set("endpoint_public_key", B64(binding.EndpointPublicKey))
      .SetString("product_role", binding.ProductRole)
      .SetString("operation", binding.Operation)
      .Set("admission_proof_sha256", B64(binding.AdmissionProofSHA256))
      .Set("iat", std::to_string(iatS))
      .Set("nbf", std::to_string(iatS))
      .Set("exp", std::to_string(iatS + lifetimeS));
  return c;
}

TrustFactory::JSONObjectText TrustFactory::InstallationGrantClaims(
    const cspconnectioninfo::GrantBootstrap& bootstrap,
    const cspconnectioninfo::InstallationServiceAdmissionBinding& binding, std::string_view issuer,
    std::uint64_t iatS, std::uint64_t lifetimeS) {
  JSONObjectText c;
  auto digest = bootstrap.CustomerRuntimeScopeDigest();
  c.Set("version", "1")
      .SetString("iss", issuer)
      .SetString("aud", bootstrap.RootAudience())
      .SetString("jti", "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f")
      .SetString("principal_kind", "installation")
      .Set("installation_key_sha256", B64(binding.InstallationKeySHA256))
      .SetString("request_id", "3d4e5f6a-7b8c-4d9e-8f01-2b3c4d5e6f7a")
      .SetString("bootstrap_mode", "manufacturer")
      .Set("registry_scope_sha256", digest ? B64(*digest) : "\"\"")
      .SetString("registry_realm", bootstrap.Realm())
      .Set("registry_key_id", B64(bootstrap.PreferredKeyID()))
      .Set("endpoint_public_key", B64(binding.EndpointPublicKey))
      .SetString("product_role", binding.ProductRole)
      .Set("product_release_sha256", B64(binding.ProductReleaseSHA256))
      .SetString("operation", binding.Operation)
      .Set("admission_proof_sha256", B64(binding.AdmissionProofSHA256))
      .Set("iat", std::to_string(iatS))
      .Set("nbf", std::to_string(iatS))
      .Set("exp", std::to_string(iatS + lifetimeS));
  return c;
}

cspidentity::AccountAuthorityEntry TrustFactory::GrantAuthority(std::string_view issuer,
                                                                std::uint64_t t0S) {
  constexpr std::uint64_t kDayMS = 86400000;
  return AccountAuthority("account-authority", issuer, t0S * 1000 - kDayMS,
                          t0S * 1000 + 365 * kDayMS,
                          {"qs-companion", "qs-desktop", "qs-link", "qs-mobile"},
                          {"account_presentation", "account_service_grant"});
}

cspidentity::AccountVerificationPolicy TrustFactory::CompanionPolicy(
    const cspidentity::AccountAuthorityEntry& entry) {
  return TESTKIT_MUST(
      cspidentity::NewPackagedAccountVerificationPolicy("qs-companion", std::vector{entry}));
}

std::string TrustFactory::SignAccountDocument(const cspidentity::AccountAuthorityEntry& entry,
                                              std::string_view typ, const JSONObjectText& claims) {
  return AccountJWS("account-authority", AccountHeader(entry, typ), claims.Text());
}

std::array<std::uint8_t, 32> TrustFactory::PublicKey32(std::string_view name) {
  std::array<std::uint8_t, 32> out{};
  base::ByteView key = PublicKey(name);
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

cspconnectioninfo::AccountServiceAdmissionBinding TrustFactory::ControllerBinding(
    const std::array<std::uint8_t, 32>& holder) {
  cspconnectioninfo::AccountServiceAdmissionBinding binding{
      holder, {}, "qs-link", "rendezvous_controller"};
  binding.AdmissionProofSHA256.fill(0x22);
  return binding;
}

TrustFactory::JSONObjectText TrustFactory::PresentationDisplay() {
  JSONObjectText d;
  d.SetString("name", "Ada Example")
      .SetString("company_name", "")
      .SetString("contact_email", "ada@example.test")
      .SetString("phone", "")
      .Set("show_contact", "true")
      .Set("export_contact", "false")
      .Set("email_confirmed", "true");
  return d;
}

TrustFactory::JSONObjectText TrustFactory::PresentationCard(const JSONObjectText& display,
                                                            std::uint64_t validUntilS) {
  JSONObjectText c;
  c.Set("version", "1")
      .Set("valid_until_s", std::to_string(validUntilS))
      .Set("display", display.Text())
      .Set("avatar", "null")
      .Set("company_logo", "null")
      .Set("extensions", "{}")
      .Set("critical", "[]");
  return c;
}

TrustFactory::JSONObjectText TrustFactory::ImageDescriptor(std::string_view kind,
                                                           base::ByteView bytes,
                                                           std::uint64_t width,
                                                           std::uint64_t height) {
  JSONObjectText d;
  d.SetString("kind", kind)
      .Set("sha256", B64(base::crypto::Sha256(bytes)))
      .SetString("media_type", "image/png")
      .Set("width", std::to_string(width))
      .Set("height", std::to_string(height))
      .Set("size_bytes", std::to_string(bytes.size()));
  return d;
}

TrustFactory::JSONObjectText TrustFactory::PresentationPermissions(std::string_view grant,
                                                                   std::uint64_t validUntilS) {
  JSONObjectText p;
  p.Set("version", "1")
      .Set("valid_until_s", std::to_string(validUntilS))
      .SetString("controller_service_grant", grant)
      .Set("extensions", "{}")
      .Set("critical", "[]");
  return p;
}

TrustFactory::JSONObjectText TrustFactory::PresentationClaims(
    const JSONObjectText& grantClaims, std::string_view issuer, base::ByteView holderKey,
    std::uint64_t iatS, std::uint64_t expS, const JSONObjectText& card,
    const JSONObjectText& permissions) {
  JSONObjectText c;
  c.Set("version", "1")
      .SetString("iss", issuer)
      .SetString("aud", "telvora.presentation.v1")
      .SetString("jti", "4e5f6a7b-8c9d-4e0f-9a1b-3c4d5e6f7a8b")
      .SetString("request_id", "5f6a7b8c-9d0e-4f1a-8b2c-4d5e6f7a8b9c")
      .Set("principal_issuer", grantClaims.Get("principal_issuer"))
      .Set("sub", grantClaims.Get("sub"))
      .Set("instance_jkt", grantClaims.Get("instance_jkt"))
      .Set("context", grantClaims.Get("context"))
      .Set("holder_public_key", B64(holderKey))
      .Set("product_role", grantClaims.Get("product_role"))
      .Set("trust_scope", grantClaims.Get("trust_scope"))
      .Set("iat", std::to_string(iatS))
      .Set("nbf", std::to_string(iatS))
      .Set("exp", std::to_string(expS))
      .Set("card", card.Text())
      .Set("permissions", permissions.Text());
  return c;
}

// ==== end of account service grants and presentations =======================

}  // namespace testkit
