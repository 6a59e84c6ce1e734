#include "companion/cspconnectioninfo/producer_trust.h"

#include <algorithm>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspconnectioninfo/producer_companion_role.h"
#include "companion/cspwire/fields.h"

namespace cspconnectioninfo {
namespace {

bool AllZero(const std::array<std::uint8_t, 32>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

template <typename Envelope>
bool EnvelopeShape(const Envelope& e) {
  return !e.Body.empty() && e.Body.size() <= kMaxSignedUpdateBodyBytes && e.Signature.size() == 64;
}

// The record whose digest names one producer authority.
struct AuthorityIdentityRecord {
  std::string Domain;
  std::uint64_t Version = 0;
  std::string ProductRole;
  base::NullableBytes ArtifactBuildID;
  std::string Channel;
  cspidentity::Binding Companion;
  ArtifactRootEntry Root;
  ServiceRoutingManifestBody Manifest;
  cspidentity::RegistryTrustBundle RegistryBundle;
  FixedServiceEndpoint RegistryEndpoint;
  FixedServiceEndpoint RelayEndpoint;
  ServiceRoutingManifestEnvelope ManifestEnvelope;
  RegistryBundleUpdateEnvelope RegistryBundleEnvelope;
  std::uint64_t MaximumExpiresAtMS = 0;
  base::NullableBytes SecurityNodeStatement;  // left out when empty
  base::NullableBytes TrustScopeID;
  std::string PublicDelegation;  // left out without a delegation

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = AuthorityIdentityRecord;
    return cspwire::CborRecord(
        Field<&R::Domain>(1), Field<&R::Version>(2), Field<&R::ProductRole>(3),
        Field<&R::ArtifactBuildID>(4), Field<&R::Channel>(5), Field<&R::Companion>(6),
        Field<&R::Root>(7), Field<&R::Manifest>(8), Field<&R::RegistryBundle>(9),
        Field<&R::RegistryEndpoint>(10), Field<&R::RelayEndpoint>(11),
        Field<&R::ManifestEnvelope>(12), Field<&R::RegistryBundleEnvelope>(13),
        Field<&R::MaximumExpiresAtMS>(14),
        Field<&R::SecurityNodeStatement>(15, cspwire::kOmitEmpty), Field<&R::TrustScopeID>(16),
        Field<&R::PublicDelegation>(17, cspwire::kOmitEmpty));
  }
};

}  // namespace

VerifiedProducerTrust::VerifiedProducerTrust() = default;
VerifiedProducerTrust::VerifiedProducerTrust(const VerifiedProducerTrust&) = default;
VerifiedProducerTrust& VerifiedProducerTrust::operator=(const VerifiedProducerTrust&) = default;
VerifiedProducerTrust::~VerifiedProducerTrust() = default;

cspidentity::Binding VerifiedProducerTrust::Companion() const { return companion_; }
ArtifactRootEntry VerifiedProducerTrust::Root() const { return root_; }
cspidentity::RegistryTrustBundle VerifiedProducerTrust::RegistryBundle() const {
  return registryBundle_.bundle();
}

bool ProducerAuthorityIdentity::Equal(const ProducerAuthorityIdentity& other) const {
  return !AllZero(digest) && base::crypto::ConstantTimeEqual(digest, other.digest);
}

bool VerifiedProducerTrust::structureHolds() const {
  const cspidentity::RegistryTrustBundle& bundle = registryBundle_.bundle();
  return !AllZero(artifactBuildID_) && registryScope_.MatchesAudience(root_.Audience) &&
         !AllZero(artifactUpdateSHA256_) && !channel_.empty() && !companion_.Validate() &&
         companion_.Kind == kCompanionKind && !root_.Audience.empty() && root_.RootEpoch != 0 &&
         manifest_.Audience == root_.Audience && manifest_.Realm == companion_.Realm.text() &&
         bundle.Audience == root_.Audience && registryEndpoint_.Service == kServiceRegistry &&
         relayEndpoint_.Service == kServiceRelay && maximumExpiresAtMS_ != 0 &&
         EnvelopeShape(manifestEnvelope_) && EnvelopeShape(registryBundleEnvelope_);
}

bool VerifiedProducerTrust::nodeBoundHolds() const {
  const FixedServiceEndpoint nodeEndpoint = securityNode_.Endpoint();
  return securityNode_.Sealed() && nodeEndpoint.EndpointID.size() == 32 &&
         nodeEndpoint.EndpointID.size() == relayEndpoint_.EndpointID.size() &&
         base::crypto::ConstantTimeEqual(nodeEndpoint.EndpointID, relayEndpoint_.EndpointID);
}

// Every field is written only by the makers, each of which ends here; copies
// carry the judgement along with the fields it was made from.
void VerifiedProducerTrust::seal() {
  structureValid_ = structureHolds();
  nodeBound_ = nodeBoundHolds();
}

base::Error VerifiedProducerTrust::validServiceAt(std::uint64_t nowMS, bool checkTime) const {
  if (!structureValid_) return ErrProducerAuthority;
  if (!checkTime) return {};
  if (delegation_ && delegation_->requireAt(nowMS)) return ErrProducerDelegation;
  if (nowMS > cspwire::kMaxProtocolTime || nowMS < root_.NotBeforeMS || nowMS > root_.NotAfterMS ||
      nowMS < manifest_.NotBeforeMS || nowMS > manifest_.ExpiresAtMS ||
      nowMS > maximumExpiresAtMS_ ||
      !registryBundle_.CurrentAt(base::WallTime::FromUnixMillis(std::int64_t(nowMS))))
    return ErrProducerExpired;
  return {};
}

base::Error VerifiedProducerTrust::validAt(std::uint64_t nowMS, bool checkTime) const {
  if (base::Error err = validServiceAt(nowMS, checkTime)) return err;
  if (!nodeBound_ || (checkTime && securityNode_.RequireCurrentAt(
                                       base::WallTime::FromUnixMillis(std::int64_t(nowMS)))))
    return ErrProducerNodeAuthority;
  return {};
}

base::Error VerifiedProducerTrust::RequireCurrentAt(base::WallTime now) const {
  const auto nowMS = presentMillis(now);
  if (!nowMS) return ErrProducerAuthority;
  return validAt(*nowMS, true);
}

std::string VerifiedProducerTrust::ProductRole() const {
  return validAt(0, false) ? std::string() : std::string(kCompanionRole);
}

std::string VerifiedProducerTrust::Channel() const {
  return validAt(0, false) ? std::string() : channel_;
}

std::array<std::uint8_t, 32> VerifiedProducerTrust::ArtifactUpdateSHA256() const {
  return validAt(0, false) ? std::array<std::uint8_t, 32>{} : artifactUpdateSHA256_;
}

bool VerifiedProducerTrust::MatchesCompanion(const cspidentity::Binding& binding) const {
  return !validAt(0, false) && companion_.Equal(binding);
}

base::Result<ProducerAuthorityIdentity> VerifiedProducerTrust::AuthorityIdentity() const {
  if (validAt(0, false)) return base::Fail(ErrProducerAuthority);
  AuthorityIdentityRecord r;
  r.Domain = std::string(kProducerAuthorityIdentityDomain);
  r.Version = 1;
  r.ProductRole = std::string(kCompanionRole);
  r.ArtifactBuildID = base::NullableBytes(base::ByteView(artifactBuildID_));
  r.Channel = channel_;
  r.Companion = companion_;
  r.Root = root_;
  r.Manifest = cloneManifest(manifest_);
  r.RegistryBundle = registryBundle_.bundle();
  r.RegistryEndpoint = cloneEndpoint(registryEndpoint_);
  r.RelayEndpoint = cloneEndpoint(relayEndpoint_);
  r.ManifestEnvelope = manifestEnvelope_;
  r.RegistryBundleEnvelope = registryBundleEnvelope_;
  r.MaximumExpiresAtMS = maximumExpiresAtMS_;
  const base::Bytes statement = securityNode_.StatementBytes();
  if (!statement.empty()) r.SecurityNodeStatement = base::NullableBytes(statement);
  const auto scopeID = registryScope_.ID().first;
  r.TrustScopeID = base::NullableBytes(base::ByteView(scopeID));
  if (delegation_) r.PublicDelegation = delegation_->Compact();
  auto encoded = cspwire::Marshal(r);
  if (!encoded || encoded->empty()) return base::Fail(ErrProducerIdentity);
  ProducerAuthorityIdentity identity;
  identity.digest = base::crypto::Sha256(*encoded);
  base::Wipe(*encoded);
  return identity;
}

std::uint64_t VerifiedProducerTrust::MaximumConnectionExpiryMS() const {
  if (validAt(0, false)) return 0;
  return std::min(maximumExpiresAtMS_, securityNode_.StatementExpiresAtMS());
}

base::Result<ProducerEnvelopes> VerifiedProducerTrust::ProducerEnvelopeObjects() const {
  if (validAt(0, false)) return base::Fail(ErrProducerAuthority);
  return ProducerEnvelopes{manifestEnvelope_, registryBundleEnvelope_};
}

std::string VerifiedProducerTrust::String() const { return "verified producer trust [redacted]"; }

void PrintTo(const VerifiedProducerTrust& trust, std::ostream* os) { *os << trust.String(); }

}  // namespace cspconnectioninfo
