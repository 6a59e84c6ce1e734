// TrustFactory: the embedded product trust constants of a test build.
#include "base/encoding.h"
#include "base/hash.h"
#include "testkit/trust_factory.h"

namespace testkit {

namespace {

// The embedded texts of a signed "test" channel bootstrap and the release.
TrustFactory::EmbeddedTrustTexts EmbeddedTexts(TrustFactory& f,
                                               TrustFactory::BootstrapParts parts) {
  parts.Profile.Channel = "test";
  const auto buildID = base::crypto::Sha256(base::AsBytes("testkit embedded build"));
  parts.Profile.ArtifactBuildID = base::NullableBytes(base::ByteView(buildID));
  const TrustFactory::SignedBootstrap s = f.SignBootstrap(parts);
  TrustFactory::EmbeddedTrustTexts t;
  t.Profile = base::EncodeBase64url(s.Profile);
  t.BuildID = base::EncodeBase64url(buildID);
  t.Channel = "test";
  t.ManifestEnvelope = base::EncodeBase64url(s.Manifest);
  t.BundleEnvelope = base::EncodeBase64url(s.Update);
  t.RegistryEndpointID = base::EncodeBase64url(s.EndpointID);
  const cspproductrelease::Body release = f.TestCompanionReleaseBody();
  t.ReleaseClaim = base::EncodeBase64url(f.SignRelease(parts.RootKey, release));
  t.ReleaseManifestSHA256 = base::EncodeBase64url(release.ArtifactManifestSHA256.view());
  return t;
}

}  // namespace

TrustFactory::EmbeddedTrustTexts TrustFactory::TestChannelEmbeddedTrust(std::uint64_t issuedAtMS) {
  return EmbeddedTexts(*this, ManufacturerBootstrap("qs-companion", issuedAtMS));
}

TrustFactory::EmbeddedTrustTexts TrustFactory::TestChannelEmbeddedTrust(
    std::uint64_t issuedAtMS, std::vector<cspidentity::AccountAuthorityEntry> authorities) {
  BootstrapParts parts = ManufacturerBootstrap("qs-companion", issuedAtMS);
  parts.Profile.AccountAuthorities = std::move(authorities);
  return EmbeddedTexts(*this, std::move(parts));
}

TrustFactory::EmbeddedTrustTexts TrustFactory::FakeRegistryEmbeddedTrust(
    const cspconnectioninfo::FixedServiceEndpoint& endpoint,
    const cspidentity::RegistryTrustBundle& bundle, std::uint64_t issuedAtMS,
    std::vector<cspidentity::AccountAuthorityEntry> authorities, std::uint64_t generation) {
  BootstrapParts parts = ManufacturerBootstrap("qs-companion", issuedAtMS);
  if (generation != 0) {
    // ManufacturerBootstrap's root and manifest, one epoch and revision on
    // per generation.
    constexpr std::uint64_t kDay = 86400000;
    auto root = ArtifactRoot(parts.RootKey, "registry.test", issuedAtMS - kDay,
                             issuedAtMS + 40 * kDay, 1 + generation);
    parts.Profile = ArtifactProfile("qs-companion", {root});
    parts.Manifest = RoutingManifest(root, "test.realm", 3 + generation, issuedAtMS);
    parts.Update = BundleUpdate(root, bundle, issuedAtMS);
  }
  parts.Profile.AccountAuthorities = std::move(authorities);
  parts.Bundle = bundle;
  parts.Manifest.RegistryEndpoints = {endpoint};
  return EmbeddedTexts(*this, std::move(parts));
}

cspproductrelease::Body TrustFactory::TestCompanionReleaseBody() {
  // ManufacturerBootstrap's update root; requirements ascend by product.
  return ReleaseBody("root-a", "qs-companion", kTestCompanionRelease,
                     {{"qs-desktop", kTestDesktopMinimum},
                      {"qs-link", kTestLinkMinimum},
                      {"qs-mobile", kTestMobileMinimum},
                      {"qs-relay", kTestRelayMinimum}});
}

base::Bytes TrustFactory::TestControllerRelease(std::string_view product, std::uint64_t release) {
  if (release == 0) {
    release = product == "qs-link"     ? kTestLinkMinimum
              : product == "qs-mobile" ? kTestMobileMinimum
                                       : kTestDesktopMinimum;
  }
  return SignRelease("root-a", ReleaseBody("root-a", product, release));
}

std::string TrustFactory::EmbeddedTrustFile(const EmbeddedTrustTexts& t) {
  return "# Embedded product trust of a test build, made by the trust factory.\n"
         "profile=" +
         t.Profile + "\nbuild_id=" + t.BuildID + "\nchannel=" + t.Channel +
         "\nmanifest_envelope=" + t.ManifestEnvelope + "\nbundle_envelope=" + t.BundleEnvelope +
         "\nregistry_endpoint_id=" + t.RegistryEndpointID + "\nrelease_claim=" + t.ReleaseClaim +
         "\nrelease_manifest_sha256=" + t.ReleaseManifestSHA256 + "\n";
}

}  // namespace testkit
