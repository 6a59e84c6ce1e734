// The runtime's build over a vault whose Mobile detach the previous run
// left unfinished: the product adapter that recovers it, and the bounds the
// build holds it to.
#include "companion/cspcompanionruntime/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/manual_clock.h"
#include "companion/cspcompanionruntime/runtime_fixture_testing.h"
#include "companion/cspendpointcatalog/mobile_detach_coordinator_testing.h"
#include "companion/cspendpointcatalog/mobile_detach_testing.h"
#include "testkit/error_assert.h"

namespace cspcompanionruntime {
namespace {

using runtime_test::RuntimeTest;

// The Mobile detach coordinator is built through its own checks: an adapter
// of another clean-up version stops the build with the coordinator's error.
TEST_F(RuntimeTest, AProductAdapterOfAnotherCleanupVersionStopsTheBuild) {
  cspendpointcatalog::testing_util::FakeProductAdapter product;
  product.version = 2;
  EXPECT_ERROR(testkit::ErrorOf(newLocalRuntime(&gate, store, &product, nullptr, Clocks())),
               cspendpointcatalog::ErrCoordinatorConfiguration);
  product.version = 1;
  runtime = ASSERT_VALUE(newLocalRuntime(&gate, store, &product, nullptr, Clocks()));
  EXPECT_EQ(runtime->State(), "WAITING");
  EXPECT_TRUE(product.log.Calls().empty());  // an open gate needs no recovery
}

// A return the previous run left half done (the vault's state "RETURNING")
// is recovered by the product adapter; an adapter that cannot stage the
// return fails the build with the coordinator's error, having been asked
// once, and leaves the vault as it was.
TEST_F(RuntimeTest, AHalfFinishedReturnThatCannotBeRecoveredStopsTheBuild) {
  namespace cat = cspendpointcatalog;
  ASSERT_NO_FATAL_FAILURE(WriteHalfFinishedReturn());

  // Twice: the first failure left no boot, lease or half-made record that
  // would change the second build.
  for (int build = 1; build <= 2; ++build) {
    SCOPED_TRACE(build);
    cat::testing_util::FakeProductAdapter product;
    product.stageFails = true;
    EXPECT_ERROR(testkit::ErrorOf(newLocalRuntime(&gate, store, &product, nullptr, Clocks())),
                 cat::ErrMobileRecoveryReadiness);
    EXPECT_EQ(product.log.Calls(), (std::vector<std::string>{"stage"}));
    EXPECT_EQ(cat::testing_util::PersistentState(store), "RETURNING 15");
  }
  EXPECT_EQ(ticks.Made(), 0) << "a failed build starts no lifecycle task";
}

// The product adapter that recovers a return is given at most 30 s on the
// runtime's continuous clock.
TEST_F(RuntimeTest, TheRecoveryOfAHalfFinishedReturnIsBoundedToThirtySeconds) {
  ASSERT_NO_FATAL_FAILURE(WriteHalfFinishedReturn());
  class deadlineAdapter final : public cspendpointcatalog::MobileDetachProductAdapter {
   public:
    base::Error ApplyMobileDetachCleanup(
        const base::Context*, const cspendpointcatalog::MobileDetachProductCleanup&) override {
      return base::Error::Fixed("no cleanup expected");
    }
    std::uint64_t MobileDetachCleanupVersion() override { return 1; }
    base::Result<std::shared_ptr<cspendpointcatalog::MobileReturnReadinessLease>> StageMobileReturn(
        const base::Context* ctx, const cspendpointcatalog::BootGeneration&) override {
      deadline = ctx->Deadline();
      return base::Fail(base::Error::Fixed("product not ready"));
    }
    std::optional<base::ContinuousTime> deadline;
  } product;
  base::ManualContinuousClock clock(base::ContinuousTime::FromNanos(5'000'000'000));
  RuntimeClocks clocks = Clocks();
  clocks.continuous = &clock;
  EXPECT_ERROR(testkit::ErrorOf(newLocalRuntime(&gate, store, &product, nullptr, clocks)),
               cspendpointcatalog::ErrMobileRecoveryReadiness);
  ASSERT_TRUE(product.deadline.has_value());
  EXPECT_EQ(*product.deadline - clock.Now(), kMobileRecoveryLimit);
  EXPECT_EQ(kMobileRecoveryLimit, std::chrono::seconds(30));
}

}  // namespace
}  // namespace cspcompanionruntime
