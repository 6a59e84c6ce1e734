// The Mobile rendezvous makers of the trust factory.
#include <algorithm>

#include "base/hash.h"
#include "companion/cspregistryv2/mobile_relay_ticket.h"
#include "testkit/must.h"
#include "testkit/trust_factory.h"

namespace testkit {
namespace {

base::NullableBytes Filled(std::uint8_t value) {
  return base::NullableBytes(base::Bytes(32, value));
}

base::NullableBytes Digest(base::ByteView data) {
  auto d = base::crypto::Sha256(data);
  return base::NullableBytes(base::ByteView(d));
}

}  // namespace

TrustFactory::MobileParty TrustFactory::MobilePartyDocuments(
    std::string_view role, std::uint64_t atMS, const cspidentity::RegistryTrustBundle& bundle,
    std::string_view registryKeyName, std::uint64_t maxStatementExpiryMS) {
  namespace cci = cspconnectioninfo;
  BootstrapParts parts = ManufacturerBootstrap(role, atMS);
  parts.Bundle = bundle;
  parts.Update = BundleUpdate(parts.Profile.Roots[0], bundle, atMS);
  if (maxStatementExpiryMS != 0)
    parts.Manifest.ExpiresAtMS = parts.Update.ExpiresAtMS = maxStatementExpiryMS;
  const SignedBootstrap s = SignBootstrap(parts);
  MobileParty party;
  party.Bootstrap =
      Must(cci::verifyRegistryBootstrapArtifactsAt(s.Profile, s.Manifest, s.Update, s.EndpointID,
                                                   atMS, cci::registryDiscoveryRole(role)),
           "bootstrap");
  auto body = BootstrapNodeStatement(party.Bootstrap.Root(), party.Bootstrap.RegistryBundle(),
                                     party.Bootstrap.Realm().text(),
                                     party.Bootstrap.ManifestSHA256(), atMS);
  body.ExpiresAtMS = std::min(body.ExpiresAtMS, party.Bootstrap.MaximumStatementExpiryMS());
  party.Node = Must(cci::VerifySecurityNodeForBootstrapAt(
                        SignNodeStatement(registryKeyName, body),
                        base::WallTime::FromUnixMillis(std::int64_t(atMS)), party.Bootstrap),
                    "node statement");
  return party;
}

cspregistryv2::MobileAdmissionProposal TrustFactory::MobileProposal(
    std::string_view audience, const cspidentity::Binding& target, base::ByteView release) {
  cspregistryv2::MobileAdmissionProposal p;
  p.Domain = std::string(cspregistryv2::kMobileAdmissionProposalDomain);
  p.Version = cspregistryv2::kMobileAdmissionProposalVersion;
  p.Context.RegistryAudience = std::string(audience);
  p.Context.RegistryScopeID = Filled(0x71);
  p.Context.ManifestSHA256 = Filled(0x72);
  p.Context.MobileReleaseSHA256 = Digest(release);
  p.Target = target;
  p.Channel = "production";
  p.SecurityRelay = RelayNodeEndpoint("relay.example", "security-node");
  p.ExpectedRouteRevision = 4;
  p.RouteID = Filled(0x73);
  return p;
}

cspregistryv2::MobileRendezvousRegistrationBody TrustFactory::MobileProofBody(
    std::string_view role, const cspidentity::Binding& requester, base::ByteView proposal,
    const cspregistryv2::IdentityChallenge& challenge, base::ByteView release,
    std::uint64_t issuedAtMS) {
  cspregistryv2::MobileRendezvousRegistrationBody b;
  b.Domain = std::string(cspregistryv2::kMobileRendezvousProofDomain);
  b.Version = cspregistryv2::kMobileRendezvousProofVersion;
  b.Role = std::string(role);
  b.Proposal = proposal;
  b.RequesterBinding = TESTKIT_MUST(cspwire::Marshal(requester));
  b.Challenge = challenge;
  b.TargetMobileRelease = release;
  b.IssuedAtMS = issuedAtMS;
  b.ExpiresAtMS =
      std::min(issuedAtMS + cspregistryv2::kMaxMobileProofLifetimeMS, challenge.ExpiresAtMS);
  return b;
}

cspidentity::RegistryMobileRelayTicketBody TrustFactory::MobileRelayTicketFor(
    std::string_view registryKeyName, std::string_view audience, base::ByteView proof,
    std::uint64_t issuedAtMS) {
  cspregistryv2::MobileRendezvousRegistrationProof envelope;
  cspregistryv2::MobileRendezvousRegistrationBody body;
  cspregistryv2::MobileAdmissionProposal proposal;
  (void)cspwire::UnmarshalExact(proof, envelope);
  (void)cspwire::UnmarshalExact(envelope.Body, body);
  (void)cspwire::UnmarshalExact(body.Proposal, proposal);
  cspidentity::RegistryMobileRelayTicketBody t;
  t.Domain = std::string(cspidentity::kMobileRelayTicketDomain);
  t.Version = cspidentity::kMobileRelayTicketVersion;
  t.RegistryAudience = std::string(audience);
  t.RegistryKeyID = RegistryKeyID(registryKeyName, audience);
  t.RegistrationProofHash = Digest(proof);
  t.Role = body.Role;
  t.ProposalSHA256 = Digest(body.Proposal);
  t.RouteID = proposal.RouteID;
  t.ServiceManifestSHA256 = proposal.Context.ManifestSHA256;
  t.RelayEndpointID = proposal.SecurityRelay.EndpointID;
  t.TargetBindingSHA256 = Digest(TESTKIT_MUST(cspwire::Marshal(proposal.Target)));
  t.RequesterBindingSHA256 = Digest(body.RequesterBinding);
  t.TargetMobileReleaseSHA256 = proposal.Context.MobileReleaseSHA256;
  t.TicketID = Filled(0x74);
  t.IssuedAtMS = issuedAtMS;
  t.ExpiresAtMS = std::min(issuedAtMS + cspidentity::kMaxMobileRelayTicketLifetimeMS,
                           std::min(body.ExpiresAtMS, body.Challenge.ExpiresAtMS));
  return t;
}

base::Bytes TrustFactory::SignMobileRelayTicket(
    std::string_view registryKeyName, const cspidentity::RegistryMobileRelayTicketBody& body) {
  return SignEnvelope(registryKeyName, cspregistryv2::kMobileRelayTicketSigningLabel,
                      TESTKIT_MUST(cspwire::Marshal(body)));
}

}  // namespace testkit
