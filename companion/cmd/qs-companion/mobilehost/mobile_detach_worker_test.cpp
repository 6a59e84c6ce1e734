#include "companion/cmd/qs-companion/mobilehost/mobile_detach_worker.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "companion/cmd/qs-companion/mobilehost/mobile_product_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_mobile_product_lane.h"

namespace mobilehost {
namespace {

using testing::FakeMobileProcess;
using testkit::FakeHandoverMobileProductLane;
using testkit::FakeMobileProductLane;

TEST(MobileDetachWorkerTest, HandsEachControlOnAndEndsOnTheFirstBadOne) {
  const base::Error productError = base::Error::Fixed("product refused");
  struct Row {
    const char* name;
    std::string correlation, payload;
    std::function<base::Result<std::string>(std::string_view)> product;
    base::Error want;  // the worker's end after the control
    bool replied;
  };
  for (const Row& row : std::initializer_list<Row>{
           {"empty object", "detach:1", "{}", nullptr, mobilelane::errMobileOwnerEnded, true},
           {"empty payload", "detach:1", "", nullptr, ErrMobileDetachBinding, false},
           {"payload no JSON", "detach:1", "{", nullptr, ErrMobileDetachBinding, false},
           {"bad correlation", "-1", "{}", nullptr, ErrMobileDetachBinding, false},
           {"product error", "detach:1", "{}",
            [&](std::string_view) -> base::Result<std::string> { return base::Fail(productError); },
            productError, false},
           {"response no JSON", "detach:1", "{}",
            [](std::string_view) -> base::Result<std::string> { return std::string("ok"); },
            ErrMobileDetachResponse, false},
           {"empty response", "detach:1", "{}",
            [](std::string_view) -> base::Result<std::string> { return std::string(); },
            ErrMobileDetachResponse, false},
       }) {
    auto process = std::make_shared<FakeMobileProcess>();
    auto lane = std::make_shared<FakeMobileProductLane>();
    process->detach = row.product;
    (void)lane->detaches.TryPut({{row.correlation, row.payload}, base::Error()});
    auto result = std::async(std::launch::async, [&] {
      return serveMobileProductDetachControl(base::Context::Background(), process, lane);
    });
    if (row.replied) {
      ASSERT_TRUE(lane->WaitSent("reply_detach detach:1 {}")) << row.name;
      lane->EndOwner();
    }
    base::Error err = result.get();
    if (row.replied) {
      // The owner's end reaches the worker through the lane, wrapped.
      EXPECT_TRUE(base::Is(err, row.want)) << row.name << ": " << err;
      EXPECT_EQ(err.Message(),
                "Mobile Companion detach lane failed: Mobile product owner has ended");
    } else {
      EXPECT_TRUE(testkit::IsError(err, row.want)) << row.name << ": " << err;
    }
    EXPECT_EQ(lane->SentCount("reply_detach detach:1 {}"), row.replied ? 1u : 0u) << row.name;
  }
}

TEST(MobileDetachWorkerTest, LaneFailuresAreWrapped) {
  auto process = std::make_shared<FakeMobileProcess>();
  auto lane = std::make_shared<FakeMobileProductLane>();
  (void)lane->detaches.TryPut({{}, base::Error::Fixed("lane broke")});
  base::Error err = serveMobileProductDetachControl(base::Context::Background(), process, lane);
  EXPECT_EQ(err.Message(), "Mobile Companion detach lane failed: lane broke");
}

TEST(MobileDetachWaitTest, AnswersAtOnceUnlessADetachIsInProgress) {
  EXPECT_FALSE(awaitMobileProductDetach(base::Context::Background(), nullptr));
  auto process = std::make_shared<FakeMobileProcess>();
  EXPECT_FALSE(awaitMobileProductDetach(base::Context::Background(), process));
  process->detached = true;
  EXPECT_TRUE(awaitMobileProductDetach(base::Context::Background(), process));
}

TEST(MobileDetachWaitTest, FollowsADetachInProgressToItsEnd) {
  for (bool detached : {true, false}) {
    auto process = std::make_shared<FakeMobileProcess>();
    process->detachInProgress = true;
    auto result = std::async(std::launch::async, [&] {
      return awaitMobileProductDetach(base::Context::Background(), process);
    });
    // The detach finishes while the wait watches it (or before it looks).
    if (detached) {
      process->detached = true;
    } else {
      process->detachInProgress = false;
    }
    EXPECT_EQ(result.get(), detached);
  }
}

TEST(MobileDetachWaitTest, TheContextsEndAnswersWithTheDetachState) {
  auto process = std::make_shared<FakeMobileProcess>();
  process->detachInProgress = true;
  base::CancelableContext ctx = base::WithCancel(base::Context::Background());
  auto result =
      std::async(std::launch::async, [&] { return awaitMobileProductDetach(ctx.ctx, process); });
  ctx.cancel();
  EXPECT_FALSE(result.get());
}

}  // namespace
}  // namespace mobilehost
