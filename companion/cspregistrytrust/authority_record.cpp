#include "companion/cspregistrytrust/authority_record.h"

#include <algorithm>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspwire/fields.h"

namespace cspregistrytrust {
namespace {

const std::uint8_t kZero[1] = {0};

bool Is32(base::ByteView b) { return b.size() == 32; }
bool AllZero(base::ByteView b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}
base::Bytes Copy(base::ByteView b) { return base::Bytes(b.begin(), b.end()); }
bool Equal(base::ByteView a, base::ByteView b) { return std::ranges::equal(a, b); }

// A usable validation time: set and not before the epoch.
std::optional<std::uint64_t> Millis(base::WallTime now) {
  auto ms = now.UnixMillis();
  if (!ms || *ms < 0) return std::nullopt;
  return std::uint64_t(*ms);
}

base::Result<base::Bytes> EncodeBundle(const cspidentity::RegistryTrustBundle& b) {
  auto bytes = cspwire::Marshal(b);
  if (!bytes || bytes->empty() || bytes->size() > kMaxBundleBytes)
    return std::unexpected(ErrBundleEncoding);
  return bytes;
}

}  // namespace

cspvault::RecordID AuthorityRecordID(base::ByteView scopeID, std::string_view audience) {
  return base::crypto::Sha256(
      {base::AsBytes(kAuthorityDomain), kZero, scopeID, kZero, base::AsBytes(audience)});
}

const cspvault::RecordID& LegacyV1RecordID() {
  static const cspvault::RecordID id = base::crypto::Sha256(base::AsBytes(kLegacyV1Label));
  return id;
}

cspvault::RecordID LegacyV2RecordID(std::string_view audience) {
  return base::crypto::Sha256({base::AsBytes(kLegacyV2Label), kZero, base::AsBytes(audience)});
}

base::Result<PreparedAuthority> PrepareAuthority(const AuthorityMaterial& m) {
  const auto fail = [] { return std::unexpected(ErrVerifiedAuthority); };
  auto rootBytes = cspwire::Marshal(m.Root);
  auto manifestBytes = cspwire::Marshal(m.Manifest);
  auto bundleBytes = cspwire::Marshal(m.Bundle);
  auto endpointID = cspconnectioninfo::EndpointID(m.Endpoint);
  if (!rootBytes || !manifestBytes || !bundleBytes || !endpointID) return fail();
  auto [scopeID, scopeOK] = m.Scope.ID();
  if (!scopeOK) return fail();
  const auto& root = m.Root;
  const auto& man = m.Manifest;
  const auto& bundle = m.Bundle;
  if (!m.Scope.MatchesAudience(root.Audience)) return fail();
  if (!Is32(root.RootKeyID) || !Is32(root.PublicKey) || !Is32(man.RootKeyID) ||
      !Is32(m.Endpoint.EndpointID))
    return fail();
  if (root.Audience.empty() || root.Audience != man.Audience || root.Audience != bundle.Audience)
    return fail();
  if (root.RootEpoch == 0 || root.RootEpoch != man.RootEpoch || man.ManifestRevision == 0 ||
      bundle.Revision == 0)
    return fail();
  if (!base::crypto::ConstantTimeEqual(root.RootKeyID, man.RootKeyID) ||
      !base::crypto::ConstantTimeEqual(m.Endpoint.EndpointID, *endpointID))
    return fail();
  if (bundleBytes->empty() || bundleBytes->size() > kMaxBundleBytes) return fail();

  PreparedAuthority p;
  AuthorityRecord& r = p.Record;
  r.Domain = std::string(kAuthorityDomain);
  r.Audience = root.Audience;
  r.RootEpoch = root.RootEpoch;
  r.RootKeyID = Copy(root.RootKeyID);
  r.RootSHA256 = Copy(base::crypto::Sha256(*rootBytes));
  r.RootNotBeforeMS = root.NotBeforeMS;
  r.RootNotAfterMS = root.NotAfterMS;
  r.ManifestRevision = man.ManifestRevision;
  r.ManifestSHA256 = Copy(base::crypto::Sha256(*manifestBytes));
  r.ManifestNotBeforeMS = man.NotBeforeMS;
  r.ManifestExpiresAtMS = man.ExpiresAtMS;
  r.BundleRevision = bundle.Revision;
  r.BundleSHA256 = Copy(base::crypto::Sha256(*bundleBytes));
  r.Bundle = std::move(*bundleBytes);
  r.TrustScopeID = Copy(scopeID);
  p.Bundle = CheckedBundle(bundle);  // a copy: NullableBytes members copy their bytes
  return p;
}

base::Error RequirePreparedCurrentAt(base::WallTime now, const PreparedAuthority& p) {
  const AuthorityRecord& r = p.Record;
  auto t = Millis(now);
  if (!t || *t < r.RootNotBeforeMS || *t > r.RootNotAfterMS || *t < r.ManifestNotBeforeMS ||
      *t > r.ManifestExpiresAtMS || !p.Bundle.CurrentAt(now))
    return ErrVerifiedAuthority;
  return {};
}

base::Result<Candidate> CandidateAt(base::WallTime now, const PreparedAuthority& p) {
  if (base::Error err = RequirePreparedCurrentAt(now, p)) return std::unexpected(err);
  Candidate c{p.Record, p.Bundle.bundle(), now};
  c.Record.InstalledAtMS = *Millis(now);
  return c;
}

base::Result<Candidate> AuthorityFromMaterial(base::WallTime now, const AuthorityMaterial& m) {
  auto prepared = PrepareAuthority(m);
  if (!prepared) return std::unexpected(prepared.error());
  return CandidateAt(now, *prepared);
}

base::Error ValidateAuthorityAdvance(const AuthorityRecord& s, const AuthorityRecord& c) {
  if (s.Domain != c.Domain || !Equal(s.TrustScopeID, c.TrustScopeID) || s.Audience != c.Audience ||
      c.RootEpoch < s.RootEpoch || c.ManifestRevision < s.ManifestRevision ||
      c.BundleRevision < s.BundleRevision)
    return ErrRollback;
  if (c.RootEpoch == s.RootEpoch &&
      (!Equal(c.RootKeyID, s.RootKeyID) || !Equal(c.RootSHA256, s.RootSHA256)))
    return ErrRootSubstitution;
  if (c.ManifestRevision == s.ManifestRevision && !Equal(c.ManifestSHA256, s.ManifestSHA256))
    return ErrManifestSubstitution;
  if (c.BundleRevision == s.BundleRevision &&
      (!Equal(c.BundleSHA256, s.BundleSHA256) || !Equal(c.Bundle, s.Bundle)))
    return ErrBundleSubstitution;
  return {};
}

bool SameAuthority(const AuthorityRecord& a, const AuthorityRecord& b) {
  return a.Domain == b.Domain && a.Audience == b.Audience &&
         Equal(a.TrustScopeID, b.TrustScopeID) && a.RootEpoch == b.RootEpoch &&
         Equal(a.RootKeyID, b.RootKeyID) && Equal(a.RootSHA256, b.RootSHA256) &&
         a.RootNotBeforeMS == b.RootNotBeforeMS && a.RootNotAfterMS == b.RootNotAfterMS &&
         a.ManifestRevision == b.ManifestRevision && Equal(a.ManifestSHA256, b.ManifestSHA256) &&
         a.ManifestNotBeforeMS == b.ManifestNotBeforeMS &&
         a.ManifestExpiresAtMS == b.ManifestExpiresAtMS && a.BundleRevision == b.BundleRevision &&
         Equal(a.BundleSHA256, b.BundleSHA256) && Equal(a.Bundle, b.Bundle);
}

base::Result<DecodedAuthority> DecodeAuthorityRecord(base::ByteView scopeID,
                                                     std::string_view audience,
                                                     const cspvault::LoadedRecord& loaded) {
  const auto& aad = loaded.AAD;
  if (aad.Purpose.text() != kAuthorityPurpose || aad.SchemaVersion != kAuthoritySchemaVersion ||
      !Is32(scopeID) || AllZero(scopeID) || !Is32(aad.RecordID) ||
      !base::crypto::ConstantTimeEqual(aad.RecordID, AuthorityRecordID(scopeID, audience)))
    return std::unexpected(ErrAuthorityMetadata);
  DecodedAuthority out;
  AuthorityRecord& r = out.Record;
  if (cspwire::UnmarshalExact(loaded.Plaintext.view(), r))
    return std::unexpected(ErrAuthorityRecord);
  if (r.Domain != kAuthorityDomain || r.Audience.empty() || r.Audience != audience ||
      r.RootEpoch == 0 || !Is32(r.RootKeyID) || !Is32(r.RootSHA256) ||
      r.RootNotBeforeMS >= r.RootNotAfterMS || r.ManifestRevision == 0 || !Is32(r.ManifestSHA256) ||
      r.ManifestNotBeforeMS > r.ManifestExpiresAtMS || r.BundleRevision == 0 ||
      !Is32(r.BundleSHA256) || r.Bundle.empty() || r.Bundle.size() > kMaxBundleBytes ||
      r.InstalledAtMS == 0 || !Is32(r.TrustScopeID) || !Equal(r.TrustScopeID, scopeID))
    return std::unexpected(ErrAuthorityRecord);
  cspidentity::RegistryTrustBundle bundle;
  if (cspwire::UnmarshalExact(r.Bundle.view(), bundle) || bundle.Audience != r.Audience ||
      bundle.Revision != r.BundleRevision)
    return std::unexpected(ErrBundleRecord);
  if (!base::crypto::ConstantTimeEqual(base::crypto::Sha256(r.Bundle.view()), r.BundleSHA256))
    return std::unexpected(ErrBundleDigest);
  out.Bundle = CheckedBundle(std::move(bundle));
  return out;
}

base::Error RequireDecodedCurrentAt(base::WallTime now, const DecodedAuthority& decoded) {
  const AuthorityRecord& r = decoded.Record;
  auto t = Millis(now);
  if (!t || *t < r.RootNotBeforeMS || *t > r.RootNotAfterMS || *t < r.ManifestNotBeforeMS ||
      *t > r.ManifestExpiresAtMS || !decoded.Bundle.CurrentAt(now))
    return ErrAuthorityExpired;
  return {};
}

base::Result<DecodedAuthority> DecodeAuthority(base::WallTime now, base::ByteView scopeID,
                                               std::string_view audience,
                                               const cspvault::LoadedRecord& loaded) {
  auto decoded = DecodeAuthorityRecord(scopeID, audience, loaded);
  if (!decoded) return decoded;
  if (base::Error err = RequireDecodedCurrentAt(now, *decoded)) return std::unexpected(err);
  return decoded;
}

base::Result<std::array<std::uint8_t, 32>> BundleDigest(const cspidentity::RegistryTrustBundle& b) {
  auto bytes = EncodeBundle(b);
  if (!bytes) return std::unexpected(bytes.error());
  return base::crypto::Sha256(*bytes);
}

}  // namespace cspregistrytrust
