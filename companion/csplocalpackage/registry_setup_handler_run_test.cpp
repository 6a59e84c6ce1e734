// The registry setup exchange past "prepare", over both origins: a direct
// registry session of the package's companion and a committed channel of
// its supervisor. The selected Registry is the fake registry; the relay it
// names accepts no connection, so a started run fails before its route is
// published. Here: a prepared setup's end, refused grants, and a started
// run's failure or stop.
#include "companion/csplocalpackage/registry_setup_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <string>

#include "companion/cspapplication/registry_setup.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/registry_setup_run_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_registry.h"
#include "testkit/fake_startup_tracker.h"

namespace csplocalpackage {
namespace {

using testing_util::OriginKind;
using testing_util::OriginName;
using testing_util::RegistrySetupRunTest;

INSTANTIATE_TEST_SUITE_P(BothOrigins, RegistrySetupRunTest,
                         ::testing::Values(OriginKind::kDirect, OriginKind::kChannel), OriginName);

TEST_P(RegistrySetupRunTest, TheOriginEndingWhilePreparedClosesTheScope) {
  const auto setup = Prepare();
  ASSERT_FALSE(setup.grant.empty());
  EXPECT_EQ(pkg->externalScopeCount(), 1u);
  EXPECT_FALSE(std::filesystem::is_empty(pkg->RunRoot()));
  origin.end();
  ASSERT_NO_FATAL_FAILURE(WaitSetupEnded());
  EXPECT_EQ(pkg->externalScopeCount(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(pkg->RunRoot()));
}

TEST_P(RegistrySetupRunTest, AStopOnTheDisplayGivesAPreparedSetupUp) {
  const auto setup = Prepare();
  ASSERT_FALSE(setup.grant.empty());
  auto attempt = tracker->Latest();
  ASSERT_NE(attempt, nullptr);
  EXPECT_TRUE(attempt->Stop());
  ASSERT_NO_FATAL_FAILURE(WaitSetupEnded());
  EXPECT_EQ(pkg->externalScopeCount(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(pkg->RunRoot()));
  EXPECT_RESULT_ERROR(Authorize(setup, setup.grant), cspapplication::ErrRegistrySetup);
}

TEST_P(RegistrySetupRunTest, AGrantForAnotherEndpointIsRefusedAndTheSetupStays) {
  const auto setup = Prepare();
  const auto other = Prepare('e');
  ASSERT_FALSE(setup.grant.empty());
  ASSERT_FALSE(other.grant.empty());
  EXPECT_RESULT_ERROR(Authorize(setup, other.grant), cspapplication::ErrRegistrySetup);
  EXPECT_RESULT_ERROR(Authorize(setup, ""), cspapplication::ErrRegistrySetup);
  EXPECT_EQ(pkg->externalSetupCount(), 2u);
  EXPECT_EQ(pkg->externalScopeCount(), 2u);
  auto cancelled = ASSERT_VALUE(origin.call({"cancel", setup.id, {}, ""}));
  EXPECT_NE(cancelled.find("\"cancelled\""), std::string::npos);
  EXPECT_EQ(pkg->externalSetupCount(), 1u);
}

// Two "authorize" requests with the grant wait for the one run's readiness;
// the run fails before its route is published, so both are refused, and the
// setup, its scope and run directory are gone.
TEST_P(RegistrySetupRunTest, ARunFailingBeforePublicationAnswersEveryWaitingAuthorize) {
  const auto setup = Prepare();
  ASSERT_FALSE(setup.grant.empty());
  auto first = std::async(std::launch::async, [&] { return Authorize(setup, setup.grant); });
  auto second = std::async(std::launch::async, [&] { return Authorize(setup, setup.grant); });
  EXPECT_RESULT_ERROR(first.get(), cspapplication::ErrRegistrySetup);
  EXPECT_RESULT_ERROR(second.get(), cspapplication::ErrRegistrySetup);
  ASSERT_NO_FATAL_FAILURE(WaitSetupEnded(2));
  EXPECT_EQ(pkg->externalSetupCount(), 0u);
  EXPECT_EQ(pkg->externalScopeCount(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(pkg->RunRoot()));
  // The run went as far as the selected Registry's ticket for its endpoint.
  ASSERT_TRUE(registry.WaitForIdle());
  std::size_t tickets = 0;
  std::string operations;
  for (const auto& c : registry.Connections()) {
    tickets += c.operation == "rendezvous_ticket";
    operations += c.operation + (c.refusal.empty() ? "" : "(" + c.refusal + ")") + " ";
  }
  EXPECT_GE(tickets, 1u) << operations;
  EXPECT_RESULT_ERROR(Authorize(setup, setup.grant), cspapplication::ErrRegistrySetup);
}

// A started run held at the selected Registry's ticket exchange: another
// grant is refused at once, a second "authorize" with the grant waits with
// the first, and stopping the attempt on the display ends the run, answers
// both and removes the setup.
TEST_P(RegistrySetupRunTest, AStopOnTheDisplayEndsAStartedRun) {
  // Another setup of the origin, prepared first, which the stop leaves alone.
  const auto bystander = Prepare('f');
  const auto setup = Prepare();
  ASSERT_FALSE(bystander.grant.empty());
  ASSERT_FALSE(setup.grant.empty());
  auto attempt = tracker->Latest();
  ASSERT_NE(attempt, nullptr);
  registry.SetFault({testkit::RegistryFault::kHold, {}, 0, "rendezvous_ticket", 1});
  auto first = std::async(std::launch::async, [&] { return Authorize(setup, setup.grant); });
  ASSERT_TRUE(registry.WaitForFaults(1, std::chrono::minutes(1)));

  // The same endpoint under a grant issued at another time: valid, but not
  // the one the run was started with.
  const std::string regrant = ServiceGrant(selected, setup.binding, nowMS / 1000 - 20);
  ASSERT_NE(regrant, setup.grant);
  EXPECT_RESULT_ERROR(Authorize(setup, regrant), cspapplication::ErrRegistrySetup);
  auto second = std::async(std::launch::async, [&] { return Authorize(setup, setup.grant); });
  EXPECT_TRUE(attempt->Stop());
  EXPECT_RESULT_ERROR(first.get(), cspapplication::ErrRegistrySetup);
  EXPECT_RESULT_ERROR(second.get(), cspapplication::ErrRegistrySetup);
  registry.ReleaseHeld();
  ASSERT_NO_FATAL_FAILURE(WaitSetupEnded(2));
  EXPECT_EQ(pkg->externalSetupCount(), 1u);
  EXPECT_EQ(pkg->externalScopeCount(), 1u);
}

}  // namespace
}  // namespace csplocalpackage
