// The fixture of the lane's tests: a lane over a pipe pair to a scripted
// parent, on a manual clock, so the poll task's 50 ms pause passes only when
// a test moves the clock.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/testing/manual_clock.h"
#include "base/timer_testing.h"
#include "companion/cmd/qs-companion/mobilelane/lane.h"
#include "companion/cmd/qs-companion/mobilelane/stream.h"
#include "testkit/mobile_lane_parent.h"

namespace mobilelane {

inline std::array<std::uint8_t, 32> TestEpoch() {
  std::array<std::uint8_t, 32> e{};
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<std::uint8_t>(i + 1);
  return e;
}

class LaneFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kSession = "session-1";
  const std::array<std::uint8_t, 32> epoch_ = TestEpoch();
  std::unique_ptr<testkit::MobileLaneParent> parentHolder_;
  base::ManualContinuousClock clock_;
  testkit::MobileLaneParent& parent() { return *parentHolder_; }
  std::shared_ptr<stdioMobileProductLane> lane_;

  void SetUp() override {
    parentHolder_ = std::make_unique<testkit::MobileLaneParent>(std::string(kSession),
                                                                base::EncodeBase64url(epoch_));
    auto lane = newStdioMobileProductLane(parent().CompanionReader(), parent().CompanionWriter(),
                                          kSession, epoch_, LaneOptions{.clock = &clock_});
    ASSERT_TRUE(lane.has_value());
    lane_ = *lane;
  }
  void TearDown() override {
    parent().CloseAll();
    lane_.reset();
  }
  // A fresh parent and lane, for a table of cases that each need a lane.
  void Restart() {
    TearDown();
    SetUp();
  }

  // Reads the first poll and answers it with `result` (and `command`).
  testkit::MobileLaneParent::Request AnswerFirstPoll(std::string_view result = "{}",
                                                     std::string_view command = {}) {
    auto poll = parent().Next();
    EXPECT_TRUE(poll.has_value());
    EXPECT_EQ(poll->Operation(), "poll");
    parent().Send(parent().Ok(poll->ID(), result, command));
    if (!command.empty()) AwaitPollPause();
    return *poll;
  }

  // Lets the poll task's pause pass and reads the poll it then sends.
  testkit::MobileLaneParent::Request NextPoll() {
    const base::ContinuousTime due = clock_.Now() + std::chrono::milliseconds(50);
    EXPECT_TRUE(
        base::timer_testing::WaitForTimerDueAt(clock_.Timers(), due, std::chrono::seconds(30)));
    clock_.Advance(std::chrono::milliseconds(50));
    auto poll = parent().Next();
    EXPECT_TRUE(poll.has_value());
    EXPECT_EQ(poll->Operation(), "poll");
    return *poll;
  }

  // Delivers `command` on the next poll's answer and waits until the poll
  // task has handled it (it then pauses again), unless the lane ended.
  void PollWithCommand(std::string_view command) {
    auto poll = NextPoll();
    parent().Send(parent().Ok(poll.ID(), "{}", command));
    AwaitPollPause();
  }
  // Waits until the poll task pauses (after handling its last answer) or
  // the lane ends.
  void AwaitPollPause() {
    const base::ContinuousTime due = clock_.Now() + std::chrono::milliseconds(50);
    for (int i = 0; i < 3000 && !lane_->Done().Done(); ++i)
      if (base::timer_testing::WaitForTimerDueAt(clock_.Timers(), due,
                                                 std::chrono::milliseconds(10)))
        return;
  }

  // Waits for the lane's shutdown and gives its error.
  base::Error LaneEnd() {
    EXPECT_TRUE(lane_->Done().WaitFor(std::chrono::seconds(30)));
    return lane_->Done().Cause();
  }

  template <typename F>
  auto Async(F f) {
    return std::async(std::launch::async, std::move(f));
  }
};

}  // namespace mobilelane
