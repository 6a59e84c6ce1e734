#include "companion/cspproducttrust/embedded_trust.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "companion/cspproducttrust/decoded_value_probe.h"
#include "companion/cspwire/fields.h"
#include "testkit/error_assert.h"
#include "testkit/trust_factory.h"

namespace cspproducttrust {
namespace {

namespace cci = cspconnectioninfo;

constexpr std::uint64_t kT0 = 1767225600000;
constexpr std::uint64_t kHour = 3600000;

base::WallTime At(std::uint64_t ms) { return base::WallTime::FromUnixMillis(std::int64_t(ms)); }

const EmbeddedProductValues& C() { return BuildProductTrust(); }

// The profile text with one change applied.
std::string BentProfile(const std::function<void(cci::ArtifactTrustProfile&)>& bend) {
  cci::ArtifactTrustProfile p;
  EXPECT_FALSE(cspwire::UnmarshalExact(*base::DecodeBase64urlStrict(C().Profile, 65536), p));
  bend(p);
  return base::EncodeBase64url(cspwire::Marshal(p).value());
}

TEST(EmbeddedTrustTest, TheBuildCarriesTheGeneratedTestSet) {
  testkit::TrustFactory trust;
  const auto expected = trust.TestChannelEmbeddedTrust(kT0);
  EXPECT_EQ(C().Profile, expected.Profile);
  EXPECT_EQ(C().BuildID, expected.BuildID);
  EXPECT_EQ(C().Channel, "test");
  EXPECT_EQ(C().ManifestEnvelope, expected.ManifestEnvelope);
  EXPECT_EQ(C().BundleEnvelope, expected.BundleEnvelope);
  EXPECT_EQ(C().RegistryEndpointID, expected.RegistryEndpointID);
  EXPECT_EQ(C().BuildID.size(), 43u);
  EXPECT_TRUE(C().TestTrust);

  auto profile = VerifyEmbedded(C().Profile, C().BuildID, C().Channel, "qs-companion");
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->ProductRole(), "qs-companion");
  EXPECT_EQ(base::EncodeBase64url(profile->Encoded()), C().Profile);

  auto registry = VerifyRegistryService(C().Profile, C().BuildID, C().Channel, "qs-companion",
                                        C().ManifestEnvelope, C().BundleEnvelope,
                                        C().RegistryEndpointID, At(kT0));
  ASSERT_TRUE(registry) << registry.error();
  EXPECT_EQ(registry->Channel(), "test");

  auto boot = VerifyRegistryTimeBootstrap(C().Profile, C().BuildID, C().Channel, "qs-companion",
                                          C().ManifestEnvelope, C().BundleEnvelope,
                                          C().RegistryEndpointID, At(kT0 - kHour));
  ASSERT_TRUE(boot) << boot.error();
  EXPECT_EQ(boot->Anchor(), At(kT0));
}

// A test build says so wherever it shows its build id; a product build shows
// the build id alone.
TEST(EmbeddedTrustTest, TheBuildIDTextSaysWhenTheBuildCarriesTestTrust) {
  EXPECT_EQ(BuildIDText(C()), std::string(C().BuildID) + " (carries test trust: publicly signable, not for release)");

  EmbeddedProductValues product = C();
  product.TestTrust = false;
  EXPECT_EQ(BuildIDText(product), C().BuildID);
}

TEST(EmbeddedTrustTest, VerifyEmbeddedRefusals) {
  std::string bitFlipped;
  {
    auto id = *base::DecodeBase64urlStrict(C().BuildID, 32);
    id[31] ^= 0x01;
    bitFlipped = base::EncodeBase64url(id);
  }
  const std::string relay = BentProfile([](auto& p) { p.ProductRole = "qs-relay"; });
  const std::string otherBuild = BentProfile([](auto& p) { p.ArtifactBuildID.mutable_bytes()[0] ^= 0x80; });
  std::string standard(C().Profile);
  for (char& ch : standard) {
    if (ch == '-') ch = '+';
    if (ch == '_') ch = '/';
  }
  ASSERT_NE(standard, C().Profile);
  const struct {
    const char* name;
    std::string profile, buildID, channel, role;
    base::Error error;
  } cases[] = {
      {"channel in upper case", std::string(C().Profile), std::string(C().BuildID), "Test",
       "qs-companion", ErrEmbeddedUnavailable},
      {"channel with a trailing blank", std::string(C().Profile), std::string(C().BuildID), "test ",
       "qs-companion", ErrEmbeddedUnavailable},
      {"another channel than the profile's", std::string(C().Profile), std::string(C().BuildID),
       "production", "qs-companion", ErrEmbeddedTrust},
      {"build id of 44 characters", std::string(C().Profile), std::string(C().BuildID) + "A", "test",
       "qs-companion", ErrEmbeddedBuildIdentity},
      {"build id of 42 characters (31 bytes)", std::string(C().Profile),
       base::EncodeBase64url(base::Bytes(31, 7)), "test", "qs-companion", ErrEmbeddedBuildIdentity},
      {"build id one bit off", std::string(C().Profile), bitFlipped, "test", "qs-companion",
       ErrEmbeddedTrust},
      {"profile of another build", otherBuild, std::string(C().BuildID), "test", "qs-companion",
       ErrEmbeddedTrust},
      {"profile of role qs-relay", relay, std::string(C().BuildID), "test", "qs-companion",
       ErrEmbeddedTrust},
      {"companion profile checked as qs-relay", std::string(C().Profile), std::string(C().BuildID),
       "test", "qs-relay", ErrEmbeddedTrust},
      {"profile text with padding", std::string(C().Profile) + "=", std::string(C().BuildID), "test",
       "qs-companion", ErrEmbeddedValue},
      {"profile text in the standard alphabet", standard, std::string(C().BuildID), "test",
       "qs-companion", ErrEmbeddedValue},
      {"empty profile text", "", std::string(C().BuildID), "test", "qs-companion", ErrEmbeddedValue},
      {"profile text that is not a profile", "AAAA", std::string(C().BuildID), "test",
       "qs-companion", ErrEmbeddedTrust},
  };
  for (const auto& c : cases)
    EXPECT_RESULT_ERROR(VerifyEmbedded(c.profile, c.buildID, c.channel, c.role), c.error) << c.name;
}

TEST(EmbeddedTrustTest, RegistryRefusals) {
  EXPECT_RESULT_ERROR(VerifyRegistryService(C().Profile, C().BuildID, C().Channel, "qs-companion",
                                            C().ManifestEnvelope, C().BundleEnvelope,
                                            C().RegistryEndpointID, base::WallTime()),
                      ErrEmbeddedRegistryService);
  // The cause of an embedded-trust failure stays hidden here ...
  EXPECT_RESULT_ERROR(VerifyRegistryService(C().Profile, C().BuildID, "Test", "qs-companion",
                                            C().ManifestEnvelope, C().BundleEnvelope,
                                            C().RegistryEndpointID, At(kT0)),
                      ErrEmbeddedRegistryService);
  // ... and passed on by the time bootstrap.
  EXPECT_RESULT_ERROR(VerifyRegistryTimeBootstrap(C().Profile, C().BuildID, "Test", "qs-companion",
                                                  C().ManifestEnvelope, C().BundleEnvelope,
                                                  C().RegistryEndpointID, At(kT0)),
                      ErrEmbeddedUnavailable);
  EXPECT_RESULT_ERROR(VerifyRegistryTimeBootstrap(C().Profile, C().BuildID, C().Channel,
                                                  "qs-companion", C().ManifestEnvelope,
                                                  C().BundleEnvelope, C().RegistryEndpointID,
                                                  base::WallTime()),
                      cci::ErrTimeBootstrapMaterial);

  const std::string shortID = base::EncodeBase64url(base::Bytes(31, 1));
  EXPECT_RESULT_ERROR(VerifyRegistryService(C().Profile, C().BuildID, C().Channel, "qs-companion",
                                            C().ManifestEnvelope, C().BundleEnvelope, shortID,
                                            At(kT0)),
                      ErrEmbeddedRegistryEndpoint);
  EXPECT_RESULT_ERROR(VerifyRegistryTimeBootstrap(C().Profile, C().BuildID, C().Channel,
                                                  "qs-companion", C().ManifestEnvelope,
                                                  C().BundleEnvelope, shortID, At(kT0)),
                      ErrEmbeddedRegistryEndpoint);
  EXPECT_RESULT_ERROR(VerifyRegistryService(C().Profile, C().BuildID, C().Channel, "qs-companion",
                                            std::string(C().ManifestEnvelope) + "=",
                                            C().BundleEnvelope, C().RegistryEndpointID, At(kT0)),
                      ErrEmbeddedValue);
  // A registry endpoint the manifest does not name: the bootstrap's own text.
  const std::string otherID = base::EncodeBase64url(base::Bytes(32, 1));
  EXPECT_FALSE(VerifyRegistryService(C().Profile, C().BuildID, C().Channel, "qs-companion",
                                     C().ManifestEnvelope, C().BundleEnvelope, otherID, At(kT0)));
}

TEST(EmbeddedTrustTest, NoDecodedCopyRemains) {
  testing::StartDecodedValueProbe();
  EXPECT_TRUE(VerifyEmbedded(C().Profile, C().BuildID, C().Channel, "qs-companion"));
  EXPECT_FALSE(VerifyEmbedded(C().Profile, C().BuildID, C().Channel, "qs-relay"));
  EXPECT_FALSE(VerifyEmbedded(C().Profile, std::string(C().BuildID.substr(1)), C().Channel,
                              "qs-companion"));
  EXPECT_TRUE(VerifyRegistryService(C().Profile, C().BuildID, C().Channel, "qs-companion",
                                    C().ManifestEnvelope, C().BundleEnvelope,
                                    C().RegistryEndpointID, At(kT0)));
  EXPECT_FALSE(VerifyRegistryService(C().Profile, C().BuildID, C().Channel, "qs-companion",
                                     C().ManifestEnvelope, C().BundleEnvelope,
                                     base::EncodeBase64url(base::Bytes(31, 1)), At(kT0)));
  EXPECT_TRUE(VerifyRegistryTimeBootstrap(C().Profile, C().BuildID, C().Channel, "qs-companion",
                                          C().ManifestEnvelope, C().BundleEnvelope,
                                          C().RegistryEndpointID, At(kT0)));
  const auto counts = testing::StopDecodedValueProbe();
  // Every value decoded above, on success and on failure, was wiped before
  // its buffer went away; the verified records hold copies of their own.
  EXPECT_GE(counts.decoded, 10u);
  EXPECT_EQ(counts.released, counts.decoded);
  EXPECT_EQ(counts.releasedNotWiped, 0u);
}

}  // namespace
}  // namespace cspproducttrust
