// The product media owner over the relay scene's package: which controllers
// a join admits for media, the preparation rules and the redacted request.
#include "companion/csplocalpackage/product_media_owner.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/product_relay_scene_testing.h"
#include "companion/turnaccess/permit.h"
#include "testkit/error_assert.h"

namespace csplocalpackage {
namespace {

using namespace std::chrono_literals;

class ProductMediaOwnerTest : public testing_util::ProductRelaySceneTest {
 protected:
  // The binding of controller key `n` (public ID 987654300 + n).
  cspidentity::Binding Controller(int n) {
    return trust.Identity("controller-" + std::to_string(n), "agent",
                          scene.Issuer.Companion.Realm.text(), 987654300 + n, "Service laptop", 1,
                          nowMS - 86400000);
  }
  // A controller release of `product` signed by the embedded set's root.
  base::Bytes Release(std::string_view product, std::uint64_t version) {
    return trust.SignRelease("root-a",
                             trust.ReleaseBody("root-a", product, version, {{"qs-companion", 1}}));
  }
  // Controller n's join intent to the companion, carrying `productRelease`.
  base::Bytes Intent(int n, const base::Bytes& productRelease) {
    auto body = trust.JoinIntent(Controller(n), scene.Issuer.Companion, nowMS - 1000);
    body.AgentProductRelease = base::NullableBytes(productRelease);
    return trust.JoinIntentEnvelope("controller-" + std::to_string(n), body);
  }
  base::Bytes LinkRelease() { return Release("qs-link", testkit::TrustFactory::kTestLinkMinimum); }
  base::WallTime Now() const { return AtMS(nowMS); }
};

TEST_F(ProductMediaOwnerTest, AtMostFourControllersEachWithTheReleaseItCameWith) {
  auto c = Ready();
  ASSERT_TRUE(c->media);
  productMediaOwner& media = *c->media;
  for (int n = 1; n <= 4; ++n)
    ASSERT_FALSE(media.remember(Intent(n, LinkRelease()), Now(), Controller(n))) << n;
  EXPECT_ERROR(media.remember(Intent(5, LinkRelease()), Now(), Controller(5)),
               turnaccess::ErrAdmission);
  // The same controller and release again: accepted, nothing changes.
  EXPECT_FALSE(media.remember(Intent(1, LinkRelease()), Now(), Controller(1)));
  // Another release of a known controller is refused, whatever product it names.
  EXPECT_ERROR(
      media.remember(Intent(1, Release("qs-link", testkit::TrustFactory::kTestLinkMinimum + 1)),
                     Now(), Controller(1)),
      turnaccess::ErrAdmission);
  EXPECT_ERROR(
      media.remember(Intent(2, Release("qs-desktop", testkit::TrustFactory::kTestDesktopMinimum)),
                     Now(), Controller(2)),
      turnaccess::ErrAdmission);

  auto claim = media.claim(Controller(1).Fingerprint);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->product, "qs-link");
  EXPECT_TRUE(claim->binding.Equal(Controller(1)));
  EXPECT_FALSE(media.claim(Controller(5).Fingerprint));
}

TEST_F(ProductMediaOwnerTest, RememberRefusesWhatTheIntentDoesNotCarry) {
  auto c = Ready();
  ASSERT_TRUE(c->media);
  productMediaOwner& media = *c->media;
  const base::Bytes intent = Intent(1, LinkRelease());
  struct Case {
    const char* name;
    base::Bytes intent;
    cspidentity::Binding controller;
    base::WallTime at;
  };
  const std::uint64_t expiry =
      trust.JoinIntent(Controller(1), scene.Issuer.Companion, nowMS - 1000).ExpiresAtMS;
  cspidentity::Binding otherRealm = trust.Identity(
      "controller-1", "agent", "other.realm", 987654301, "Service laptop", 1, nowMS - 86400000);
  auto toOther = trust.JoinIntent(Controller(1), scene.Issuer.Companion, nowMS - 1000);
  toOther.CompanionPublicID = "100000001";
  toOther.AgentProductRelease = base::NullableBytes(LinkRelease());
  const Case cases[] = {
      {"no time", intent, Controller(1), base::WallTime()},
      {"at the intent's expiry", intent, Controller(1), AtMS(expiry)},
      {"another controller's binding", intent, Controller(2), Now()},
      {"another realm", intent, otherRealm, Now()},
      {"another companion", trust.JoinIntentEnvelope("controller-1", toOther), Controller(1),
       Now()},
      {"no release", Intent(1, {}), Controller(1), Now()},
      {"a relay's release",
       Intent(1, Release("qs-relay", testkit::TrustFactory::kTestRelayMinimum)), Controller(1),
       Now()},
      {"not an intent", base::Bytes{1, 2, 3}, Controller(1), Now()},
  };
  for (const Case& tc : cases)
    EXPECT_ERROR(media.remember(tc.intent, tc.at, tc.controller), turnaccess::ErrAdmission)
        << tc.name;
  EXPECT_FALSE(media.claim(Controller(1).Fingerprint));
  EXPECT_FALSE(media.remember(intent, AtMS(expiry - 1), Controller(1)));
}

TEST_F(ProductMediaOwnerTest, AnOwnerIsOnlyForTheConnectionsOwnCompanion) {
  auto c = Ready();
  EXPECT_RESULT_ERROR(pkg->newProductMediaOwner(c, Controller(1)), turnaccess::ErrAdmission);
  EXPECT_RESULT_ERROR(pkg->newProductMediaOwner(nullptr, scene.Issuer.Companion),
                      turnaccess::ErrAdmission);
  cspidentity::Binding broken = scene.Issuer.Companion;
  broken.Fingerprint = base::NullableBytes(base::Bytes(32, 7));
  EXPECT_RESULT_ERROR(pkg->newProductMediaOwner(c, broken), turnaccess::ErrAdmission);
}

TEST(ProductMediaRules, NodeNamesAndLifetimes) {
  const struct {
    std::string_view name;
    bool valid;
  } names[] = {{"a", true},
               {"a-b.c_d9", true},
               {"9node", true},
               {"-a", false},
               {"Ab", false},
               {"", false},
               {"a b", false},
               {".a", false},
               {"_a", false},
               {"a/b", false},
               {std::string_view("a\0", 2), false}};
  for (const auto& tc : names) EXPECT_EQ(validMediaNodeName(tc.name), tc.valid) << tc.name;
  EXPECT_TRUE(validMediaNodeName(std::string(64, 'a')));
  EXPECT_FALSE(validMediaNodeName(std::string(65, 'a')));

  EXPECT_FALSE(validMediaLifetime(999ms));
  EXPECT_TRUE(validMediaLifetime(1s));
  EXPECT_TRUE(validMediaLifetime(600s));
  EXPECT_FALSE(validMediaLifetime(601s));
}

TEST_F(ProductMediaOwnerTest, PreparationRefusesBadArgumentsAndUnknownControllers) {
  auto c = Ready();
  ASSERT_FALSE(c->media->remember(Intent(1, LinkRelease()), Now(), Controller(1)));
  const auto bg = base::Context::Background();
  EXPECT_RESULT_ERROR(pkg->PrepareMediaCredentials(bg, 99999999, "node-1", 60s),
                      turnaccess::ErrAdmission);
  EXPECT_RESULT_ERROR(pkg->PrepareMediaCredentials(bg, 987654301, "-a", 60s),
                      turnaccess::ErrAdmission);
  EXPECT_RESULT_ERROR(pkg->PrepareMediaCredentials(bg, 987654301, "node-1", 601s),
                      turnaccess::ErrAdmission);
  EXPECT_RESULT_ERROR(pkg->PrepareMediaCredentials(bg, 987654302, "node-1", 60s),
                      turnaccess::ErrAdmission);
  EXPECT_RESULT_ERROR(
      pkg->prepareMediaCredentialsForChannel(bg, "node-1", 60s, attachsupervisor::ChannelKey()),
      turnaccess::ErrAdmission);
}

TEST(PreparedTargetMediaRequestText, PrintsOnlyTheRedactedText) {
  PreparedTargetMediaRequest request;
  request.scope.NodeID = "node-secret";
  request.controller.release = base::Bytes{0x51, 0x52};
  request.scope.RequestID.fill(0xab);
  std::ostringstream os;
  os << request;
  EXPECT_EQ(os.str(), "QS target Media request [redacted]");
  EXPECT_EQ(::testing::PrintToString(request), "QS target Media request [redacted]");
  EXPECT_EQ(request.String(), "QS target Media request [redacted]");
}

}  // namespace
}  // namespace csplocalpackage
