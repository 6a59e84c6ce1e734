// The registry setup exchange over a direct registry session of the
// package's companion and over an application controller served by the real
// server, when the selected Registry's security node is a working relay: a
// started run publishes its route there and "authorize" answers.
#include "companion/csplocalpackage/registry_setup_run_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <string>

#include "companion/cspapplication/registry_setup.h"
#include "companion/csplocalpackage/local_package.h"
#include "testkit/error_assert.h"
#include "testkit/fake_registry.h"
#include "testkit/fake_startup_tracker.h"

namespace csplocalpackage {
namespace {

using namespace std::chrono_literals;
using testing_util::OriginKind;
using testing_util::OriginName;
using testing_util::RegistrySetupPublishedTest;

INSTANTIATE_TEST_SUITE_P(BothOrigins, RegistrySetupPublishedTest,
                         ::testing::Values(OriginKind::kDirect, OriginKind::kController),
                         OriginName);

// Two "authorize" requests with the grant: neither answers while the route's
// publication is held at the selected Registry; once it is published both
// answer "authorized", and the run goes on until the display stops it.
TEST_P(RegistrySetupPublishedTest, AuthorizeAnswersOnceTheRouteIsPublished) {
  const auto setup = Prepare();
  ASSERT_FALSE(setup.grant.empty());
  EXPECT_EQ(pkg->externalScopeCount(), 1u);
  registry.SetFault({testkit::RegistryFault::kHold, {}, 0, "target_route_publish", 1});
  auto first = std::async(std::launch::async, [&] { return Authorize(setup, setup.grant); });
  auto second = std::async(std::launch::async, [&] { return Authorize(setup, setup.grant); });
  ASSERT_TRUE(registry.WaitForFaults(1, std::chrono::minutes(1)));
  // The publication is held: no answer can have come yet.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  registry.ReleaseHeld();
  for (auto* answer : {&first, &second}) {
    auto text = answer->get();
    ASSERT_TRUE(text) << text.error();
    auto parsed = ASSERT_VALUE(cspapplication::ParseRegistrySetupResponse(*text));
    EXPECT_EQ(parsed.State, "authorized");
    EXPECT_EQ(parsed.SetupID, setup.id);
  }
  // The route of the prepared endpoint is the one the fake registry holds.
  std::size_t routes = 0;
  for (const auto& r : registry.Routes())
    routes += r.Target.IdentityKey.size() >= 32 &&
              std::equal(setup.binding.EndpointPublicKey.begin(),
                         setup.binding.EndpointPublicKey.end(), r.Target.IdentityKey.data());
  EXPECT_EQ(routes, 1u);
  EXPECT_EQ(pkg->externalSetupCount(), 1u);
  // The run waits for its controller; a stop on the display ends it.
  auto attempt = tracker->Latest();
  ASSERT_NE(attempt, nullptr);
  EXPECT_TRUE(attempt->Stop());
  ASSERT_NO_FATAL_FAILURE(WaitSetupEnded(2));
  EXPECT_EQ(pkg->externalSetupCount(), 0u);
  EXPECT_EQ(pkg->externalScopeCount(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(pkg->RunRoot()));
}

}  // namespace
}  // namespace csplocalpackage
