// The trust factory's registry bootstraps, account delegations, CA
// certificates and relay node statements.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspconnectioninfo/candidate_descriptor.h"
#include "companion/cspconnectioninfo/registry_delegation.h"
#include "companion/cspconnectioninfo/security_node.h"
#include "testkit/must.h"
#include "testkit/trust_factory.h"

namespace testkit {
namespace {

namespace cci = cspconnectioninfo;

constexpr std::uint64_t kDay = 86400000;
constexpr std::string_view kIssuer = "https://account.example";

base::NullableBytes Digest(base::ByteView data) {
  auto d = base::crypto::Sha256(data);
  return base::NullableBytes(base::ByteView(d));
}

void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("trust factory: ") + what);
}

}  // namespace

TrustFactory::BootstrapParts TrustFactory::ManufacturerBootstrap(std::string_view role,
                                                                 std::uint64_t issuedAtMS) {
  BootstrapParts p;
  p.RootKey = "root-a";
  auto root = ArtifactRoot("root-a", "registry.test", issuedAtMS - kDay, issuedAtMS + 40 * kDay);
  p.Profile = ArtifactProfile(role, {root});
  p.Manifest = RoutingManifest(root, "test.realm", 3, issuedAtMS);
  p.Bundle = RegistryBundle(
      "registry.test", 5,
      {RegistryKey("registry-a", "registry.test", issuedAtMS - kDay, issuedAtMS + 40 * kDay)});
  p.Update = BundleUpdate(root, p.Bundle, issuedAtMS);
  return p;
}

TrustFactory::SignedBootstrap TrustFactory::SignBootstrap(const BootstrapParts& parts) {
  cci::RegistryBundleUpdateBody update = parts.Update;
  update.Bundle = TESTKIT_MUST(cspwire::Marshal(parts.Bundle));
  update.BundleSHA256 = Digest(update.Bundle);
  SignedBootstrap out;
  out.Profile = TESTKIT_MUST(cspwire::Marshal(parts.Profile));
  out.Manifest = TESTKIT_MUST(cspwire::Marshal(SignManifest(parts.RootKey, parts.Manifest)));
  out.Update = TESTKIT_MUST(cspwire::Marshal(SignBundleUpdate(parts.RootKey, update)));
  if (!parts.Manifest.RegistryEndpoints.empty())
    out.EndpointID = base::ToBytes(parts.Manifest.RegistryEndpoints[0].EndpointID.view());
  return out;
}

base::Bytes TrustFactory::CACertificate(std::string_view keyName, std::int64_t notBeforeS,
                                        std::int64_t notAfterS) {
  const base::Bytes seed = SeedFor(keyName);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
      EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  Require(key && cert, "CA key");
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), time_t(notBeforeS));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), time_t(notAfterS));
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn = "testkit CA " + std::string(keyName);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Require(ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1, "CA extension");
    X509_EXTENSION_free(ext);
  }
  Require(X509_sign(cert.get(), key.get(), nullptr) > 0, "CA signature");
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  Require(length > 0, "CA encoding");
  base::Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

cci::FixedServiceEndpoint TrustFactory::CompanyRegistryEndpoint(
    std::string_view host, std::vector<base::Bytes> caCertificates) {
  cci::FixedServiceEndpoint e = RegistryEndpoint(host);
  e.NetworkPolicy = std::string(cci::kPolicyCompany);
  e.AllowedTargets = {{"ipv4", base::NullableBytes(base::Bytes{192, 168, 1, 0}), 24}};
  if (!caCertificates.empty()) {
    std::vector<base::NullableBytes> cas;
    for (auto& der : caCertificates) cas.emplace_back(std::move(der));
    e.TLS->Mode = std::string(cci::kTLSModePrivateCA);
    e.TLS->CACertificatesDER = std::move(cas);
  }
  e.EndpointID = base::ByteView(TESTKIT_MUST(cci::EndpointID(e)));
  return e;
}

TrustFactory::DelegatedBootstrap TrustFactory::AccountDelegatedBootstrap(
    std::string_view role, std::uint64_t issuedAtMS, cci::FixedServiceEndpoint endpoint) {
  DelegatedBootstrap d;
  d.Authority = AccountAuthority("account-a", kIssuer, issuedAtMS - kDay, issuedAtMS + 60 * kDay,
                                 {"qs-companion", "qs-desktop", "qs-link", "qs-mobile", "qs-relay"},
                                 {"registry_bootstrap"});
  auto stableRoot = ArtifactRoot("account-a", "registry.company", d.Authority.NotBeforeMS,
                                 d.Authority.NotAfterMS, d.Authority.KeyEpoch);
  BootstrapParts& p = d.Parts;
  p.RootKey = "account-a";
  p.Profile = ArtifactProfile(
      role, {ArtifactRoot("root-a", "registry.test", issuedAtMS - kDay, issuedAtMS + 40 * kDay)},
      {d.Authority});
  p.Manifest = RoutingManifest(stableRoot, "company.realm", 7, issuedAtMS, {std::move(endpoint)});
  p.Bundle = RegistryBundle(
      "registry.company", 7,
      {RegistryKey("registry-c", "registry.company", issuedAtMS - kDay, issuedAtMS + 40 * kDay)});
  p.Update = BundleUpdate(stableRoot, p.Bundle, issuedAtMS);

  const std::uint64_t iat = issuedAtMS / 1000;
  d.Claims = {
      {"version", "1"},
      {"iss", JSONText(kIssuer)},
      {"aud", JSONText(cci::kRegistryDelegationAudience)},
      {"jti", JSONText("0f8e2c1a-5b7d-4e3f-9a6b-1c2d3e4f5a6b")},
      {"company_id", JSONText("6d1f0a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b")},
      {"registry_registration_id", JSONText("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d")},
      {"authority_key_epoch", std::to_string(d.Authority.KeyEpoch)},
      {"bootstrap_revision", "7"},
      {"trust_scope", ""},
      {"stable_root", ""},
      {"registry_audience", JSONText("registry.company")},
      {"registry_realm", JSONText("company.realm")},
      {"registry_key_id", ""},
      {"registry_public_key", ""},
      {"candidate_descriptor_sha256", ""},
      {"manifest_envelope_sha256", ""},
      {"bundle_envelope_sha256", ""},
      {"product_roles", R"(["qs-companion","qs-desktop","qs-link","qs-mobile","qs-relay"])"},
      {"iat", std::to_string(iat)},
      {"nbf", std::to_string(iat)},
      {"exp", std::to_string(iat + 86400)},
  };
  BindDelegationClaims(d);
  return d;
}

void TrustFactory::BindDelegationClaims(DelegatedBootstrap& d) {
  const BootstrapParts& p = d.Parts;
  auto stableRoot = ArtifactRoot(p.RootKey, p.Manifest.Audience, d.Authority.NotBeforeMS,
                                 d.Authority.NotAfterMS, d.Authority.KeyEpoch);
  auto scope =
      cci::accountRegistryScope(d.Authority.Issuer, "6d1f0a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b",
                                "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d", p.Manifest.Audience);
  SetClaim(d, "trust_scope", JSONText(base::EncodeBase64url(scope.ID().first)));
  SetClaim(d, "stable_root",
           JSONText(base::EncodeBase64url(TESTKIT_MUST(cspwire::Marshal(stableRoot)))));
  if (!p.Bundle.Keys.empty()) {
    const auto& key = p.Bundle.Keys[0];
    SetClaim(d, "registry_key_id", JSONText(base::EncodeBase64url(key.KeyID)));
    SetClaim(d, "registry_public_key", JSONText(base::EncodeBase64url(key.PublicKey)));
    cci::RegistryCandidateDescriptor candidate;
    candidate.Domain = std::string(cci::kCandidateDescriptorDomain);
    candidate.Version = 1;
    candidate.Audience = p.Manifest.Audience;
    candidate.Realm = p.Manifest.Realm;
    candidate.PublicKey = key.PublicKey;
    candidate.KeyID = key.KeyID;
    if (!p.Manifest.RegistryEndpoints.empty()) candidate.Endpoint = p.Manifest.RegistryEndpoints[0];
    SetClaim(d, "candidate_descriptor_sha256",
             JSONText(base::EncodeBase64url(
                 base::crypto::Sha256(TESTKIT_MUST(cspwire::Marshal(candidate))))));
  }
  SignedBootstrap signed_ = SignBootstrap(p);
  SetClaim(d, "manifest_envelope_sha256",
           JSONText(base::EncodeBase64url(base::crypto::Sha256(signed_.Manifest))));
  SetClaim(d, "bundle_envelope_sha256",
           JSONText(base::EncodeBase64url(base::crypto::Sha256(signed_.Update))));
}

std::string TrustFactory::JSONText(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

void TrustFactory::SetClaim(DelegatedBootstrap& d, std::string_view name, std::string rawJSON) {
  for (auto& [member, value] : d.Claims) {
    if (member == name) {
      value = std::move(rawJSON);
      return;
    }
  }
  d.Claims.emplace_back(std::string(name), std::move(rawJSON));
}

std::string TrustFactory::DelegationPayload(const DelegatedBootstrap& d) {
  std::string out = "{";
  for (const auto& [member, value] : d.Claims) {
    if (out.size() > 1) out += ",";
    out += JSONText(member) + ":" + value;
  }
  return out + "}";
}

std::string TrustFactory::SignDelegation(const DelegatedBootstrap& d) {
  return AccountJWS("account-a", AccountHeader(d.Authority, cci::kRegistryDelegationType),
                    DelegationPayload(d));
}

cci::FixedServiceEndpoint TrustFactory::RelayNodeEndpoint(std::string_view host,
                                                          std::string_view nodeKeyName) {
  cci::FixedServiceEndpoint e = RegistryEndpoint(host);
  e.Service = std::string(cci::kServiceRelay);
  e.Carrier = std::string(cci::kCarrierWSS);
  e.NodeKeySHA256 = Digest(PublicKey(nodeKeyName));
  e.EndpointID = base::ByteView(TESTKIT_MUST(cci::EndpointID(e)));
  return e;
}

cspidentity::SecurityNodeStatementBody TrustFactory::BootstrapNodeStatement(
    const cci::ArtifactRootEntry& root, const cspidentity::RegistryTrustBundle& bundle,
    std::string_view realm, base::ByteView manifestSHA256, std::uint64_t issuedAtMS,
    const cci::FixedServiceEndpoint* relayEndpoint) {
  auto endpoint =
      relayEndpoint ? *relayEndpoint : RelayNodeEndpoint("relay.example", "security-node");
  cspidentity::SecurityNodeStatementBody s = NodeStatement(
      root.Audience, bundle.PreferredKeyID, issuedAtMS, TESTKIT_MUST(cspwire::Marshal(endpoint)));
  s.Realm = cspidentity::Realm(std::string(realm));
  s.ServiceManifestSHA256 = manifestSHA256;
  s.NodeKeySHA256 = endpoint.NodeKeySHA256;
  s.ExpiresAtMS = issuedAtMS + kDay;
  return s;
}

base::Bytes TrustFactory::SignNodeStatement(std::string_view registryKeyName,
                                            const cspidentity::SecurityNodeStatementBody& body) {
  return SignEnvelope(registryKeyName, cci::kSecurityNodeSignatureLabel,
                      TESTKIT_MUST(cspwire::Marshal(body)));
}

}  // namespace testkit
