#include "companion/cspconnectioninfo/time_bootstrap.h"

#include <algorithm>
#include <limits>

#include "base/ct.h"
#include "base/encoding.h"
#include "companion/cspconnectioninfo/ca_certificate_time.h"
#include "companion/cspconnectioninfo/delegation_bytes.h"
#include "companion/cspidentity/account_authority.h"
#include "companion/cspwire/fields.h"
#include "companion/cspwire/json.h"

namespace cspconnectioninfo {

// The one way to a non-empty time bootstrap.
struct timeBootstrapRecord {
  static VerifiedRegistryTimeBootstrap Make(VerifiedRegistryBootstrapTrust authority,
                                            std::uint64_t anchorMS) {
    VerifiedRegistryTimeBootstrap out;
    out.authority_ = std::move(authority);
    out.anchor_ = base::WallTime::FromUnixMillis(std::int64_t(anchorMS));
    return out;
  }
};

namespace {

// The span in which every piece folded in so far is valid.
struct Window {
  std::uint64_t lower = 0;
  std::uint64_t upper = std::numeric_limits<std::uint64_t>::max();
  void From(std::uint64_t v) { lower = std::max(lower, v); }
  void Until(std::uint64_t v) { upper = std::min(upper, v); }
};

bool SameBytes(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && base::crypto::ConstantTimeEqual(a, b);
}

// Folds in every bundle key named by the preferred key id; false when none is.
bool FoldPreferredKeys(const cspidentity::RegistryTrustBundle& bundle, Window& w) {
  bool found = false;
  for (const auto& key : bundle.Keys) {
    if (bundle.PreferredKeyID.empty() || !SameBytes(key.KeyID, bundle.PreferredKeyID)) continue;
    w.From(key.NotBeforeMS);
    w.Until(key.NotAfterMS);
    found = true;
  }
  return found;
}

// Folds in the CA certificates of an endpoint's TLS profile; false when one
// does not parse or ends before the epoch. A certificate starting before the
// epoch does not move the lower end.
bool FoldCACertificates(const FixedServiceEndpoint& endpoint, Window& w) {
  if (!endpoint.TLS || !endpoint.TLS->CACertificatesDER) return true;
  for (const auto& der : *endpoint.TLS->CACertificatesDER) {
    const auto window = caCertificateWindowMS(der);
    if (!window || window->NotAfterMS < 0) return false;
    w.Until(std::uint64_t(window->NotAfterMS));
    if (window->NotBeforeMS > 0) w.From(std::uint64_t(window->NotBeforeMS));
  }
  return true;
}

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

struct UnverifiedJWSHeader {
  std::string Algorithm, KeyID, Type;
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    using H = UnverifiedJWSHeader;
    return cspwire::JSONMembers(JSONMember<&H::Algorithm>("alg"), JSONMember<&H::KeyID>("kid"),
                                JSONMember<&H::Type>("typ"));
  }
};

// The claims of a compact EdDSA document, read without checking its
// signature. Used only to choose an anchor; a missing member reads as empty.
std::optional<publicRegistryDelegationClaims> UnverifiedDelegationClaims(std::string_view compact) {
  const auto first = compact.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = compact.find('.', first + 1);
  if (second == std::string_view::npos || compact.find('.', second + 1) != std::string_view::npos)
    return std::nullopt;
  auto header = base::DecodeBase64urlStrict(compact.substr(0, first), 4096);
  auto payload = base::DecodeBase64urlStrict(compact.substr(first + 1, second - first - 1),
                                             kMaxDelegationClaimsBytes);
  auto signature = base::DecodeBase64urlStrict(compact.substr(second + 1), 64);
  UnverifiedJWSHeader h;
  if (!header || !payload || !signature || signature->size() != 64 ||
      cspwire::DecodeJSONObject(*header, 4096, h) || h.Algorithm != "EdDSA")
    return std::nullopt;
  publicRegistryDelegationClaims c;
  if (cspwire::DecodeJSONObject(*payload, kMaxDelegationClaimsBytes, c)) return std::nullopt;
  return c;
}

template <typename T>
bool DecodeExact(base::ByteView bytes, T& out) {
  return !cspwire::UnmarshalExact(bytes, out);
}

// The signed pieces whose windows place an anchor, decoded exactly and not
// yet verified: both envelopes, both bodies and the update's bundle (1 to
// 4096 bytes).
struct UnverifiedMaterial {
  ServiceRoutingManifestBody manifest;
  RegistryBundleUpdateBody update;
  cspidentity::RegistryTrustBundle bundle;
};

std::optional<UnverifiedMaterial> DecodeMaterial(base::ByteView manifestBytes,
                                                 base::ByteView bundleBytes) {
  ServiceRoutingManifestEnvelope manifestEnvelope;
  RegistryBundleUpdateEnvelope bundleEnvelope;
  UnverifiedMaterial m;
  if (!DecodeExact(manifestBytes, manifestEnvelope) || !DecodeExact(bundleBytes, bundleEnvelope) ||
      !DecodeExact(manifestEnvelope.Body, m.manifest) ||
      !DecodeExact(bundleEnvelope.Body, m.update) || m.update.Bundle.empty() ||
      m.update.Bundle.size() > kMaxBundleBytes || !DecodeExact(m.update.Bundle, m.bundle))
    return std::nullopt;
  return m;
}

}  // namespace

base::Result<RegistryTimeQueryAuthority> VerifiedRegistryTimeBootstrap::TimeQueryAuthority() const {
  if (anchor_.IsZero() || authority_.RequireCurrentAt(anchor_))
    return base::Fail(ErrTimeBootstrapUnavailable);
  return RegistryTimeQueryAuthority{authority_, anchor_};
}

base::Result<std::uint64_t> registryTimeQueryAnchor(base::WallTime local, std::uint64_t lower,
                                                    std::uint64_t upper) {
  auto localMS = local.UnixMillis();
  if (!localMS || *localMS < 0 || upper < lower || upper > cspwire::kMaxProtocolTime ||
      upper - lower < kTimeAnchorMarginMS)
    return base::Fail(ErrTimeBootstrapValidity);
  const auto l = std::uint64_t(*localMS);
  const std::uint64_t anchor = std::min(std::max(l, lower), upper - kTimeAnchorMarginMS);
  if ((anchor > l ? anchor - l : l - anchor) > kTimeAnchorMaxSkewMS)
    return base::Fail(ErrTimeBootstrapClock);
  return anchor;
}

base::Result<VerifiedRegistryTimeBootstrap> verifyRegistryTimeBootstrapArtifactsAt(
    base::ByteView profileBytes, base::ByteView manifestBytes, base::ByteView bundleBytes,
    base::ByteView registryEndpointID, base::WallTime local, bool registryDiscovery) {
  const auto material = base::Fail(ErrTimeBootstrapMaterial);
  if (!presentMillis(local) || manifestBytes.empty() ||
      manifestBytes.size() > kMaxBootstrapEnvelopeBytes || bundleBytes.empty() ||
      bundleBytes.size() > kMaxBootstrapEnvelopeBytes)
    return material;
  auto verifiedProfile = ParseArtifactTrustProfile(profileBytes);
  if (!verifiedProfile) return material;
  auto profile = verifiedProfile->decode();
  if (!profile || profile->Roots.empty() || profile->Roots.size() > kMaxArtifactRoots)
    return material;
  auto decoded = DecodeMaterial(manifestBytes, bundleBytes);
  if (!decoded) return material;
  const auto& [manifest, update, bundle] = *decoded;

  Window w;
  w.From(manifest.NotBeforeMS);
  w.Until(manifest.ExpiresAtMS);
  w.From(update.NotBeforeMS);
  w.Until(update.ExpiresAtMS);
  // Every root counts, not only the signing one: the verification at the
  // anchor checks them all.
  for (const auto& root : profile->Roots) {
    w.From(root.NotBeforeMS);
    w.Until(root.NotAfterMS);
  }
  if (!FoldPreferredKeys(bundle, w)) return base::Fail(ErrTimeBootstrapValidity);

  auto anchor = registryTimeQueryAnchor(local, w.lower, w.upper);
  if (!anchor) return base::Fail(anchor.error());
  auto trust = verifyRegistryBootstrapArtifactsAt(profileBytes, manifestBytes, bundleBytes,
                                                  registryEndpointID, *anchor, registryDiscovery);
  if (!trust) return base::Fail(trust.error());
  return timeBootstrapRecord::Make(std::move(*trust), *anchor);
}

base::Result<VerifiedRegistryTimeBootstrap> VerifyRegistryTimeBootstrapArtifactsAt(
    base::ByteView profile, base::ByteView manifestEnvelope, base::ByteView bundleEnvelope,
    base::ByteView registryEndpointID, base::WallTime local) {
  return verifyRegistryTimeBootstrapArtifactsAt(profile, manifestEnvelope, bundleEnvelope,
                                                registryEndpointID, local, true);
}

base::Result<VerifiedRegistryTimeBootstrap> VerifyRegistryServiceTimeBootstrapArtifactsAt(
    base::ByteView profile, base::ByteView manifestEnvelope, base::ByteView bundleEnvelope,
    base::ByteView registryEndpointID, base::WallTime local) {
  return verifyRegistryTimeBootstrapArtifactsAt(profile, manifestEnvelope, bundleEnvelope,
                                                registryEndpointID, local, false);
}

base::Result<VerifiedRegistryTimeBootstrap> VerifyAccountDelegatedRegistryTimeBootstrapArtifactsAt(
    base::ByteView profileBytes, std::string_view delegation, base::ByteView manifestBytes,
    base::ByteView bundleBytes, base::ByteView registryEndpointID, base::WallTime local) {
  const auto rejected = base::Fail(ErrTimeBootstrapAccountAuthority);
  if (!presentMillis(local) || delegation.empty() || delegation.size() > 4096 ||
      manifestBytes.empty() || manifestBytes.size() > kMaxBootstrapEnvelopeBytes ||
      bundleBytes.empty() || bundleBytes.size() > kMaxBootstrapEnvelopeBytes ||
      registryEndpointID.size() != 32)
    return rejected;
  auto verifiedProfile = ParseArtifactTrustProfile(profileBytes);
  if (!verifiedProfile) return rejected;
  auto profile = verifiedProfile->decode();
  if (!profile || !cspidentity::AccountProductRole(profile->ProductRole)) return rejected;

  // Unverified: these values only place the anchor.
  const auto claims = UnverifiedDelegationClaims(delegation);
  if (!claims || claims->NotBeforeS == 0 || claims->ExpiresAtS <= claims->NotBeforeS ||
      claims->ExpiresAtS > cspwire::kMaxProtocolTime / 1000)
    return rejected;
  auto stableRootBytes = delegationBytes(claims->StableRoot, kMaxStableRootBytes);
  ArtifactRootEntry stableRoot;
  if (!stableRootBytes || !DecodeExact(*stableRootBytes, stableRoot)) return rejected;
  auto decoded = DecodeMaterial(manifestBytes, bundleBytes);
  if (!decoded) return rejected;
  const auto& [manifest, update, bundle] = *decoded;

  Window base;
  base.Until(update.ExpiresAtMS);
  base.Until(manifest.ExpiresAtMS);
  base.Until(stableRoot.NotAfterMS);
  base.Until(claims->ExpiresAtS * 1000);
  base.From(manifest.IssuedAtMS);
  base.From(manifest.NotBeforeMS);
  base.From(update.IssuedAtMS);
  base.From(update.NotBeforeMS);
  base.From(stableRoot.NotBeforeMS);
  base.From(claims->NotBeforeS * 1000);
  if (!FoldPreferredKeys(bundle, base)) return rejected;
  bool endpointFound = false;
  for (const auto& endpoint : manifest.RegistryEndpoints) {
    if (!SameBytes(endpoint.EndpointID, registryEndpointID)) continue;
    if (!endpoint.TLS || !FoldCACertificates(endpoint, base)) return rejected;
    endpointFound = true;
  }
  if (!endpointFound) return rejected;

  for (const auto& entry : profile->AccountAuthorities) {
    if (!Contains(entry.ProductRoles, profile->ProductRole) ||
        !Contains(entry.Purposes, "registry_bootstrap"))
      continue;
    Window w = base;
    w.From(entry.NotBeforeMS);
    w.Until(entry.NotAfterMS);
    auto anchor = registryTimeQueryAnchor(local, w.lower, w.upper);
    if (!anchor) continue;
    // Everything is verified here again, at the anchor.
    auto trust = VerifyAccountDelegatedRegistryBootstrapAt(
        profileBytes, delegation, manifestBytes, bundleBytes, registryEndpointID, *anchor);
    if (trust) return timeBootstrapRecord::Make(std::move(*trust), *anchor);
  }
  return rejected;
}

base::Result<VerifiedRegistryTimeBootstrap> VerifiedRegistryBootstrapTrust::TimeQueryBootstrapAt(
    base::WallTime now) const {
  if (!sealed_) return base::Fail(ErrTimeBootstrapUnavailable);
  auto manifest = cspwire::Marshal(manifestEnvelope_);
  if (!manifest) return base::Fail(manifest.error());
  auto bundle = cspwire::Marshal(registryBundleEnvelope_);
  if (!bundle) return base::Fail(bundle.error());
  if (material_.delegation) return accountTimeQueryBootstrapAt(*manifest, *bundle, now);
  return verifyRegistryTimeBootstrapArtifactsAt(profile_.Encoded(), *manifest, *bundle,
                                                material_.registryEndpoint.EndpointID, now,
                                                registryDiscoveryRole(role_));
}

base::Result<VerifiedRegistryTimeBootstrap>
VerifiedRegistryBootstrapTrust::accountTimeQueryBootstrapAt(base::ByteView manifestEnvelope,
                                                            base::ByteView bundleEnvelope,
                                                            base::WallTime now) const {
  if (!sealed_ || !material_.delegation) return base::Fail(ErrTimeBootstrapUnavailable);
  Window w;
  w.Until(material_.root.NotAfterMS);
  w.Until(material_.maximumExpiresAtMS);
  w.Until(material_.delegation->expiresAtMS());
  w.From(material_.manifest.IssuedAtMS);
  w.From(material_.manifest.NotBeforeMS);
  w.From(material_.root.NotBeforeMS);
  const bool keyFound = FoldPreferredKeys(material_.bundle, w);
  if (!FoldCACertificates(material_.registryEndpoint, w))
    return base::Fail(ErrTimeBootstrapCertificate);
  if (!keyFound) return base::Fail(ErrTimeBootstrapKey);
  auto anchor = registryTimeQueryAnchor(now, w.lower, w.upper);
  if (!anchor) return base::Fail(anchor.error());
  auto trust = VerifyAccountDelegatedRegistryBootstrapAt(
      profile_.Encoded(), material_.delegation->Compact(), manifestEnvelope, bundleEnvelope,
      material_.registryEndpoint.EndpointID, *anchor);
  if (!trust || !trust->RegistryScope().Equal(material_.registryScope))
    return base::Fail(ErrTimeBootstrapAccountAuthority);
  return timeBootstrapRecord::Make(std::move(*trust), *anchor);
}

}  // namespace cspconnectioninfo
