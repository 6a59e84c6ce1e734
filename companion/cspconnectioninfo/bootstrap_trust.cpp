#include "companion/cspconnectioninfo/bootstrap_trust.h"

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspconnectioninfo/candidate_descriptor.h"
#include "companion/cspidentity/account_authority.h"
#include "companion/cspwire/fields.h"

namespace cspconnectioninfo {

VerifiedRegistryBootstrapTrust::VerifiedRegistryBootstrapTrust() = default;
VerifiedRegistryBootstrapTrust::VerifiedRegistryBootstrapTrust(
    const VerifiedRegistryBootstrapTrust&) = default;
VerifiedRegistryBootstrapTrust& VerifiedRegistryBootstrapTrust::operator=(
    const VerifiedRegistryBootstrapTrust&) = default;
VerifiedRegistryBootstrapTrust::~VerifiedRegistryBootstrapTrust() = default;

void VerifiedRegistryBootstrapTrust::seal() {
  scopeAndRoleHold_ = material_.registryScope.MatchesAudience(material_.root.Audience) &&
                      cspidentity::AccountProductRole(role_);
  RegistryBundleUpdateBody update;
  updateDecoded_ = !cspwire::UnmarshalExact(registryBundleEnvelope_.Body, update);
  if (updateDecoded_) {
    updateIssuedAtMS_ = update.IssuedAtMS;
    updateNotBeforeMS_ = update.NotBeforeMS;
    updateExpiresAtMS_ = update.ExpiresAtMS;
  }
  // Each form is judged at its own first millisecond, where its window holds
  // whenever the rest of it is well formed.
  const ArtifactRootEntry& root = material_.root;
  rootFormValid_ = !root.validateAt(root.NotBeforeMS);
  const ServiceRoutingManifestBody& manifest = material_.manifest;
  manifestFormValid_ = !manifest.validate(channel_, manifest.NotBeforeMS);
  bundle_ = cspidentity::CheckedBundle(material_.bundle);
}

base::Error VerifiedRegistryBootstrapTrust::RequireCurrentAt(base::WallTime now) const {
  const auto nowMS = presentMillis(now);
  if (!sealed_ || !nowMS || !scopeAndRoleHold_) return ErrBootstrapAuthorityUnavailable;
  if (material_.delegation && material_.delegation->requireAt(*nowMS))
    return ErrBootstrapDelegation;
  if (!updateDecoded_ || !trustDocumentWindowHolds(updateIssuedAtMS_, updateNotBeforeMS_,
                                                   updateExpiresAtMS_, *nowMS, channel_))
    return ErrBootstrapUpdateWindow;
  const ArtifactRootEntry& root = material_.root;
  const ServiceRoutingManifestBody& manifest = material_.manifest;
  if (material_.maximumExpiresAtMS < *nowMS || !rootFormValid_ || *nowMS < root.NotBeforeMS ||
      *nowMS > root.NotAfterMS || !manifestFormValid_ ||
      !trustDocumentWindowHolds(manifest.IssuedAtMS, manifest.NotBeforeMS, manifest.ExpiresAtMS,
                                *nowMS, channel_) ||
      !bundle_.CurrentAt(now))
    return ErrBootstrapAuthorityExpired;
  return {};
}

cspidentity::Realm VerifiedRegistryBootstrapTrust::Realm() const {
  return sealed_ ? cspidentity::Realm(material_.manifest.Realm) : cspidentity::Realm();
}

ArtifactRootEntry VerifiedRegistryBootstrapTrust::Root() const {
  return sealed_ ? material_.root : ArtifactRootEntry();
}

ServiceRoutingManifestBody VerifiedRegistryBootstrapTrust::Manifest() const {
  return sealed_ ? cloneManifest(material_.manifest) : ServiceRoutingManifestBody();
}

cspidentity::RegistryTrustBundle VerifiedRegistryBootstrapTrust::RegistryBundle() const {
  return sealed_ ? material_.bundle : cspidentity::RegistryTrustBundle();
}

FixedServiceEndpoint VerifiedRegistryBootstrapTrust::RegistryEndpoint() const {
  return sealed_ ? cloneEndpoint(material_.registryEndpoint) : FixedServiceEndpoint();
}

RegistryTrustScope VerifiedRegistryBootstrapTrust::RegistryScope() const {
  return sealed_ ? material_.registryScope : RegistryTrustScope();
}

std::uint64_t VerifiedRegistryBootstrapTrust::MaximumStatementExpiryMS() const {
  return sealed_ ? material_.maximumExpiresAtMS : 0;
}

std::array<std::uint8_t, 32> VerifiedRegistryBootstrapTrust::ArtifactUpdateSHA256() const {
  return sealed_ ? material_.artifactUpdateSHA256 : std::array<std::uint8_t, 32>{};
}

std::array<std::uint8_t, 32> VerifiedRegistryBootstrapTrust::ManifestSHA256() const {
  return sealed_ ? material_.manifestSHA256 : std::array<std::uint8_t, 32>{};
}

VerifiedArtifactProfile VerifiedRegistryBootstrapTrust::Profile() const {
  return sealed_ ? profile_ : VerifiedArtifactProfile();
}

ServiceRoutingManifestEnvelope VerifiedRegistryBootstrapTrust::ManifestEnvelope() const {
  return sealed_ ? manifestEnvelope_ : ServiceRoutingManifestEnvelope();
}

RegistryBundleUpdateEnvelope VerifiedRegistryBootstrapTrust::RegistryBundleEnvelope() const {
  return sealed_ ? registryBundleEnvelope_ : RegistryBundleUpdateEnvelope();
}

base::Result<cspidentity::AccountVerificationPolicy> VerifiedRegistryBootstrapTrust::AccountPolicy()
    const {
  if (!sealed_) return base::Fail(cspidentity::ErrAccountAuthority);
  return profile_.AccountPolicy();
}

std::optional<RegistryDelegationContext> VerifiedRegistryBootstrapTrust::DelegationContext() const {
  if (!sealed_ || !material_.delegation) return std::nullopt;
  const verifiedRegistryDelegation& d = *material_.delegation;
  return RegistryDelegationContext{d.companyID(), d.registrationID(),
                                   d.document().Authority().Issuer, d.scope(), d.expiresAtMS()};
}

std::shared_ptr<const verifiedRegistryDelegation> VerifiedRegistryBootstrapTrust::Delegation()
    const {
  return sealed_ ? material_.delegation : nullptr;
}

std::string VerifiedRegistryBootstrapTrust::PublicRegistryDelegation() const {
  if (!sealed_ || !material_.delegation) return {};
  return material_.delegation->Compact();
}

bool VerifiedRegistryBootstrapTrust::MatchesArtifactProfile(
    const VerifiedArtifactProfile& profile) const {
  const base::Bytes& given = profile.Encoded();
  const base::Bytes& stored = profile_.Encoded();
  return sealed_ && !given.empty() && given.size() == stored.size() &&
         std::equal(given.begin(), given.end(), stored.begin());
}

bool VerifiedRegistryBootstrapTrust::MatchesRegistryCandidate(base::ByteView descriptor) const {
  if (!sealed_ || !material_.delegation) return false;
  auto parsed = ParseRegistryCandidateDescriptor(descriptor);
  if (!parsed) return false;
  RegistryCandidateDescriptor expected;
  expected.Domain = std::string(kCandidateDescriptorDomain);
  expected.Version = 1;
  expected.Audience = material_.root.Audience;
  expected.Realm = material_.manifest.Realm;
  expected.PublicKey = base::NullableBytes::Empty();
  for (const auto& key : material_.bundle.Keys) {
    if (key.KeyID.size() == material_.bundle.PreferredKeyID.size() &&
        base::crypto::ConstantTimeEqual(key.KeyID, material_.bundle.PreferredKeyID)) {
      expected.PublicKey = key.PublicKey;
      break;
    }
  }
  expected.KeyID = material_.bundle.PreferredKeyID;
  expected.Endpoint = cloneEndpoint(material_.registryEndpoint);
  auto encoded = cspwire::Marshal(expected);
  return encoded && parsed->Audience == material_.root.Audience &&
         encoded->size() == descriptor.size() &&
         std::equal(encoded->begin(), encoded->end(), descriptor.begin());
}

base::Result<std::array<std::uint8_t, 32>>
VerifiedRegistryBootstrapTrust::CustomerRuntimeScopeDigest() const {
  if (!sealed_) return base::Fail(cspidentity::ErrAccountAuthority);
  const auto context = DelegationContext();
  return customerRuntimeScopeDigest(
      material_.registryScope,
      context ? std::optional<std::string>(context->RegistrationID) : std::nullopt,
      material_.manifest.Realm, material_.bundle.PreferredKeyID);
}

producerAuthorityObjects VerifiedRegistryBootstrapTrust::Material() const {
  return sealed_ ? cloneAuthorityObjects(material_) : producerAuthorityObjects();
}

std::string VerifiedRegistryBootstrapTrust::String() const {
  return "verified Registry bootstrap trust [redacted]";
}

void PrintTo(const VerifiedRegistryBootstrapTrust& trust, std::ostream* os) {
  *os << trust.String();
}

}  // namespace cspconnectioninfo
