// A product curl host started over the real runtime: the runtime's close
// closes it.
#include "companion/cspcompanionruntime/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "companion/cspcompanionruntime/runtime_fixture_testing.h"
#include "companion/cspsessionhosts/product_curl_application.h"
#include "companion/cspsessionhosts/product_curl_host.h"
#include "companion/cspsessionhosts/product_curl_host_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_consent_builders.h"
#include "testkit/fake_local_gui.h"
#include "testkit/fake_product_host.h"

namespace cspcompanionruntime {
namespace {

using runtime_test::RuntimeTest;

TEST_F(RuntimeTest, AProductCurlHostOverTheRuntimeIsClosedWithIt) {
  using namespace std::chrono_literals;
  ASSERT_NO_FATAL_FAILURE(Build());
  testkit::FakeConsentBuilders builders;
  testkit::FakeLocalGUI gui;
  cspsessionhosts::testing_util::RecordingCallers callers;
  testkit::FakeProductCurlFronts fronts;
  const cspcurl::Instant now(
      std::chrono::milliseconds(*base::SystemWallClock().Now().UnixMillis()));
  auto config = ASSERT_VALUE(cspsessionhosts::NewMaintenanceProductCurlConfig(
      builders, now, now + 1h, "lan", gui.Consent(), "127.0.0.1:0", "192.168.1.20", "", "",
      gui.Cooperative(), callers.Factory()));
  cspsupervisor::ConsentRequest consent = config.consent();
  consent.CompanionName = "Workstation";
  cspsessionhosts::productCurlTarget target{"companion",
                                            "companion:123456789",
                                            "quorvel-stack-companion",
                                            cspidentity::Realm("example.test"),
                                            consent,
                                            config.consent().EffectiveCapabilities,
                                            cspsessionhosts::productCurlNativeCategories};
  auto host = ASSERT_VALUE(cspsessionhosts::ProductCurlHost::startProductCurlHost(
      base::Context::Background(), runtime, target, config, fronts.Factory()));
  {
    std::lock_guard lock(fronts.Mu);
    ASSERT_EQ(fronts.Configs.size(), 1u);
    EXPECT_EQ(fronts.Configs[0].Manager, ASSERT_VALUE(runtime->NewCurlManager()));
  }
  EXPECT_FALSE(host->Done()->Notified());
  ASSERT_FALSE(runtime->Close(""));
  EXPECT_TRUE(host->Done()->Notified());
  gui.EndSession();
}

}  // namespace
}  // namespace cspcompanionruntime
