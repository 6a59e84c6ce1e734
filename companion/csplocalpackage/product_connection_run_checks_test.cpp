#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "companion/cspcompanionrecords/package_registry_time.h"
#include "companion/cspcompanionrecords/product_consent.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/product_partner_release.h"
#include "companion/csplocalpackage/product_relay_rendezvous.h"
#include "companion/csplocalpackage/product_relay_scene_testing.h"
#include "companion/csplocalpackage/product_run_readiness.h"
#include "companion/cspsessionhosts/maintenance_grant.h"
#include "testkit/error_assert.h"
#include "testkit/fake_startup_tracker.h"

namespace csplocalpackage {
namespace {

using namespace std::chrono_literals;

// Readiness publishes through the attempt: a stopped attempt refuses with
// the cancellation, and neither the connection nor the observer hears of it.
TEST(ProductRunReadinessTest, PublishesThroughTheAttemptOrTheHook) {
  testkit::FakeStartupTracker tracker;
  struct Case {
    std::string name;
    bool withAttempt;
    bool stopped;
    bool withHook;
    base::Error want;
    std::vector<std::string> calls;
  };
  const base::Error hookErr = base::Error::Fixed("hook refused");
  const std::vector<Case> cases = {
      {"no attempt", false, false, false, base::Error(), {"mark", "ready"}},
      {"a pending attempt", true, false, false, base::Error(), {"mark", "ready"}},
      {"a stopped attempt", true, true, false, base::ErrCanceled, {}},
      {"a hook", true, false, true, base::Error(), {"hook", "mark", "ready"}},
      {"a hook over a stopped attempt", true, true, true, base::ErrCanceled, {"hook"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    std::shared_ptr<testkit::FakeStartupAttempt> attempt;
    if (c.withAttempt) attempt = tracker.BeginFake([] {});
    if (c.stopped) {
      ASSERT_TRUE(attempt->Stop());
    }
    cspsessionhosts::LocalAccountReadyHook hook;
    if (c.withHook) {
      hook = [&](const base::Context&, const std::function<base::Error()>& publish) {
        calls.push_back("hook");
        return publish();
      };
    }
    const base::Error err = productRunReadiness(
        attempt, hook, base::Context::Background(),
        [&] {
          calls.push_back("mark");
          return base::Error();
        },
        [&] {
          calls.push_back("ready");
          return base::Error();
        });
    EXPECT_ERROR(err, c.want);
    EXPECT_EQ(calls, c.calls);
    if (attempt && !c.stopped) {
      EXPECT_TRUE(attempt->Published());
    }
  }
  // The hook's own refusal is returned; the observer is not called.
  bool ready = false;
  EXPECT_ERROR(
      productRunReadiness(
          nullptr,
          [&](const base::Context&, const std::function<base::Error()>&) { return hookErr; },
          base::Context::Background(), [] { return base::Error(); },
          [&] {
            ready = true;
            return base::Error();
          }),
      hookErr);
  EXPECT_FALSE(ready);
}

// The last second of an invitation counts as its expiry.
TEST(ProductInvitationClassifyFailureTest, AtMostOneSecondLeftIsExpiry) {
  const base::Error failure =
      cspcompanionrecords::newProductConnectionStageError("join_classification");
  const std::uint64_t expiry = 1'800'000'000'000;
  struct Case {
    std::int64_t leftMS;
    base::Error atErr;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {500, base::Error(), cspcompanionrecords::ErrProductInvitationExpired},
      {1000, base::Error(), cspcompanionrecords::ErrProductInvitationExpired},
      {1001, base::Error(), failure},
      {2000, base::Error(), failure},
      {0, base::Error(), cspcompanionrecords::ErrProductInvitationExpired},
      {2000, base::Error::Fixed("clock broke"), cspcompanionrecords::ErrRegistryTimeUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leftMS);
    const auto at = base::WallTime::FromUnixMillis(std::int64_t(expiry) - c.leftMS);
    EXPECT_ERROR(
        cspcompanionrecords::productInvitationClassifyFailure(expiry, at, c.atErr, failure),
        c.want);
  }
  // The category passes unchanged, with its text.
  EXPECT_EQ(cspcompanionrecords::productInvitationClassifyFailure(
                expiry, base::WallTime::FromUnixMillis(expiry - 2000), base::Error(), failure)
                .Message(),
            failure.Message());
}

std::string KnownEndpointIdentity() {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/csplocalpackage/testdata/product_consent_endpoint.txt");
  std::string hex;
  in >> hex;
  return hex;
}

class ProductConsentTest : public ::testing::Test {
 protected:
  testkit::TrustFactory trust;
  cspidentity::Binding companion = trust.Identity("companion-a", "companion", "test.realm",
                                                  123456789, "Front desk", 1, 1700000000000);
};

TEST_F(ProductConsentTest, TheLabelAndIdentityAreTheCompanionsAndSetFieldsMustAgree) {
  const auto base = ASSERT_VALUE(cspsessionhosts::newMaintenanceProductConsent(
      cspcompanionrecords::MaintenanceInstant(1'800'000'000'000ms),
      cspcompanionrecords::MaintenanceInstant(1'800'003'600'000ms)));
  auto done = ASSERT_VALUE(cspcompanionrecords::productConsentForCompanion(base, companion));
  EXPECT_EQ(done.EndpointID, "companion:123456789");
  // Known answer computed by testdata/product_consent_endpoint.py.
  EXPECT_EQ(base::ToHex(base::ByteView(done.Consent.EndpointIdentity)), KnownEndpointIdentity());
  EXPECT_TRUE(std::equal(done.Consent.CompanionIdentity.begin(),
                         done.Consent.CompanionIdentity.end(),
                         companion.Fingerprint.view().begin()));
  EXPECT_EQ(done.Consent.CompanionPublicID, companion.PublicID);
  EXPECT_EQ(done.Consent.CompanionName, "Front desk");
  EXPECT_TRUE(done.Consent.Realm == companion.Realm);
  EXPECT_EQ(done.Consent.EffectiveCapabilities, base.EffectiveCapabilities);
  EXPECT_EQ(done.Consent.CanonicalGrant, base.CanonicalGrant);
  // A completed request completes again to itself.
  auto again =
      ASSERT_VALUE(cspcompanionrecords::productConsentForCompanion(done.Consent, companion));
  EXPECT_EQ(again.Consent.EndpointIdentity, done.Consent.EndpointIdentity);

  struct Case {
    std::string name;
    std::function<void(cspsupervisor::ConsentRequest&)> spoil;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"another realm", [](auto& r) { r.Realm = cspidentity::Realm("other.realm"); },
       cspcompanionrecords::ErrProductConsentTargetRejected},
      {"another name", [](auto& r) { r.CompanionName = "Back office"; },
       cspcompanionrecords::ErrProductConsentTargetRejected},
      {"another public ID", [](auto& r) { r.CompanionPublicID = cspidentity::PublicID(123456780); },
       cspcompanionrecords::ErrProductConsentTargetRejected},
      {"another endpoint", [](auto& r) { r.EndpointIdentity[0] = 1; },
       cspcompanionrecords::ErrProductConsentTargetRejected},
      {"another companion", [](auto& r) { r.CompanionIdentity[31] = 1; },
       cspcompanionrecords::ErrProductConsentTargetRejected},
      {"no grant", [](auto& r) { r.CanonicalGrant.clear(); },
       cspcompanionrecords::ErrProductConsentGrantRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spoiled = base;
    c.spoil(spoiled);
    EXPECT_RESULT_ERROR(cspcompanionrecords::productConsentForCompanion(spoiled, companion),
                        c.want);
  }
  auto agent = companion;
  agent.Kind = "agent";
  EXPECT_RESULT_ERROR(cspcompanionrecords::productConsentForCompanion(base, agent),
                      cspcompanionrecords::ErrProductConsentTargetUnavailable);
}

class ProductPartnerReleaseTest : public testing_util::ProductRelaySceneTest {
 protected:
  // A controller release of `product` signed by the embedded set's root.
  base::Bytes Release(std::string_view product, std::uint64_t version) {
    return trust.SignRelease("root-a",
                             trust.ReleaseBody("root-a", product, version, {{"qs-companion", 1}}));
  }
};

TEST_F(ProductPartnerReleaseTest, AnyOfTheThreePartnerProductsIsAdmittedAndNothingElse) {
  const auto admission =
      ASSERT_VALUE(productRelayAdmission(base::SystemWallClock().Now(), release));
  struct Case {
    std::string_view product;
    std::uint64_t version;
  };
  for (const Case& c : {Case{"qs-link", testkit::TrustFactory::kTestLinkMinimum},
                        Case{"qs-mobile", testkit::TrustFactory::kTestMobileMinimum},
                        Case{"qs-desktop", testkit::TrustFactory::kTestDesktopMinimum}}) {
    SCOPED_TRACE(c.product);
    const base::Error err = productPartnerReleaseCheck(admission, Release(c.product, c.version));
    EXPECT_FALSE(err) << err.Message();
  }
  EXPECT_ERROR(productPartnerReleaseCheck(
                   admission, Release("qs-relay", testkit::TrustFactory::kTestRelayMinimum)),
               ErrPartnerReleaseRejected);
  EXPECT_ERROR(productPartnerReleaseCheck(admission, base::ToBytes("not a release")),
               ErrPartnerReleaseRejected);
}

}  // namespace
}  // namespace csplocalpackage
