#include "companion/cspconnectioninfo/registry_delegation.h"

#include "base/ct.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspconnectioninfo/ca_certificate_time.h"
#include "companion/cspconnectioninfo/candidate_descriptor.h"
#include "companion/cspconnectioninfo/delegation_bytes.h"
#include "companion/cspidentity/identity_text.h"
#include "companion/cspwire/fields.h"

namespace cspconnectioninfo {
namespace {

struct AccountScopeDescription {
  std::string Domain, Mode, Audience, Issuer, Company, Registration;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using D = AccountScopeDescription;
    return cspwire::CborRecord(Field<&D::Domain>(1), Field<&D::Mode>(2), Field<&D::Audience>(3),
                               Field<&D::Issuer>(4), Field<&D::Company>(5),
                               Field<&D::Registration>(6));
  }
};

bool ValidRealm(std::string_view text) { return !cspidentity::Realm(std::string(text)).Validate(); }

bool Counter(std::uint64_t v) { return v != 0 && v <= cspwire::kMaxProtocolTime; }

// `text` is the unpadded base64url of `bytes`.
bool NamesBytes(std::string_view text, base::ByteView bytes) {
  const std::string expected = base::EncodeBase64url(bytes);
  return expected.size() == text.size() &&
         base::crypto::ConstantTimeEqual(base::AsBytes(expected), base::AsBytes(text));
}

bool ContainsRole(const std::vector<std::string>& roles, std::string_view role) {
  for (const auto& r : roles)
    if (r == role) return true;
  return false;
}

}  // namespace

base::Result<publicRegistryDelegationClaims> parseRegistryDelegationClaims(base::ByteView payload) {
  const auto rejected = base::Fail(cspidentity::ErrAccountAuthority);
  const std::string_view json = base::AsString(payload);
  if (cspwire::RequireJSONObjectFields(json, kMaxDelegationClaimsBytes,
                                       {"version",
                                        "iss",
                                        "aud",
                                        "jti",
                                        "company_id",
                                        "registry_registration_id",
                                        "authority_key_epoch",
                                        "bootstrap_revision",
                                        "trust_scope",
                                        "stable_root",
                                        "registry_audience",
                                        "registry_realm",
                                        "registry_key_id",
                                        "registry_public_key",
                                        "candidate_descriptor_sha256",
                                        "manifest_envelope_sha256",
                                        "bundle_envelope_sha256",
                                        "product_roles",
                                        "iat",
                                        "nbf",
                                        "exp"}))
    return rejected;
  publicRegistryDelegationClaims c;
  if (cspwire::DecodeJSONObject(json, kMaxDelegationClaimsBytes, c)) return rejected;
  if (c.Version != 1 || !delegationUUID(c.ID) || !delegationUUID(c.CompanyID) ||
      !delegationUUID(c.RegistrationID) || !Counter(c.Revision) || !Counter(c.KeyEpoch) ||
      !ValidRealm(c.RegistryAudience) || !ValidRealm(c.Realm) || c.IssuedAtS != c.NotBeforeS ||
      c.ExpiresAtS <= c.IssuedAtS || c.ExpiresAtS - c.IssuedAtS > kMaxDelegationLifetimeS)
    return rejected;
  return c;
}

RegistryTrustScope accountRegistryScope(std::string_view issuer, std::string_view companyID,
                                        std::string_view registrationID,
                                        std::string_view registryAudience) {
  if (!delegationUUID(companyID) || !delegationUUID(registrationID) ||
      !ValidRealm(registryAudience) || issuer.empty())
    return {};
  auto encoded = cspwire::Marshal(AccountScopeDescription{
      std::string(kRegistryTrustScopeLabel), std::string(kScopeModeAccountDelegated),
      std::string(registryAudience), std::string(issuer), std::string(companyID),
      std::string(registrationID)});
  if (!encoded) return {};
  return RegistryTrustScope::FromDerivation(base::crypto::Sha256(*encoded),
                                            std::string(registryAudience));
}

base::Error verifiedRegistryDelegation::requireAt(std::uint64_t nowMS) const {
  if (expiresAtMS_ == 0 || issuedAtMS_ > nowMS || nowMS >= expiresAtMS_ ||
      !scope_.MatchesAudience(root_.Audience) || document_.RequireCurrentAt(nowMS))
    return cspidentity::ErrAccountAuthority;
  return {};
}

base::Error verifiedRegistryDelegation::matchesProfile(std::uint64_t nowMS,
                                                       const ArtifactTrustProfile& profile) const {
  auto encoded = cspwire::Marshal(profile);
  if (!encoded || requireAt(nowMS) ||
      !base::crypto::ConstantTimeEqual(base::crypto::Sha256(*encoded), profileSHA256_) ||
      !ContainsRole(roles_, profile.ProductRole))
    return cspidentity::ErrAccountAuthority;
  return {};
}

base::Result<std::shared_ptr<const verifiedRegistryDelegation>> verifyRegistryDelegation(
    std::string_view compact, const ServiceRoutingManifestEnvelope& manifestEnvelope,
    std::uint64_t nowMS, const ArtifactTrustProfile& profile,
    const RegistryBundleUpdateEnvelope& bundleEnvelope) {
  const auto rejected = base::Fail(cspidentity::ErrAccountAuthority);

  // The document under the packaged authorities of the local role.
  auto policy = cspidentity::NewPackagedAccountVerificationPolicy(profile.ProductRole,
                                                                  profile.AccountAuthorities);
  if (!policy) return rejected;
  auto document = cspidentity::VerifyAccountDocument(*policy, compact, kRegistryDelegationType,
                                                     kRegistryDelegationAudience, nowMS);
  if (!document) return rejected;
  const cspidentity::AccountAuthorityEntry authority = document->Authority();
  auto payload = document->Payload();
  if (!payload) return rejected;
  auto claims = parseRegistryDelegationClaims(*payload);
  if (!claims) return rejected;
  const publicRegistryDelegationClaims& c = *claims;

  // Roles: ascending without repeats, known, carried by the authority, and
  // including the local one.
  if (c.Roles.empty() || c.Roles.size() > 5 || !ContainsRole(c.Roles, profile.ProductRole))
    return rejected;
  for (std::size_t i = 0; i < c.Roles.size(); ++i) {
    if (!cspidentity::AccountProductRole(c.Roles[i]) ||
        !ContainsRole(authority.ProductRoles, c.Roles[i]) ||
        (i > 0 && !(c.Roles[i - 1] < c.Roles[i])))
      return rejected;
  }

  // The stable root is the signing authority key, serving as the update root
  // of the delegated registry.
  auto rootBytes = delegationBytes(c.StableRoot, kMaxStableRootBytes);
  if (!rootBytes) return rejected;
  ArtifactRootEntry root;
  if (cspwire::UnmarshalExact(*rootBytes, root) || root.validateAt(nowMS) ||
      root.Audience != c.RegistryAudience)
    return rejected;
  if (root.RootEpoch != authority.KeyEpoch || authority.KeyEpoch != c.KeyEpoch ||
      root.PublicKey.size() != authority.PublicKey.size() ||
      !base::crypto::ConstantTimeEqual(root.PublicKey, authority.PublicKey) ||
      root.NotBeforeMS != authority.NotBeforeMS || root.NotAfterMS != authority.NotAfterMS)
    return rejected;

  RegistryTrustScope scope =
      accountRegistryScope(authority.Issuer, c.CompanyID, c.RegistrationID, c.RegistryAudience);
  auto [scopeID, scopeValid] = scope.ID();
  if (!scopeValid || !NamesBytes(c.Scope, scopeID)) return rejected;

  // Both envelopes byte-exact as the delegation names them.
  auto manifestSHA256 = envelopeEncodingSHA256(manifestEnvelope);
  auto bundleSHA256 = envelopeEncodingSHA256(bundleEnvelope);
  if (!manifestSHA256 || !bundleSHA256 || !NamesBytes(c.ManifestSHA256, *manifestSHA256) ||
      !NamesBytes(c.BundleSHA256, *bundleSHA256))
    return rejected;
  if (!signedEnvelopeForm(manifestEnvelope.Body, manifestEnvelope.Signature) ||
      !signedEnvelopeForm(bundleEnvelope.Body, bundleEnvelope.Signature))
    return rejected;
  if (verifyUpdateSignature(kManifestSignatureLabel, manifestEnvelope.Body,
                            manifestEnvelope.Signature, root.PublicKey) ||
      verifyUpdateSignature(kBundleUpdateSignatureLabel, bundleEnvelope.Body,
                            bundleEnvelope.Signature, root.PublicKey))
    return rejected;

  ServiceRoutingManifestBody manifest;
  RegistryBundleUpdateBody update;
  cspidentity::RegistryTrustBundle bundle;
  if (cspwire::UnmarshalExact(manifestEnvelope.Body, manifest) ||
      cspwire::UnmarshalExact(bundleEnvelope.Body, update) ||
      cspwire::UnmarshalExact(update.Bundle, bundle))
    return rejected;
  if (manifest.RegistryEndpoints.size() != 1 || bundle.Keys.size() != 1 ||
      manifest.Realm != c.Realm)
    return rejected;
  const std::uint64_t iatMS = c.IssuedAtS * 1000, nbfMS = c.NotBeforeS * 1000,
                      expMS = c.ExpiresAtS * 1000;
  if (c.ExpiresAtS > cspwire::kMaxProtocolTime / 1000 || c.Revision != manifest.ManifestRevision ||
      c.Revision != bundle.Revision || manifest.IssuedAtMS != iatMS ||
      manifest.NotBeforeMS != nbfMS || manifest.ExpiresAtMS != expMS ||
      update.IssuedAtMS != manifest.IssuedAtMS || update.NotBeforeMS != manifest.NotBeforeMS ||
      update.ExpiresAtMS != manifest.ExpiresAtMS)
    return rejected;

  const cspidentity::RegistryTrustKey& key = bundle.Keys[0];
  if (!NamesBytes(c.KeyID, key.KeyID) || !NamesBytes(c.PublicKey, key.PublicKey) ||
      bundle.PreferredKeyID.size() != key.KeyID.size() ||
      !base::crypto::ConstantTimeEqual(bundle.PreferredKeyID, key.KeyID) ||
      base::crypto::ConstantTimeEqual(key.PublicKey, authority.PublicKey) || key.NotAfterMS < expMS)
    return rejected;

  // The registry candidate this delegation describes.
  RegistryCandidateDescriptor candidate;
  candidate.Domain = std::string(kCandidateDescriptorDomain);
  candidate.Version = 1;
  candidate.Audience = c.RegistryAudience;
  candidate.Realm = c.Realm;
  candidate.PublicKey = key.PublicKey;
  candidate.KeyID = key.KeyID;
  candidate.Endpoint = cloneEndpoint(manifest.RegistryEndpoints[0]);
  auto candidateBytes = cspwire::Marshal(candidate);
  if (!candidateBytes || !ParseRegistryCandidateDescriptor(*candidateBytes) ||
      !NamesBytes(c.CandidateSHA256, base::crypto::Sha256(*candidateBytes)))
    return rejected;

  // Every private CA of the endpoint is valid now and outlasts the delegation.
  if (candidate.Endpoint.TLS && candidate.Endpoint.TLS->CACertificatesDER) {
    for (const auto& der : *candidate.Endpoint.TLS->CACertificatesDER)
      if (!caCertificateCovers(der, nowMS, c.ExpiresAtS)) return rejected;
  }

  auto profileBytes = cspwire::Marshal(profile);
  if (!profileBytes) return rejected;
  auto out = std::make_shared<verifiedRegistryDelegation>();
  out->document_ = std::move(*document);
  out->root_ = std::move(root);
  out->scope_ = std::move(scope);
  out->profileSHA256_ = base::crypto::Sha256(*profileBytes);
  out->manifestSHA256_ = *manifestSHA256;
  out->bundleSHA256_ = *bundleSHA256;
  out->roles_ = c.Roles;
  out->companyID_ = c.CompanyID;
  out->registrationID_ = c.RegistrationID;
  out->issuedAtMS_ = iatMS;
  out->expiresAtMS_ = expMS;
  if (out->matchesProfile(nowMS, profile)) return rejected;
  return std::shared_ptr<const verifiedRegistryDelegation>(std::move(out));
}

}  // namespace cspconnectioninfo
