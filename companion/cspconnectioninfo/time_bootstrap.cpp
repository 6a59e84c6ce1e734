// The time bootstrap (time_bootstrap.h): the anchor of a manufacturer
// bootstrap, the one of an already verified bootstrap, and the pieces the
// account-delegated form (time_bootstrap_account.cpp) shares.
#include "companion/cspconnectioninfo/time_bootstrap.h"

#include "base/ct.h"
#include "companion/cspconnectioninfo/time_bootstrap_internal.h"
#include "companion/cspwire/fields.h"

namespace cspconnectioninfo {
namespace internal {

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

}  // namespace internal

using internal::DecodeMaterial;
using internal::FoldPreferredKeys;
using internal::Window;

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

}  // namespace cspconnectioninfo
