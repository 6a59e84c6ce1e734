// The one place tests mint signed trust objects: named keys, registry trust
// bundles, registry-signed bodies, identities, join intents and registry
// answers, each with the keys and times a test chooses.
//
// Keys are named, and a name always gives the same key: its seed is
// SHA-256("testkit trust factory key" ‖ 0x00 ‖ name), so an outside script can
// recreate every key a test used. The object makers return valid values that a
// test then bends; the signers sign whatever they are given, valid or not, so
// refusals can be tested too.
//
//   testkit::TrustFactory trust;
//   auto bundle = trust.RegistryBundle("registry.test", 5,
//                                      {trust.RegistryKey("registry-a", "registry.test", nb, na)});
//   base::Bytes answer = trust.SignJoinLookupAnswer("registry-a", trust.JoinLookupAnswer(req, 1,
//   t));
//
// Not thread-safe: keys are made on first use; make them before sharing the
// factory between threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/ed25519.h"
#include "companion/cspconnectioninfo/artifact_profile.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspconnectioninfo/connection_body.h"
#include "companion/cspconnectioninfo/connection_copy.h"
#include "companion/cspconnectioninfo/connection_snapshot.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspconnectioninfo/grant_bootstrap.h"
#include "companion/cspconnectioninfo/installation_grant.h"
#include "companion/cspconnectioninfo/producer_trust.h"
#include "companion/cspconnectioninfo/routing_manifest.h"
#include "companion/cspconnectioninfo/service_grant.h"
#include "companion/cspconnectioninfo/verified_connection.h"
#include "companion/cspconnectioninfo/verified_trust.h"
#include "companion/cspidentity/account_authority.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspidentity/join_lookup.h"
#include "companion/cspidentity/registry_bodies.h"
#include "companion/cspidentity/registry_trust.h"
#include "companion/cspproductrelease/release.h"
#include "companion/cspregistryv2/mobile_admission_proposal.h"
#include "companion/cspregistryv2/mobile_rendezvous_proof.h"
#include "companion/cspregistryv2/post_join_wire.h"
#include "companion/cspregistryv2/rendezvous.h"
#include "companion/cspregistryv2/wire.h"
#include "companion/cspregistryv2/wire_identity.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/join.h"
#include "testkit/must.h"

namespace testkit {

class TrustFactory {
 public:
  // ---- Keys and signatures --------------------------------------------------

  // The 32-byte seed of the key called `name`.
  static base::Bytes SeedFor(std::string_view name);
  // The key pair called `name`, made on first use.
  const base::crypto::Ed25519KeyPair& Key(std::string_view name);
  base::ByteView PublicKey(std::string_view name) { return Key(name).publicKey; }

  // Pure Ed25519 signature by the named key over label ‖ message.
  base::Bytes Sign(std::string_view keyName, std::string_view label, base::ByteView message);
  // The encoded envelope {1 body, 2 signature over label ‖ body}.
  base::Bytes SignEnvelope(std::string_view keyName, std::string_view label, base::ByteView body);
  template <typename Body>
  base::Bytes SignBody(std::string_view keyName, std::string_view label, const Body& body) {
    return SignEnvelope(keyName, label, TESTKIT_MUST(cspwire::Marshal(body)));
  }

  // ---- Artifact trust profiles ----------------------------------------------

  // The artifact root of the named key for `audience`, valid from notBeforeMS
  // to notAfterMS (both inclusive).
  cspconnectioninfo::ArtifactRootEntry ArtifactRoot(std::string_view keyName,
                                                    std::string_view audience,
                                                    std::uint64_t notBeforeMS,
                                                    std::uint64_t notAfterMS,
                                                    std::uint64_t epoch = 1);
  // A production profile of `role` with build id 32 x 0xB1.
  cspconnectioninfo::ArtifactTrustProfile ArtifactProfile(
      std::string_view role, std::vector<cspconnectioninfo::ArtifactRootEntry> roots,
      std::vector<cspidentity::AccountAuthorityEntry> authorities = {});

  // ---- Connection information -----------------------------------------------

  // A valid body of the named companion key (binding in realm "test.realm",
  // public ID 123456789, display name "Front desk", registered a day earlier),
  // issued at issuedAtMS and expiring 300000 ms later. Its references name
  // artifact root epoch 1 of "registry.test"; every identifier is 32 repeated
  // bytes (see connection_vectors.py) and the embedded signed updates are
  // placeholders of the right sizes.
  cspconnectioninfo::Body ConnectionBody(std::string_view companionKeyName,
                                         std::uint64_t issuedAtMS);
  // The body and its signature by the named key, signed as given (the key's
  // public half need not be the companion's).
  cspconnectioninfo::Envelope SignConnection(std::string_view keyName,
                                             const cspconnectioninfo::Body& body);
  // The same signed by `key` (a key the test holds rather than a named one).
  static cspconnectioninfo::Envelope SignConnection(const base::crypto::Ed25519KeyPair& key,
                                                    const cspconnectioninfo::Body& body);
  // ---- Service routing manifests and registry bundle updates ----------------

  // A valid "public_global" registry endpoint at host:443 over "https" with a
  // "system" TLS profile for host, any address as target, its id computed.
  static cspconnectioninfo::FixedServiceEndpoint RegistryEndpoint(std::string_view host);
  // A valid manifest of `root` for `realm` with `endpoints` (one registry
  // endpoint at "registry.example" when empty), issued and valid from
  // issuedAtMS for lifetimeMS.
  static cspconnectioninfo::ServiceRoutingManifestBody RoutingManifest(
      const cspconnectioninfo::ArtifactRootEntry& root, std::string_view realm,
      std::uint64_t revision, std::uint64_t issuedAtMS,
      std::vector<cspconnectioninfo::FixedServiceEndpoint> endpoints = {},
      std::uint64_t lifetimeMS = 86400000);
  // A valid update of `root` carrying the encoded `bundle`, issued and valid
  // from issuedAtMS for lifetimeMS.
  static cspconnectioninfo::RegistryBundleUpdateBody BundleUpdate(
      const cspconnectioninfo::ArtifactRootEntry& root,
      const cspidentity::RegistryTrustBundle& bundle, std::uint64_t issuedAtMS,
      std::uint64_t lifetimeMS = 86400000);
  // The documents' envelopes signed by the named root key (the body encoded
  // as given).
  cspconnectioninfo::ServiceRoutingManifestEnvelope SignManifest(
      std::string_view rootKeyName, const cspconnectioninfo::ServiceRoutingManifestBody& body);
  cspconnectioninfo::RegistryBundleUpdateEnvelope SignBundleUpdate(
      std::string_view rootKeyName, const cspconnectioninfo::RegistryBundleUpdateBody& body);

  // ---- Registry trust -------------------------------------------------------

  // The trust key of the named key for `audience`, valid from notBeforeMS
  // (inclusive) to notAfterMS (exclusive).
  cspidentity::RegistryTrustKey RegistryKey(std::string_view keyName, std::string_view audience,
                                            std::uint64_t notBeforeMS, std::uint64_t notAfterMS);
  // A bundle of `keys` preferring keys[preferred].
  cspidentity::RegistryTrustBundle RegistryBundle(std::string_view audience, std::uint64_t revision,
                                                  std::vector<cspidentity::RegistryTrustKey> keys,
                                                  std::size_t preferred = 0);

  // ---- Registry-signed bodies -----------------------------------------------

  // A valid phone-route relay ticket issued at issuedAtMS, expiring 30000 ms
  // later, every digest distinct and non-zero.
  cspidentity::RegistryMobileRelayTicketBody MobileRelayTicket(std::string_view audience,
                                                               base::ByteView registryKeyID,
                                                               std::uint64_t issuedAtMS);
  // A valid node statement, not before its issue time and valid for 31 days,
  // whose endpoint is `endpointCBOR` (a small map with unsigned keys when
  // empty).
  cspidentity::SecurityNodeStatementBody NodeStatement(std::string_view audience,
                                                       base::ByteView registryKeyID,
                                                       std::uint64_t issuedAtMS,
                                                       base::ByteView endpointCBOR = {});
  // The named relay key's signature of a product acknowledgement digest.
  base::Bytes RelayProductAcknowledgement(std::string_view keyName, base::ByteView bindingDigest);

  // ---- Identities, join intents and registry answers ------------------------

  // A valid binding of the named key.
  cspidentity::Binding Identity(std::string_view keyName, std::string_view kind,
                                std::string_view realm, std::uint32_t publicID,
                                std::string_view displayName, std::uint64_t generation,
                                std::uint64_t registeredAtMS);
  // A valid join intent by `agent` (whose key is `agentKeyName`) to
  // `companion`, issued at issuedAtMS and expiring 300000 ms later.
  cspwire::JoinIntentBody JoinIntent(const cspidentity::Binding& agent,
                                     const cspidentity::Binding& companion,
                                     std::uint64_t issuedAtMS);
  // The intent signed by the named agent key.
  base::Bytes JoinIntentEnvelope(std::string_view agentKeyName,
                                 const cspwire::JoinIntentBody& intent);

  // The registry's valid answer to `signedRequest` (decoded without checks):
  // Status 1, the given subject generation, issued at issuedAtMS and expiring
  // 30000 ms later or at the request's expiry, whichever is earlier.
  cspidentity::JoinBindingLookupResponse JoinLookupAnswer(base::ByteView signedRequest,
                                                          std::uint64_t subjectGeneration,
                                                          std::uint64_t issuedAtMS);
  // The answer signed by the named registry key.
  base::Bytes SignJoinLookupAnswer(std::string_view registryKeyName,
                                   const cspidentity::JoinBindingLookupResponse& answer);

  // ---- Account documents (compact EdDSA JWS) ---------------------------------

  // The account authority entry of the named key.
  cspidentity::AccountAuthorityEntry AccountAuthority(
      std::string_view keyName, std::string_view issuer, std::uint64_t notBeforeMS,
      std::uint64_t notAfterMS, std::vector<std::string> roles, std::vector<std::string> purposes,
      std::uint64_t keyEpoch = 1);
  // The header {"alg":"EdDSA","kid":<entry's key id>,"typ":<typ>}.
  static std::string AccountHeader(const cspidentity::AccountAuthorityEntry& entry,
                                   std::string_view typ);
  // header.payload.signature, each unpadded base64url, signed by the named key
  // over the first two segments; the texts are taken as given.
  std::string AccountJWS(std::string_view keyName, std::string_view headerJSON,
                         std::string_view payloadJSON);

  // ---- Product release statements -------------------------------------------

  // A valid statement of `product` at `release` naming the manufacturer key
  // `keyName`, with the manifest digest SHA-256(product) and no requirements.
  cspproductrelease::Body ReleaseBody(
      std::string_view keyName, std::string_view product, std::uint64_t release,
      std::vector<cspproductrelease::Requirement> requirements = {});
  // The statement's envelope signed by the named key.
  base::Bytes SignRelease(std::string_view keyName, const cspproductrelease::Body& body);
  // ---- Registry service wire ----------------------------------------------

  // The registry signing key id of the named key for `audience`.
  base::Bytes RegistryKeyID(std::string_view keyName, std::string_view audience);

  // A valid request: RequestID 32 bytes of 0x52, issued at issuedAtMS and
  // expiring 30000 ms later, no owner or grant fields.
  cspregistryv2::ServiceRequest RegistryRequest(std::string_view operation,
                                                std::string_view audience, base::ByteView payload,
                                                std::uint64_t issuedAtMS);
  // The named registry key's answer to `request` (its key id for the
  // request's audience): "ok" with `result`, or "unavailable" when `result`
  // is empty, valid exactly over the request's window.
  cspregistryv2::ServiceResponseBody RegistryAnswer(std::string_view registryKeyName,
                                                    const cspregistryv2::ServiceRequest& request,
                                                    base::ByteView result);
  struct SignedRegistryAnswer {
    base::Bytes Body;
    base::Bytes Signature;  // over the response label ‖ Body
  };
  SignedRegistryAnswer SignRegistryAnswer(std::string_view registryKeyName,
                                          const cspregistryv2::ServiceResponseBody& body);
  // The registry's challenge to `who` for `action`, nonce 32 bytes of 0x4E.
  cspregistryv2::IdentityChallenge RegistryChallenge(std::string_view audience,
                                                     const cspidentity::Binding& who,
                                                     std::string_view action,
                                                     std::uint64_t expiresAtMS);
  // Claims and lookups signed by the named key over whatever they hold.
  cspregistryv2::SignedClaim SignClaimAs(std::string_view keyName,
                                         const cspregistryv2::IdentityChallenge& challenge,
                                         const cspidentity::Binding& binding,
                                         std::uint32_t previousID = 0);
  cspregistryv2::SignedLookup SignLookupAs(std::string_view keyName,
                                           const cspregistryv2::IdentityChallenge& challenge,
                                           const cspidentity::Binding& requester,
                                           const cspidentity::Binding& target);

  // ---- Relay registration proofs and tickets --------------------------------

  // A valid proof body for `role` ("endpoint": requester is the companion):
  // ConnectionInfoID 0x41.., RouteHandle 0x42.., manifest 0x43.., relay
  // endpoint 0x44.., lifetime 300000 ms.
  cspregistryv2::RendezvousRegistrationBody RendezvousBody(
      std::string_view role, const cspidentity::Binding& requester,
      const cspidentity::Binding& companion, const cspregistryv2::IdentityChallenge& challenge,
      std::uint64_t issuedAtMS);
  // The encoded proof {body, signature by the named key}.
  base::Bytes SignRendezvousProofAs(std::string_view keyName,
                                    const cspregistryv2::RendezvousRegistrationBody& body);
  // The registry's valid ticket for `proof`, TicketID 0x54.., issued at
  // issuedAtMS and expiring 30000 ms later.
  cspregistryv2::RelayRegistrationTicketBody RelayTicketFor(
      std::string_view registryKeyName, std::string_view audience, base::ByteView proof,
      const cspregistryv2::RendezvousRegistrationBody& body, std::uint64_t issuedAtMS);
  base::Bytes SignRelayTicket(std::string_view registryKeyName,
                              const cspregistryv2::RelayRegistrationTicketBody& body);

  // ---- Mobile rendezvous (trust_factory_mobile.cpp) --------------------------

  // A valid proposal for the phone `target` under `audience`: scope 0x71..,
  // manifest 0x72.., the release digest SHA-256(release), channel
  // "production", relay RelayNodeEndpoint("relay.example", "security-node"),
  // expected revision 4, RouteID 0x73...
  cspregistryv2::MobileAdmissionProposal MobileProposal(std::string_view audience,
                                                        const cspidentity::Binding& target,
                                                        base::ByteView release);
  // A valid proof body for `role` carrying the encoded `proposal` and
  // `release`, issued at issuedAtMS and expiring 300000 ms later (or at the
  // challenge's expiry when that is sooner).
  cspregistryv2::MobileRendezvousRegistrationBody MobileProofBody(
      std::string_view role, const cspidentity::Binding& requester, base::ByteView proposal,
      const cspregistryv2::IdentityChallenge& challenge, base::ByteView release,
      std::uint64_t issuedAtMS);
  // The registry's valid ticket for `proof` (decoded without checks):
  // TicketID 0x74.., issued at issuedAtMS, expiring 30000 ms later or at the
  // proof's expiry, whichever is sooner.
  cspidentity::RegistryMobileRelayTicketBody MobileRelayTicketFor(std::string_view registryKeyName,
                                                                  std::string_view audience,
                                                                  base::ByteView proof,
                                                                  std::uint64_t issuedAtMS);
  base::Bytes SignMobileRelayTicket(std::string_view registryKeyName,
                                    const cspidentity::RegistryMobileRelayTicketBody& body);
  // A party's verified documents: a manufacturer bootstrap of `role`
  // (ManufacturerBootstrap's times and root) carrying `bundle`, verified at
  // atMS (with registry discovery for the controller roles), and the node
  // statement of BootstrapNodeStatement signed by `registryKeyName`. With
  // maxStatementExpiryMS set, the manifest and update end then (and the node
  // statement no later). Aborts the test program when a step fails.
  struct MobileParty {
    cspconnectioninfo::VerifiedRegistryBootstrapTrust Bootstrap;
    cspconnectioninfo::VerifiedSecurityNodeTrust Node;
  };
  MobileParty MobilePartyDocuments(std::string_view role, std::uint64_t atMS,
                                   const cspidentity::RegistryTrustBundle& bundle,
                                   std::string_view registryKeyName,
                                   std::uint64_t maxStatementExpiryMS = 0);

  // ---- Post-join rendezvous -------------------------------------------------

  // A valid proof body for the roles; `retryRelease` must be empty unless the
  // controller asks for the retry route. Lifetime 30000 ms.
  cspregistryv2::PostJoinRendezvousProofBody PostJoinProofBody(
      std::string_view audience, std::string_view requesterRole, std::string_view routeRole,
      base::ByteView capability, const cspidentity::Binding& requester,
      const cspidentity::Binding& target, const cspregistryv2::IdentityChallenge& challenge,
      base::ByteView retryRelease, std::uint64_t issuedAtMS);
  base::Bytes SignPostJoinProof(std::string_view keyName,
                                const cspregistryv2::PostJoinRendezvousProofBody& body);
  // The encoded request carrying `proof` and its digest.
  base::Bytes PostJoinRequest(base::ByteView proof);
  // The registry's valid ticket for the proof: every 32-byte value distinct
  // (0x61 onwards), RetryReleaseSHA256 the digest of the proof's release when
  // it has one, else null; generation 1, lifetime 30000 ms.
  cspregistryv2::PostJoinRelayTicketBody PostJoinTicket(
      std::string_view registryKeyName, base::ByteView proof,
      const cspregistryv2::PostJoinRendezvousProofBody& body, std::uint64_t issuedAtMS);
  base::Bytes SignPostJoinTicket(std::string_view registryKeyName,
                                 const cspregistryv2::PostJoinRelayTicketBody& body);
  // The encoded result carrying `ticket` and its digest.
  base::Bytes PostJoinSuccess(base::ByteView ticket);

  // ==== Account service grants and presentations ==============================
  // (grants, installation grants, presentation claims and their sections)

  // A JSON object written member by member in insertion order, each value
  // kept as raw JSON text, so a test can drop, rename, null or add members of
  // minted claims before signing them.
  class JSONObjectText {
   public:
    JSONObjectText& Set(std::string_view name, std::string rawValue);
    JSONObjectText& SetString(std::string_view name, std::string_view text) {
      return Set(name, Quote(text));
    }
    JSONObjectText& Remove(std::string_view name);
    const std::string& Get(std::string_view name) const;  // raw text; empty when absent
    std::string Text() const;
    // A JSON string of `text` (quotes, backslashes and controls escaped).
    static std::string Quote(std::string_view text);

   private:
    std::vector<std::pair<std::string, std::string>> members_;
  };

  // The 25 claims of a valid account service grant for `binding` under
  // `bootstrap`, issued by `issuer` at iatS for lifetimeS seconds (audience the
  // bootstrap root's). The user is Subject() in its private context, with
  // principal issuer "https://login.example.test".
  static JSONObjectText ServiceGrantClaims(
      const cspconnectioninfo::GrantBootstrap& bootstrap,
      const cspconnectioninfo::AccountServiceAdmissionBinding& binding, std::string_view issuer,
      std::uint64_t iatS, std::uint64_t lifetimeS);
  // The 19 claims of a valid installation service grant.
  static JSONObjectText InstallationGrantClaims(
      const cspconnectioninfo::GrantBootstrap& bootstrap,
      const cspconnectioninfo::InstallationServiceAdmissionBinding& binding,
      std::string_view issuer, std::uint64_t iatS, std::uint64_t lifetimeS);
  // The authority "account-authority" of `issuer` that signs presentations
  // and service grants for "qs-companion", "qs-desktop", "qs-link" and
  // "qs-mobile", valid from a day before t0S (seconds) to a year after.
  cspidentity::AccountAuthorityEntry GrantAuthority(std::string_view issuer, std::uint64_t t0S);
  // The "qs-companion" policy of that one entry.
  static cspidentity::AccountVerificationPolicy CompanionPolicy(
      const cspidentity::AccountAuthorityEntry& entry);
  // The compact document of type `typ` with `claims`, signed by
  // "account-authority" under `entry`'s key id.
  std::string SignAccountDocument(const cspidentity::AccountAuthorityEntry& entry,
                                  std::string_view typ, const JSONObjectText& claims);
  // The named key's public half as a 32-byte array (a holder or endpoint key).
  std::array<std::uint8_t, 32> PublicKey32(std::string_view name);
  // The admission of a controller's rendezvous: "qs-link" with the key
  // `holder`, "rendezvous_controller", proof digest 32 bytes of 0x22.
  static cspconnectioninfo::AccountServiceAdmissionBinding ControllerBinding(
      const std::array<std::uint8_t, 32>& holder);
  // The user of minted grants and presentations.
  static std::string_view Subject() { return "5d1c9e2a-7b3f-4a6e-9c8d-1f2e3a4b5c6d"; }

  // A valid display: name "Ada Example", no company, contact shown with an
  // e-mail address, not exported.
  static JSONObjectText PresentationDisplay();
  // A valid card of `display`, valid until validUntilS, no pictures, no
  // extensions.
  static JSONObjectText PresentationCard(const JSONObjectText& display, std::uint64_t validUntilS);
  // A picture descriptor of `kind` for the PNG `bytes` of width x height.
  static JSONObjectText ImageDescriptor(std::string_view kind, base::ByteView bytes,
                                        std::uint64_t width, std::uint64_t height);
  // Valid permissions carrying `grant`, valid until validUntilS.
  static JSONObjectText PresentationPermissions(std::string_view grant, std::uint64_t validUntilS);
  // The 17 claims of a valid presentation by `issuer` for `holderKey`, the
  // principal, context, role and trust scope copied from `grantClaims`.
  static JSONObjectText PresentationClaims(const JSONObjectText& grantClaims,
                                           std::string_view issuer, base::ByteView holderKey,
                                           std::uint64_t iatS, std::uint64_t expS,
                                           const JSONObjectText& card,
                                           const JSONObjectText& permissions);
  // ==== end of account service grants and presentations =======================

  // ---- Registry bootstraps, account delegations and relay node statements ----
  //
  // Times: the manufacturer bootstrap is issued at issuedAtMS and lasts one
  // day; root "root-a" of "registry.test" is valid a day before and 40 days
  // after, registry key "registry-a" as long; realm "test.realm". The
  // delegated bootstrap is signed by account authority "account-a" (issuer
  // "https://account.example", every role, valid a day before to 60 days
  // after) for registry "registry.company" with realm "company.realm",
  // registry key "registry-c", revision 7; its documents last one day and
  // issuedAtMS should be a whole second.

  // A bootstrap's parts before signing; tests bend them and sign again.
  struct BootstrapParts {
    std::string RootKey;  // the key that signs manifest and update
    cspconnectioninfo::ArtifactTrustProfile Profile;
    cspconnectioninfo::ServiceRoutingManifestBody Manifest;
    cspidentity::RegistryTrustBundle Bundle;
    cspconnectioninfo::RegistryBundleUpdateBody Update;  // Bundle is re-encoded on signing
  };
  // The encoded inputs of a bootstrap verification.
  struct SignedBootstrap {
    base::Bytes Profile;
    base::Bytes Manifest;    // the encoded envelope
    base::Bytes Update;      // the encoded envelope
    base::Bytes EndpointID;  // of the manifest's first registry endpoint
  };
  BootstrapParts ManufacturerBootstrap(std::string_view role, std::uint64_t issuedAtMS);
  // Encodes the bundle into the update (and its digest), signs both
  // documents with RootKey and encodes everything.
  SignedBootstrap SignBootstrap(const BootstrapParts& parts);

  // A self-signed CA certificate (DER) of the named key's Ed25519 key, made
  // with OpenSSL: CA basic constraints and keyCertSign, valid from notBeforeS
  // to notAfterS (Unix seconds).
  base::Bytes CACertificate(std::string_view keyName, std::int64_t notBeforeS,
                            std::int64_t notAfterS);
  // A valid "company_lan" registry endpoint at host:443 (targets
  // 192.168.1.0/24) over "https" with a "private_ca" TLS profile holding
  // `caCertificates`, or a "system" profile when there are none.
  static cspconnectioninfo::FixedServiceEndpoint CompanyRegistryEndpoint(
      std::string_view host, std::vector<base::Bytes> caCertificates = {});

  // A delegated bootstrap: its parts (root = the stable root of the
  // authority key) and the claims of its delegation as (member, raw JSON
  // value) pairs in document order, so tests can bend any member.
  struct DelegatedBootstrap {
    BootstrapParts Parts;
    cspidentity::AccountAuthorityEntry Authority;
    std::vector<std::pair<std::string, std::string>> Claims;
  };
  DelegatedBootstrap AccountDelegatedBootstrap(
      std::string_view role, std::uint64_t issuedAtMS,
      cspconnectioninfo::FixedServiceEndpoint endpoint =
          TrustFactory::RegistryEndpoint("registry.example"));
  // Recomputes every digest claim (scope, stable root, key, candidate,
  // envelopes) from the parts, as an honest account service would.
  void BindDelegationClaims(DelegatedBootstrap& d);
  // A raw claim value: "\"text\"" for a string.
  static std::string JSONText(std::string_view text);
  // Sets a claim's raw JSON value (adds it when missing).
  static void SetClaim(DelegatedBootstrap& d, std::string_view name, std::string rawJSON);
  // The payload JSON of the claims, in order.
  static std::string DelegationPayload(const DelegatedBootstrap& d);
  // The compact delegation signed by the authority key.
  std::string SignDelegation(const DelegatedBootstrap& d);

  // A valid relay endpoint of a security node at host:443 over "wss" with a
  // "system" TLS profile, NodeKeySHA256 = SHA-256 of the named node key.
  cspconnectioninfo::FixedServiceEndpoint RelayNodeEndpoint(std::string_view host,
                                                            std::string_view nodeKeyName);
  // A valid statement under a bootstrap: its audience, channel, realm,
  // manifest digest and preferred key, endpoint RelayNodeEndpoint
  // ("relay.example", "security-node"), issued at issuedAtMS, valid a day.
  cspidentity::SecurityNodeStatementBody BootstrapNodeStatement(
      const cspconnectioninfo::ArtifactRootEntry& root,
      const cspidentity::RegistryTrustBundle& bundle, std::string_view realm,
      base::ByteView manifestSHA256, std::uint64_t issuedAtMS,
      const cspconnectioninfo::FixedServiceEndpoint* relayEndpoint = nullptr);
  // The encoded statement envelope signed by the named registry key.
  base::Bytes SignNodeStatement(std::string_view registryKeyName,
                                const cspidentity::SecurityNodeStatementBody& body);
  // ==== Fake registry trust material (testkit/fake_registry.h) ==============
  // Everything a client needs to trust the fake registry: its two registry
  // keys, the bundle of both, and a signed routing manifest naming its
  // loopback endpoint. The names are the fake's; any factory makes the same
  // keys from them.

  static constexpr std::string_view kFakeRegistryPreferredKey = "fake-registry-preferred";
  static constexpr std::string_view kFakeRegistryOtherKey = "fake-registry-other";
  static constexpr std::string_view kFakeRegistryRootKey = "fake-registry-artifact-root";
  // The root's validity (2023-11 to 2100-01-01).
  static constexpr std::uint64_t kFakeRegistryRootNotBeforeMS = 1700000000000;
  static constexpr std::uint64_t kFakeRegistryRootNotAfterMS = 4102444800000;

  // The bundle of both fake registry keys for `audience` (each valid from
  // notBeforeMS, inclusive, to notAfterMS, exclusive), preferring
  // kFakeRegistryPreferredKey, which is listed first.
  cspidentity::RegistryTrustBundle FakeRegistryBundle(std::string_view audience,
                                                      std::uint64_t revision,
                                                      std::uint64_t notBeforeMS,
                                                      std::uint64_t notAfterMS);
  // A registry endpoint for a plain TCP server at ip:port: "ip_literal" host,
  // policy "test_loopback" (valid on channel "test" only), no carrier and no
  // TLS profile, the one address as its only target; its id computed.
  static cspconnectioninfo::FixedServiceEndpoint LoopbackRegistryEndpoint(
      const cspconnectioninfo::IPAddress& ip, std::uint16_t port);
  // The artifact root entry of kFakeRegistryRootKey for `audience`; and the
  // manifest of `realm` naming `endpoint`, signed by it (the root valid over
  // the kFakeRegistryRoot* window), issued and valid from issuedAtMS for a day.
  cspconnectioninfo::ArtifactRootEntry FakeRegistryRoot(std::string_view audience,
                                                        std::uint64_t notBeforeMS,
                                                        std::uint64_t notAfterMS);
  cspconnectioninfo::ServiceRoutingManifestEnvelope FakeRegistryManifest(
      std::string_view audience, std::string_view realm,
      const cspconnectioninfo::FixedServiceEndpoint& endpoint, std::uint64_t issuedAtMS);
  // ==== End of the fake registry trust material =============================

  // ---- Embedded product trust constants ----------------------------------
  //
  // The six texts a companion build carries (unpadded base64url, the channel
  // word as is): a "qs-companion" manufacturer bootstrap on the "test" channel,
  // issued at issuedAtMS (ManufacturerBootstrap's times), with build id
  // SHA-256("testkit embedded build").
  // The set also carries this build's release claim: "qs-companion" release
  // kTestCompanionRelease requiring the partner minimums below, signed by the
  // profile's update root, with its manifest digest SHA-256("qs-companion").
  struct EmbeddedTrustTexts {
    std::string Profile, BuildID, Channel, ManifestEnvelope, BundleEnvelope, RegistryEndpointID,
        ReleaseClaim, ReleaseManifestSHA256;
  };
  EmbeddedTrustTexts TestChannelEmbeddedTrust(std::uint64_t issuedAtMS);
  // The same set whose profile carries `authorities` as its account
  // authorities (none: exactly the set above).
  EmbeddedTrustTexts TestChannelEmbeddedTrust(
      std::uint64_t issuedAtMS, std::vector<cspidentity::AccountAuthorityEntry> authorities);
  static constexpr std::uint64_t kTestCompanionRelease = 133;
  static constexpr std::uint64_t kTestDesktopMinimum = 12;
  static constexpr std::uint64_t kTestLinkMinimum = 166;
  static constexpr std::uint64_t kTestMobileMinimum = 28;
  static constexpr std::uint64_t kTestRelayMinimum = 5;
  // The release claim of the embedded test set, decoded (the body signed).
  cspproductrelease::Body TestCompanionReleaseBody();
  // The same set for a fake registry: its manifest names `endpoint` (a
  // loopback endpoint, policy "test_loopback") and its bundle update carries
  // `bundle`, so that a test or the test companion program can swap it in
  // for the build's values and talk to that fake. `authorities`, when given,
  // are the profile's account authorities (e.g. GrantAuthority), so that the
  // bootstraps it verifies carry their account policy and service grants
  // minted under them verify. A later `generation` makes a set a companion
  // that holds an earlier one takes as an advance: root epoch 1 + generation
  // and manifest revision 3 + generation (the bundle's revision is the
  // caller's).
  EmbeddedTrustTexts FakeRegistryEmbeddedTrust(
      const cspconnectioninfo::FixedServiceEndpoint& endpoint,
      const cspidentity::RegistryTrustBundle& bundle, std::uint64_t issuedAtMS,
      std::vector<cspidentity::AccountAuthorityEntry> authorities = {},
      std::uint64_t generation = 0);
  // A release envelope of a test controller ("qs-link", "qs-mobile" or
  // "qs-desktop") at `release` (0: its minimum above), signed by the embedded
  // test set's update root, requiring nothing.
  base::Bytes TestControllerRelease(std::string_view product, std::uint64_t release = 0);
  // The trust file the build compiles in: one "name=value" line per text.
  static std::string EmbeddedTrustFile(const EmbeddedTrustTexts& texts);

  // ---- Producer trusts for produced connection information ----------------
  //
  // A companion producer trust ready to issue at atMS: the bootstrap's parts
  // signed and verified at atMS, companion key "companion-a" as a "companion"
  // identity of the bootstrap's realm (public ID 123456789, "Front desk",
  // generation 1, registered at atMS), bound to a security node statement of
  // the bootstrap's registry key ("registry-a", or "registry-c" when
  // delegated) issued at atMS; its expiry is nodeExpiresAtMS when not 0
  // (else a day later, or the bootstrap's maximum statement expiry when that
  // is sooner). The statement carries the bootstrap's channel; a manufacturer
  // bootstrap whose bundle holds other keys names the one that signs it
  // (registryKey). Aborts the test program when any step fails.
  struct Producer {
    cspconnectioninfo::VerifiedRegistryBootstrapTrust Bootstrap;
    cspconnectioninfo::VerifiedProducerTrust Trust;
    cspidentity::Binding Companion;
    std::string CompanionKey;  // "companion-a"
  };
  // `relayEndpoint`, when given, is the security node's relay endpoint in
  // place of RelayNodeEndpoint("relay.example", "security-node").
  Producer ManufacturerProducer(
      const BootstrapParts& parts, std::uint64_t atMS, std::uint64_t nodeExpiresAtMS = 0,
      std::string_view registryKey = "registry-a",
      const cspconnectioninfo::FixedServiceEndpoint* relayEndpoint = nullptr);
  Producer DelegatedProducer(const DelegatedBootstrap& d, std::uint64_t atMS,
                             std::uint64_t nodeExpiresAtMS = 0);
  // A manufacturer producer trust as above for `companion`, a valid
  // "companion" identity of the bootstrap's realm whose key the test holds
  // (CompanionKey stays empty: sign with SignConnection(key, body)).
  Producer ManufacturerProducerFor(const BootstrapParts& parts,
                                   const cspidentity::Binding& companion, std::uint64_t atMS);
  // ---- Post-join relay registrations (trust_factory_post_join_relay.cpp) ----
  //
  // A companion whose connection information names a relay of the test's
  // choosing (a fake relay on loopback), a prepared route set of that
  // companion, and the companion's proofs and the registry's tickets for its
  // routes, all bound to each other as the registry would bind them.

  struct CompanionRelayTrust {
    Producer Issuer;  // the companion "companion-a" and its producer trust
    cspconnectioninfo::VerifiedConnection Connection;  // a document produced at AtMS
    cspconnectioninfo::VerifiedTrust Trust;            // its trust
    std::uint64_t AtMS = 0;
  };
  // A "qs-companion" manufacturer bootstrap on the "test" channel (issued a
  // minute before atMS) whose security node is `relayEndpoint` (its
  // NodeKeySHA256 is set here to the digest of key "security-node" and its id
  // recomputed), and connection information (id 0x11.., route 0x22..)
  // produced and verified at atMS with continuous reading `continuous`.
  CompanionRelayTrust CompanionTrustWithRelay(cspconnectioninfo::FixedServiceEndpoint relayEndpoint,
                                              std::uint64_t atMS, base::Duration continuous);
  // A registry a test runs (the fake registry's Bundle(), Endpoint() and
  // kPreferredKeyName), for clients that talk to it.
  struct RelayTrustRegistry {
    cspidentity::RegistryTrustBundle Bundle;
    cspconnectioninfo::FixedServiceEndpoint Endpoint;
    std::string KeyName;  // the bundle's preferred key, which signs the node statement
  };
  // The same under `registry`: its bundle (in an update of "root-a") and its
  // endpoint as the manifest's registry endpoint.
  CompanionRelayTrust CompanionTrustWithRelay(cspconnectioninfo::FixedServiceEndpoint relayEndpoint,
                                              std::uint64_t atMS, base::Duration continuous,
                                              const RelayTrustRegistry& registry);
  // The same (under `registry` when it is not null) from bootstrap parts
  // that `bend` changed first: account authorities in the profile, a later
  // bundle revision (the update is then made from the bent bundle when there
  // is a registry).
  CompanionRelayTrust CompanionTrustWithRelay(cspconnectioninfo::FixedServiceEndpoint relayEndpoint,
                                              std::uint64_t atMS, base::Duration continuous,
                                              const RelayTrustRegistry* registry,
                                              const std::function<void(BootstrapParts&)>& bend);
  // A valid proof body for `role` naming `trust`'s connection information:
  // its id, route handle, manifest digest, relay endpoint and companion.
  // RelayTicketFor of its proof gives the matching ticket.
  cspregistryv2::RendezvousRegistrationBody RendezvousBodyFor(
      const cspconnectioninfo::VerifiedTrust& trust, std::string_view role,
      const cspidentity::Binding& requester, const cspregistryv2::IdentityChallenge& challenge,
      std::uint64_t issuedAtMS);
  // The security node's copy of `endpoint` (the NodeKeySHA256 and id above).
  cspconnectioninfo::FixedServiceEndpoint SecurityNodeRelay(
      cspconnectioninfo::FixedServiceEndpoint endpoint);

  struct PostJoinRoute {
    std::string Role;
    base::Bytes Capability;        // the signed capability envelope
    base::Bytes CapabilitySHA256;  // its digest
    base::Bytes RouteAuthorityID;
    base::Bytes RouteHandle;
    std::uint64_t IssuedAtMS = 0;
    std::uint64_t ExpiresAtMS = 0;
  };
  struct PostJoinRoutes {
    // The four inputs of RestorePreparedRouteSet (with the companion's key).
    base::Bytes RouteSet, EnrollmentContext, PreparedBinding, ArtifactAuthority;
    cspregistryv2::PostJoinArtifactAuthority Authority;
    base::Bytes AgentBindingSHA256, CompanionBindingSHA256;
    PostJoinRoute Primary, Retry;  // authority ids 0x41.. / 0x43.., handles 0x42.. / 0x44..
    const PostJoinRoute& Route(std::string_view role) const {
      return role == cspregistryv2::kRouteRoleStatus2Retry ? Retry : Primary;
    }
  };
  // Both capabilities issued at issuedAtMS and living 120000 ms (no longer
  // than the document), signed by the companion's key, under the document's
  // issuance snapshot: its bundle, manifest, endpoints, root and build.
  PostJoinRoutes PostJoinRoutesFor(const CompanionRelayTrust& t, const cspidentity::Binding& agent,
                                   std::uint64_t issuedAtMS);
  // The same under any issuance snapshot, for `companion` with key
  // `companionKeyName`.
  PostJoinRoutes PostJoinRoutesFor(const cspconnectioninfo::IssuanceSnapshot& s,
                                   const cspidentity::Binding& companion,
                                   std::string_view companionKeyName,
                                   const cspidentity::Binding& agent, std::uint64_t issuedAtMS);
  // The companion's signed proof as the "endpoint" of `role` towards `agent`.
  base::Bytes PostJoinEndpointProof(const CompanionRelayTrust& t, const PostJoinRoutes& routes,
                                    std::string_view role, const cspidentity::Binding& agent,
                                    std::uint64_t issuedAtMS);
  // The registry's ticket for that proof, bound to the route, the trust and
  // the route set's authority (RegistryKeyID: the named key's id for the
  // bundle's audience), generation 1, issued at issuedAtMS for 30000 ms.
  // Sign it with SignPostJoinTicket.
  cspregistryv2::PostJoinRelayTicketBody PostJoinEndpointTicket(
      std::string_view registryKeyName, base::ByteView proof, const CompanionRelayTrust& t,
      const PostJoinRoutes& routes, std::string_view role, std::uint64_t issuedAtMS);

  // Sets the manifest's and update's issue, start and expiry times and the
  // claims "iat", "nbf" and "exp" to one window (Unix seconds).
  static void SetDelegationWindow(DelegatedBootstrap& d, std::uint64_t iatS, std::uint64_t expS);

 private:
  CompanionRelayTrust CompanionTrustWithRelayUnder(
      cspconnectioninfo::FixedServiceEndpoint relay, std::uint64_t atMS, base::Duration continuous,
      const RelayTrustRegistry* registry, const std::function<void(BootstrapParts&)>& bend);
  std::map<std::string, base::crypto::Ed25519KeyPair, std::less<>> keys_;
};

}  // namespace testkit
