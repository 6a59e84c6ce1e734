#include "companion/cspconnectioninfo/artifact_profile.h"

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspidentity/identity_text.h"
#include "companion/cspwire/envelope.h"
#include "companion/cspwire/fields.h"

namespace cspconnectioninfo {
namespace {

bool ProfileFieldsValid(const ArtifactTrustProfile& p) {
  return p.Domain == kArtifactProfileDomain && p.Version == 1 &&
         cspidentity::AccountProductRole(p.ProductRole) && p.ArtifactBuildID.size() == 32 &&
         (p.Channel == "production" || p.Channel == "test") && !p.Roots.empty() &&
         p.Roots.size() <= kMaxArtifactRoots;
}

base::Error DecodeProfile(base::ByteView encoded, ArtifactTrustProfile& out) {
  if (encoded.empty() || encoded.size() > kMaxArtifactProfileBytes) return ErrProfileToken;
  if (cspwire::UnmarshalExact(encoded, out)) return ErrProfileToken;
  return {};
}

}  // namespace

base::Result<std::array<std::uint8_t, 32>> ArtifactRootKeyID(std::string_view audience,
                                                             std::uint64_t epoch,
                                                             base::ByteView publicKey) {
  if (cspidentity::Realm(std::string(audience)).Validate() || epoch == 0 ||
      epoch > cspwire::kMaxProtocolTime || publicKey.size() != 32)
    return base::Fail(ErrUpdateRoot);
  cspwire::CborWriter w;
  w.Head(4, 3);
  w.Text(audience);
  w.Uint(epoch);
  w.ByteString(publicKey);
  if (w.failed()) return base::Fail(w.error());
  auto id = base::crypto::Sha256({base::AsBytes(kArtifactRootKeyIDLabel), w.bytes()});
  base::Wipe(w.bytes());
  return id;
}

base::Error ArtifactRootEntry::validateAt(std::uint64_t nowMS) const {
  if (Domain != kArtifactRootDomain || cspidentity::Realm(Audience).Validate() || RootEpoch == 0 ||
      RootEpoch > cspwire::kMaxProtocolTime || RootKeyID.size() != 32 || PublicKey.size() != 32 ||
      NotBeforeMS > cspwire::kMaxProtocolTime || NotAfterMS > cspwire::kMaxProtocolTime ||
      NotBeforeMS >= NotAfterMS || nowMS < NotBeforeMS || nowMS > NotAfterMS)
    return ErrUpdateRoot;
  auto id = ArtifactRootKeyID(Audience, RootEpoch, PublicKey);
  if (!id || !base::crypto::ConstantTimeEqual(*id, RootKeyID)) return ErrUpdateRootKeyID;
  return {};
}

void ArtifactTrustProfile::wipe() {
  auto wipe = [](base::NullableBytes& b) {
    if (!b.IsNull()) base::Wipe(b.mutable_bytes());
  };
  wipe(ArtifactBuildID);
  for (auto& root : Roots) {
    wipe(root.RootKeyID);
    wipe(root.PublicKey);
  }
  for (auto& authority : AccountAuthorities) {
    wipe(authority.KeyID);
    wipe(authority.PublicKey);
  }
}

ArtifactTrustProfile::~ArtifactTrustProfile() { wipe(); }

ArtifactTrustProfile& ArtifactTrustProfile::operator=(const ArtifactTrustProfile& other) {
  if (this != &other) *this = ArtifactTrustProfile(other);
  return *this;
}

ArtifactTrustProfile& ArtifactTrustProfile::operator=(ArtifactTrustProfile&& other) noexcept {
  if (this == &other) return *this;
  wipe();
  Domain = std::move(other.Domain);
  Version = other.Version;
  ProductRole = std::move(other.ProductRole);
  ArtifactBuildID = std::move(other.ArtifactBuildID);
  Channel = std::move(other.Channel);
  Roots = std::move(other.Roots);
  AccountAuthorities = std::move(other.AccountAuthorities);
  return *this;
}

base::Result<ArtifactRootEntry> ArtifactTrustProfile::rootForProduct(std::string_view audience,
                                                                     std::string_view role,
                                                                     std::uint64_t nowMS) const {
  if (!ProfileFieldsValid(*this) || ProductRole != role) return base::Fail(ErrProfile);
  const ArtifactRootEntry* match = nullptr;
  for (std::size_t i = 0; i < Roots.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j)
      if (Roots[j].Audience == Roots[i].Audience) return base::Fail(ErrProfileRoot);
    if (Roots[i].validateAt(nowMS)) return base::Fail(ErrProfileRoot);
    if (Roots[i].Audience == audience) match = &Roots[i];
  }
  if (match == nullptr) return base::Fail(ErrAudienceUnavailable);
  return *match;
}

base::Result<ArtifactRootEntry> ArtifactTrustProfile::rootForRegistryDiscovery(
    std::string_view audience, std::string_view role, std::uint64_t nowMS) const {
  if (ProductRole != "qs-link" && ProductRole != "qs-mobile" && ProductRole != "qs-desktop")
    return base::Fail(ErrDiscoveryRole);
  return rootForProduct(audience, role, nowMS);
}

ArtifactTrustProfile cloneArtifactProfile(const ArtifactTrustProfile& profile) {
  return profile;  // every member is a value type that owns its bytes
}

base::Error verifyUpdateSignature(std::string_view label, base::ByteView body,
                                  base::ByteView signature, base::ByteView publicKey) {
  if (signature.size() != 64 || publicKey.size() != 32) return ErrUpdateSignature;
  if (!cspwire::verifyLabelled(publicKey, label, body, signature)) return ErrUpdateSignature;
  return {};
}

base::Result<VerifiedArtifactProfile> ParseArtifactTrustProfile(base::ByteView profile) {
  if (profile.empty() || profile.size() > kMaxArtifactProfileBytes)
    return base::Fail(ErrProfileEncoding);
  VerifiedArtifactProfile out;
  out.encoded_ = base::ToBytes(profile);
  ArtifactTrustProfile p;
  if (cspwire::UnmarshalExact(out.encoded_, p) || !ProfileFieldsValid(p))
    return base::Fail(ErrProfileEncoding);
  if (!p.AccountAuthorities.empty()) {
    if (!cspidentity::NewPackagedAccountVerificationPolicy(p.ProductRole, p.AccountAuthorities))
      return base::Fail(ErrProfileAccountAuthority);
    for (const auto& authority : p.AccountAuthorities)
      for (const auto& root : p.Roots)
        if (base::crypto::ConstantTimeEqual(authority.PublicKey, root.PublicKey))
          return base::Fail(ErrAccountKeysNotSeparate);
  }
  return out;
}

VerifiedArtifactProfile::~VerifiedArtifactProfile() { base::Wipe(encoded_); }

VerifiedArtifactProfile& VerifiedArtifactProfile::operator=(const VerifiedArtifactProfile& other) {
  if (this != &other) *this = VerifiedArtifactProfile(other);
  return *this;
}

VerifiedArtifactProfile& VerifiedArtifactProfile::operator=(
    VerifiedArtifactProfile&& other) noexcept {
  if (this != &other) {
    base::Wipe(encoded_);
    encoded_ = std::move(other.encoded_);
  }
  return *this;
}

base::Result<ArtifactTrustProfile> VerifiedArtifactProfile::decode() const {
  ArtifactTrustProfile p;
  if (base::Error err = DecodeProfile(encoded_, p)) return base::Fail(err);
  return cloneArtifactProfile(p);
}

base::Result<std::vector<base::Bytes>> VerifiedArtifactProfile::ReleasePublicKeysAt(
    std::uint64_t nowMS) const {
  ArtifactTrustProfile p;
  if (DecodeProfile(encoded_, p) || nowMS > cspwire::kMaxProtocolTime || p.Roots.empty() ||
      p.Roots.size() > kMaxArtifactRoots)
    return base::Fail(ErrReleaseRootsUnavailable);
  std::vector<base::Bytes> keys;
  for (const ArtifactRootEntry& root : p.Roots) {
    if (root.validateAt(nowMS)) return base::Fail(ErrReleaseRoot);
    bool seen = false;
    for (const auto& k : keys) seen = seen || base::crypto::ConstantTimeEqual(k, root.PublicKey);
    if (!seen) keys.push_back(base::ToBytes(root.PublicKey.view()));
  }
  if (keys.empty()) return base::Fail(ErrReleaseRootsUnavailable);
  return keys;
}

base::Result<cspidentity::AccountVerificationPolicy> VerifiedArtifactProfile::AccountPolicy()
    const {
  auto p = decode();
  if (!p) return base::Fail(p.error());
  return cspidentity::NewPackagedAccountVerificationPolicy(p->ProductRole, p->AccountAuthorities);
}

std::string VerifiedArtifactProfile::ProductRole() const {
  ArtifactTrustProfile p;
  if (DecodeProfile(encoded_, p)) return {};
  return p.ProductRole;
}

}  // namespace cspconnectioninfo
