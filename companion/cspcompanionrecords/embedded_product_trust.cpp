#include "companion/cspcompanionrecords/embedded_product_trust.h"

#include <algorithm>
#include <limits>

#include "base/clock.h"
#include "base/ed25519_once.h"
#include "base/encoding.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspwire/fields.h"

namespace cspcompanionrecords {
namespace {

namespace cci = cspconnectioninfo;

constexpr std::size_t kMaxReleaseClaimBytes = 8192;
constexpr std::size_t kMaxInstallationProfileBytes = 16384;

bool counts(base::WallTime now) {
  if (now.IsZero()) return false;
  const auto ms = now.UnixMillis();
  return ms && *ms >= 0;
}

base::Result<cci::VerifiedArtifactProfile> verifiedProfile(
    const cspproducttrust::EmbeddedProductValues& v) {
  return cspproducttrust::VerifyEmbedded(v.Profile, v.BuildID, v.Channel, kEmbeddedProductRole);
}

// The embedded values are constants of the build (or of a testing set kept
// alive while in force): their signatures are checked once per process for
// their exact bytes, and every other check of these calls, their validity
// windows at `now` among them, runs at each call.

base::Result<cci::VerifiedRegistryTimeBootstrap> timeBootstrapAt(
    const cspproducttrust::EmbeddedProductValues& v, base::WallTime now) {
  const base::crypto::Ed25519KeptForProcess kept;
  return cspproducttrust::VerifyRegistryTimeBootstrap(v.Profile, v.BuildID, v.Channel,
                                                      kEmbeddedProductRole, v.ManifestEnvelope,
                                                      v.BundleEnvelope, v.RegistryEndpointID, now);
}

base::Result<cci::VerifiedRegistryBootstrapTrust> registryServiceAt(
    const cspproducttrust::EmbeddedProductValues& v, base::WallTime now) {
  const base::crypto::Ed25519KeptForProcess kept;
  return cspproducttrust::VerifyRegistryService(v.Profile, v.BuildID, v.Channel,
                                                kEmbeddedProductRole, v.ManifestEnvelope,
                                                v.BundleEnvelope, v.RegistryEndpointID, now);
}

}  // namespace

base::Result<base::SecretBytes> decodeEmbeddedProducerValue(std::string_view text,
                                                            std::size_t maxBytes) {
  if (text.empty() || maxBytes == 0 || maxBytes > std::numeric_limits<std::size_t>::max() / 4)
    return base::Fail(ErrEmbeddedProducerValue);
  // The unpadded length of maxBytes bytes, checked before anything is decoded.
  if (text.size() > (maxBytes * 4 + 2) / 3) return base::Fail(ErrEmbeddedProducerValue);
  auto decoded = base::DecodeBase64urlStrict(text, maxBytes);
  if (!decoded) return base::Fail(ErrEmbeddedProducerValue);
  base::SecretBytes out{base::ByteView(*decoded)};
  base::Wipe(*decoded);
  if (out.empty() || out.size() > maxBytes) return base::Fail(ErrEmbeddedProducerValue);
  return out;
}

void clearProductKeys(std::vector<base::Bytes>& keys) {
  for (auto& key : keys) base::Wipe(key);
}

base::Result<ProductReleaseAuthority> PackagedProductRelease(base::WallTime now) {
  const auto& values = embeddedProductValues();
  auto profile = verifiedProfile(values);
  if (!profile) return base::Fail(ErrEmbeddedPackageTrust);
  auto claim = decodeEmbeddedProducerValue(values.ReleaseClaim, kMaxReleaseClaimBytes);
  if (!claim) return base::Fail(claim.error());
  auto digest = decodeEmbeddedProducerValue(values.ReleaseManifestSHA256, 32);
  if (!digest || digest->size() != 32) return base::Fail(ErrEmbeddedReleaseManifest);
  const base::crypto::Ed25519KeptForProcess kept;  // the embedded claim's signature
  return verifyProducerPackageRelease(*profile, claim->view(), now, digest->view());
}

base::Result<ProductReleaseAuthority> verifyProducerPackageRelease(
    const cci::VerifiedArtifactProfile& profile, base::ByteView claim, base::WallTime now,
    base::ByteView manifestSHA256) {
  if (profile.ProductRole() != kEmbeddedProductRole || !counts(now))
    return base::Fail(ErrEmbeddedReleaseAuthority);
  auto keys = profile.ReleasePublicKeysAt(static_cast<std::uint64_t>(*now.UnixMillis()));
  if (!keys) return base::Fail(keys.error());
  auto release =
      cspproductrelease::VerifyArtifactWithKeys(claim, *keys, kEmbeddedProductRole, manifestSHA256);
  if (!release) {
    clearProductKeys(*keys);
    return base::Fail(ErrEmbeddedProductRelease);
  }
  return ProductReleaseAuthority{std::move(*keys), std::move(*release)};
}

base::Result<std::shared_ptr<cspregistryv2::PublicTimeClient>> packagedRegistryTimeClientAt(
    base::WallTime now) {
  auto bootstrap = timeBootstrapAt(embeddedProductValues(), now);
  if (!bootstrap) return base::Fail(bootstrap.error());
  return cspregistryv2::NewPublicTimeClientFromBootstrap(*bootstrap);
}

base::Result<std::shared_ptr<cspregistryv2::PublicTimeClient>> PackagedRegistryTimeClient() {
  return packagedRegistryTimeClientAt(base::SystemWallClock().Now());
}

base::Result<InstallationAuthority> packagedInstallationAuthority() {
  const auto& values = embeddedProductValues();
  if (auto profile = verifiedProfile(values); !profile) return base::Fail(profile.error());
  auto bootstrap = timeBootstrapAt(values, base::SystemWallClock().Now());
  if (!bootstrap) return base::Fail(bootstrap.error());
  auto encoded = decodeEmbeddedProducerValue(values.Profile, kMaxInstallationProfileBytes);
  if (!encoded) return base::Fail(encoded.error());
  cci::ArtifactTrustProfile profile;  // wipes its byte strings when it goes away
  if (cspwire::UnmarshalExact(encoded->view(), profile) || profile.Roots.empty())
    return base::Fail(ErrPackagedCustomerRuntimeAuthority);
  std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
  for (const auto& root : profile.Roots) earliest = std::min(earliest, root.NotAfterMS);
  if (earliest == 0) return base::Fail(ErrPackagedCustomerRuntimeAuthority);
  return InstallationAuthority{earliest, std::move(*bootstrap)};
}

base::Result<cci::VerifiedRegistryBootstrapTrust> verifyEmbeddedTimeAuthority(base::WallTime now) {
  return registryServiceAt(embeddedProductValues(), now);
}

base::Result<cci::VerifiedRegistryBootstrapTrust> verifyEmbeddedProducerAuthority(
    const cspproducttrust::EmbeddedProductValues& values, base::WallTime now,
    const cspidentity::Binding& companion) {
  if (!counts(now) || companion.Validate() || companion.Kind != "companion" ||
      (values.Channel != "production" && values.Channel != "test"))
    return base::Fail(ErrEmbeddedProducerAuthority);
  auto authority = registryServiceAt(values, now);
  if (!authority)
    return base::Fail(safeProductFailureCategory(authority.error(), ErrEmbeddedProducerAuthority));
  if (!(authority->Realm() == companion.Realm)) return base::Fail(ErrEmbeddedServiceRealm);
  return std::move(*authority);
}

base::Result<cci::VerifiedRegistryBootstrapTrust> loadEmbeddedProducerTrust(
    base::WallTime now, const cspidentity::Binding& companion) {
  return verifyEmbeddedProducerAuthority(embeddedProductValues(), now, companion);
}

base::Result<cspproductrelease::Verified> loadEmbeddedProducerRelease(
    base::WallTime now, const cci::VerifiedProducerTrust& trust) {
  if (trust.ProductRole() != kEmbeddedProductRole || trust.RequireCurrentAt(now))
    return base::Fail(ErrEmbeddedServiceAuthority);
  auto release = PackagedProductRelease(now);
  if (!release) return base::Fail(release.error());
  clearProductKeys(release->Keys);
  return std::move(release->Release);
}

base::Result<base::Bytes> packagedReleaseEncoding(base::WallTime at) {
  auto release = PackagedProductRelease(at);
  if (!release) return base::Fail(release.error());
  clearProductKeys(release->Keys);
  auto envelope = release->Release.EnvelopeBytes();
  if (!envelope) return base::Fail(ErrEmbeddedProductRelease);
  return std::move(*envelope);
}

base::Result<std::uint64_t> packagedReleaseAuthorityExpiryMS() {
  auto authority = packagedInstallationAuthority();
  if (!authority) return base::Fail(authority.error());
  return authority->EarliestRootExpiryMS;
}

}  // namespace cspcompanionrecords
