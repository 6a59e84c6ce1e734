#include "companion/cspproducttrust/embedded_trust.h"

#include "base/ct.h"
#include "companion/cspconnectioninfo/security_node.h"
#include "companion/cspproducttrust/decoded_value.h"
#include "companion/cspwire/fields.h"

namespace cspproducttrust {
namespace {

namespace cci = cspconnectioninfo;

// The envelopes and the endpoint id of the registry service texts.
struct RegistryValues {
  DecodedValue manifest, bundle, endpointID;
};

base::Result<RegistryValues> DecodeRegistryValues(std::string_view manifestText,
                                                  std::string_view bundleText,
                                                  std::string_view endpointText) {
  auto manifest = decode(manifestText, kMaxEmbeddedValueBytes);
  if (!manifest) return base::Fail(manifest.error());
  auto bundle = decode(bundleText, kMaxEmbeddedValueBytes);
  if (!bundle) return base::Fail(bundle.error());
  auto endpointID = decode(endpointText, 32);
  if (!endpointID || endpointID->size() != 32) return base::Fail(ErrEmbeddedRegistryEndpoint);
  return RegistryValues{std::move(*manifest), std::move(*bundle), std::move(*endpointID)};
}

}  // namespace

std::string BuildIDText(const EmbeddedProductValues& values) {
  std::string text(values.BuildID);
  if (values.TestTrust) text += kTestTrustNotice;
  return text;
}

base::Result<cci::VerifiedArtifactProfile> VerifyEmbedded(std::string_view profileText,
                                                          std::string_view buildIDText,
                                                          std::string_view channel,
                                                          std::string_view role) {
  if (channel != "test" && channel != "production") return base::Fail(ErrEmbeddedUnavailable);
  auto profileBytes = decode(profileText, kMaxEmbeddedValueBytes);
  if (!profileBytes) return base::Fail(profileBytes.error());
  auto buildID = decode(buildIDText, 32);
  if (!buildID || buildID->size() != 32) return base::Fail(ErrEmbeddedBuildIdentity);

  cci::ArtifactTrustProfile profile;  // wipes its byte strings when it goes away
  if (cspwire::UnmarshalExact(profileBytes->view(), profile) || profile.ProductRole != role ||
      profile.Channel != channel || profile.ArtifactBuildID.size() != 32 ||
      !base::crypto::ConstantTimeEqual(profile.ArtifactBuildID, buildID->view()))
    return base::Fail(ErrEmbeddedTrust);
  auto verified = cci::ParseArtifactTrustProfile(profileBytes->view());
  if (!verified) return base::Fail(ErrEmbeddedTrust);
  return std::move(*verified);
}

base::Result<cci::VerifiedRegistryBootstrapTrust> VerifyRegistryService(
    std::string_view profile, std::string_view buildID, std::string_view channel,
    std::string_view role, std::string_view manifestEnvelope, std::string_view bundleEnvelope,
    std::string_view registryEndpointID, base::WallTime now) {
  auto verified = VerifyEmbedded(profile, buildID, channel, role);
  const auto nowMS = cci::presentMillis(now);
  if (!verified || !nowMS) return base::Fail(ErrEmbeddedRegistryService);
  auto values = DecodeRegistryValues(manifestEnvelope, bundleEnvelope, registryEndpointID);
  if (!values) return base::Fail(values.error());
  return cci::VerifyRegistryServiceArtifactsAt(verified->Encoded(), values->manifest.view(),
                                               values->bundle.view(), values->endpointID.view(),
                                               *nowMS);
}

base::Result<cci::VerifiedRegistryTimeBootstrap> VerifyRegistryTimeBootstrap(
    std::string_view profile, std::string_view buildID, std::string_view channel,
    std::string_view role, std::string_view manifestEnvelope, std::string_view bundleEnvelope,
    std::string_view registryEndpointID, base::WallTime local) {
  auto verified = VerifyEmbedded(profile, buildID, channel, role);
  if (!verified) return base::Fail(verified.error());
  auto values = DecodeRegistryValues(manifestEnvelope, bundleEnvelope, registryEndpointID);
  if (!values) return base::Fail(values.error());
  if (cci::registryDiscoveryRole(role))
    return cci::VerifyRegistryTimeBootstrapArtifactsAt(verified->Encoded(), values->manifest.view(),
                                                       values->bundle.view(),
                                                       values->endpointID.view(), local);
  return cci::VerifyRegistryServiceTimeBootstrapArtifactsAt(
      verified->Encoded(), values->manifest.view(), values->bundle.view(),
      values->endpointID.view(), local);
}

}  // namespace cspproducttrust
