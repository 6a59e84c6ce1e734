// The update check's release source over the build's embedded release,
// swapped for sets the test owns.
#include "companion/cmd/qs-companion/commandbase/packaged_release_source.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"
#include "companion/cspconnectioninfo/artifact_profile.h"
#include "testkit/error_assert.h"
#include "testkit/trust_factory.h"

namespace commandbase {
namespace {

using testkit::TrustFactory;

constexpr std::uint64_t kT0 = 1767225600000;
constexpr std::uint64_t kDay = 86400000;

base::WallTime At(std::uint64_t ms) { return base::WallTime::FromUnixMillis(std::int64_t(ms)); }

class PackagedReleaseSourceTest : public ::testing::Test {
 protected:
  void Use(const TrustFactory::EmbeddedTrustTexts& texts) {
    texts_ = texts;
    values_ = {texts_.Profile,
               texts_.BuildID,
               texts_.Channel,
               texts_.ManifestEnvelope,
               texts_.BundleEnvelope,
               texts_.RegistryEndpointID,
               texts_.ReleaseClaim,
               texts_.ReleaseManifestSHA256,
               true};
    scope_.emplace(values_);
  }
  TrustFactory factory_;
  TrustFactory::EmbeddedTrustTexts texts_;
  cspproducttrust::EmbeddedProductValues values_;
  std::optional<cspcompanionruntime::testing::ScopedEmbeddedProductValues> scope_;
  EmbeddedPackagedReleaseSource source_;
};

TEST_F(PackagedReleaseSourceTest, GivesTheEmbeddedReleaseAndItsReleaseKeys) {
  Use(factory_.TestChannelEmbeddedTrust(kT0));
  auto packaged = ASSERT_VALUE(source_.packagedProductRelease(At(kT0)));
  ASSERT_EQ(packaged.ReleaseKeys.size(), 1u);
  EXPECT_EQ(packaged.ReleaseKeys[0], base::ToBytes(factory_.PublicKey("root-a")));
  EXPECT_EQ(packaged.Release.Product(), "qs-companion");
  EXPECT_EQ(packaged.Release.Release(), TrustFactory::kTestCompanionRelease);
}

TEST_F(PackagedReleaseSourceTest, PassesTheEmbeddedReleasesErrorsUnchanged) {
  Use(factory_.TestChannelEmbeddedTrust(kT0));
  // The update root is valid from a day before to 40 days after kT0.
  EXPECT_RESULT_ERROR(source_.packagedProductRelease(At(kT0 + 40 * kDay + 1)),
                      cspconnectioninfo::ErrReleaseRoot);
  EXPECT_RESULT_ERROR(source_.packagedProductRelease(base::WallTime()),
                      cspcompanionrecords::ErrEmbeddedReleaseAuthority);
  TrustFactory::EmbeddedTrustTexts bent = factory_.TestChannelEmbeddedTrust(kT0);
  auto claim = *base::DecodeBase64urlStrict(bent.ReleaseClaim, 65536);
  claim.back() ^= 1;
  bent.ReleaseClaim = base::EncodeBase64url(claim);
  Use(bent);
  EXPECT_RESULT_ERROR(source_.packagedProductRelease(At(kT0)),
                      cspcompanionrecords::ErrEmbeddedProductRelease);
}

}  // namespace
}  // namespace commandbase
