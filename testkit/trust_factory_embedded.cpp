// TrustFactory: the embedded product trust constants of a test build.
#include "base/encoding.h"
#include "base/hash.h"
#include "testkit/trust_factory.h"

namespace testkit {

TrustFactory::EmbeddedTrustTexts TrustFactory::TestChannelEmbeddedTrust(std::uint64_t issuedAtMS) {
  BootstrapParts parts = ManufacturerBootstrap("qs-companion", issuedAtMS);
  parts.Profile.Channel = "test";
  const auto buildID = base::crypto::Sha256(base::AsBytes("testkit embedded build"));
  parts.Profile.ArtifactBuildID = base::NullableBytes(base::ByteView(buildID));
  const SignedBootstrap s = SignBootstrap(parts);
  EmbeddedTrustTexts t;
  t.Profile = base::EncodeBase64url(s.Profile);
  t.BuildID = base::EncodeBase64url(buildID);
  t.Channel = "test";
  t.ManifestEnvelope = base::EncodeBase64url(s.Manifest);
  t.BundleEnvelope = base::EncodeBase64url(s.Update);
  t.RegistryEndpointID = base::EncodeBase64url(s.EndpointID);
  return t;
}

std::string TrustFactory::EmbeddedTrustFile(const EmbeddedTrustTexts& t) {
  return "# Embedded product trust of a test build, made by the trust factory.\n"
         "profile=" + t.Profile + "\nbuild_id=" + t.BuildID + "\nchannel=" + t.Channel +
         "\nmanifest_envelope=" + t.ManifestEnvelope + "\nbundle_envelope=" + t.BundleEnvelope +
         "\nregistry_endpoint_id=" + t.RegistryEndpointID + "\n";
}

}  // namespace testkit
