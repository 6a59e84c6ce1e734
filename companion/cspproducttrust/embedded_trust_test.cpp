#include "companion/cspproducttrust/embedded_trust.h"

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <string>

#include "base/encoding.h"
#include "companion/cspwire/fields.h"
#include "testkit/error_assert.h"
#include "testkit/freedmemory/freed_memory.h"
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
  return base::EncodeBase64url(ASSERT_VALUE(cspwire::Marshal(p)));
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
  EXPECT_EQ(C().ReleaseClaim, expected.ReleaseClaim);
  EXPECT_EQ(C().ReleaseManifestSHA256, expected.ReleaseManifestSHA256);
  EXPECT_EQ(C().ReleaseManifestSHA256.size(), 43u);
  EXPECT_FALSE(C().ReleaseClaim.empty());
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
  EXPECT_EQ(BuildIDText(C()),
            std::string(C().BuildID) + " (carries test trust: publicly signable, not for release)");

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
  const std::string otherBuild =
      BentProfile([](auto& p) { p.ArtifactBuildID.mutable_bytes()[0] ^= 0x80; });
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
      {"build id of 44 characters", std::string(C().Profile), std::string(C().BuildID) + "A",
       "test", "qs-companion", ErrEmbeddedBuildIdentity},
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
      {"profile text with padding", std::string(C().Profile) + "=", std::string(C().BuildID),
       "test", "qs-companion", ErrEmbeddedValue},
      {"profile text in the standard alphabet", standard, std::string(C().BuildID), "test",
       "qs-companion", ErrEmbeddedValue},
      {"empty profile text", "", std::string(C().BuildID), "test", "qs-companion",
       ErrEmbeddedValue},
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
  EXPECT_RESULT_ERROR(
      VerifyRegistryService(C().Profile, C().BuildID, "Test", "qs-companion", C().ManifestEnvelope,
                            C().BundleEnvelope, C().RegistryEndpointID, At(kT0)),
      ErrEmbeddedRegistryService);
  // ... and passed on by the time bootstrap.
  EXPECT_RESULT_ERROR(VerifyRegistryTimeBootstrap(C().Profile, C().BuildID, "Test", "qs-companion",
                                                  C().ManifestEnvelope, C().BundleEnvelope,
                                                  C().RegistryEndpointID, At(kT0)),
                      ErrEmbeddedUnavailable);
  EXPECT_RESULT_ERROR(
      VerifyRegistryTimeBootstrap(C().Profile, C().BuildID, C().Channel, "qs-companion",
                                  C().ManifestEnvelope, C().BundleEnvelope, C().RegistryEndpointID,
                                  base::WallTime()),
      cci::ErrTimeBootstrapMaterial);

  const std::string shortID = base::EncodeBase64url(base::Bytes(31, 1));
  EXPECT_RESULT_ERROR(
      VerifyRegistryService(C().Profile, C().BuildID, C().Channel, "qs-companion",
                            C().ManifestEnvelope, C().BundleEnvelope, shortID, At(kT0)),
      ErrEmbeddedRegistryEndpoint);
  EXPECT_RESULT_ERROR(
      VerifyRegistryTimeBootstrap(C().Profile, C().BuildID, C().Channel, "qs-companion",
                                  C().ManifestEnvelope, C().BundleEnvelope, shortID, At(kT0)),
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

// Every call, on success and on failure, frees no block that still holds the
// decoded build id, which the decoded profile also carries. The records a call
// returns are kept until the watch ends: they hold their own copies.
TEST(EmbeddedTrustTest, NoDecodedCopyRemains) {
  const std::string shortBuildID(C().BuildID.substr(1));
  const std::string shortEndpoint = base::EncodeBase64url(base::Bytes(31, 1));
  const struct {
    const char* name;
    std::function<std::any()> call;
  } calls[] = {
      {"VerifyEmbedded",
       [] {
         return std::any(VerifyEmbedded(C().Profile, C().BuildID, C().Channel, "qs-companion"));
       }},
      {"VerifyEmbedded for another role",
       [] { return std::any(VerifyEmbedded(C().Profile, C().BuildID, C().Channel, "qs-relay")); }},
      {"VerifyEmbedded with a short build id",
       [&] {
         return std::any(VerifyEmbedded(C().Profile, shortBuildID, C().Channel, "qs-companion"));
       }},
      {"VerifyRegistryService",
       [] {
         return std::any(VerifyRegistryService(
             C().Profile, C().BuildID, C().Channel, "qs-companion", C().ManifestEnvelope,
             C().BundleEnvelope, C().RegistryEndpointID, At(kT0)));
       }},
      {"VerifyRegistryService with a short endpoint id",
       [&] {
         return std::any(VerifyRegistryService(C().Profile, C().BuildID, C().Channel,
                                               "qs-companion", C().ManifestEnvelope,
                                               C().BundleEnvelope, shortEndpoint, At(kT0)));
       }},
      {"VerifyRegistryService at the zero time",
       [] {
         return std::any(VerifyRegistryService(
             C().Profile, C().BuildID, C().Channel, "qs-companion", C().ManifestEnvelope,
             C().BundleEnvelope, C().RegistryEndpointID, base::WallTime()));
       }},
      {"VerifyRegistryTimeBootstrap",
       [] {
         return std::any(VerifyRegistryTimeBootstrap(
             C().Profile, C().BuildID, C().Channel, "qs-companion", C().ManifestEnvelope,
             C().BundleEnvelope, C().RegistryEndpointID, At(kT0)));
       }},
      {"VerifyRegistryTimeBootstrap for another role",
       [] {
         return std::any(VerifyRegistryTimeBootstrap(
             C().Profile, C().BuildID, C().Channel, "qs-relay", C().ManifestEnvelope,
             C().BundleEnvelope, C().RegistryEndpointID, At(kT0)));
       }},
  };
  const auto buildID = base::DecodeBase64urlStrict(C().BuildID, 32);
  ASSERT_TRUE(buildID);
  for (const auto& c : calls) {
    std::any kept;
    testkit::FreedMemoryWatch watch(*buildID);
    kept = c.call();
    watch.Stop();
    EXPECT_EQ(watch.Unwiped(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace cspproducttrust
