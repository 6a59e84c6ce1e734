#include "companion/cspcontinuous/limit.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/timer.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"

namespace cspcontinuous {
namespace {

using namespace std::chrono_literals;
using continuous::ManualClock;

constexpr std::int64_t kSecond = 1'000'000'000;

// Waits (in real time, generously) until a manual clock's timer service has no
// timer left: a watcher that stopped has released its timer.
bool TimersDrain(ManualClock& clock) {
  for (int i = 0; i < 30000 && clock.Timers().PendingCount() > 0; ++i)
    std::this_thread::sleep_for(1ms);
  return clock.Timers().PendingCount() == 0;
}

class LimitTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(100 * kSecond);

  std::shared_ptr<Limit> Make(base::Duration d) {
    auto limit = newLimit(clock_, d);
    EXPECT_TRUE(limit.has_value());
    return limit ? *limit : nullptr;
  }
};

TEST_F(LimitTest, CreationRefusals) {
  for (base::Duration d : {0ns, -1ns}) {
    auto limit = NewLimit(d);
    ASSERT_FALSE(limit.has_value());
    EXPECT_TRUE(limit.error().SameAs(ErrLifetimeUnavailable));
    EXPECT_TRUE(testkit::ErrorOf(newLimit(clock_, d)).SameAs(ErrLifetimeUnavailable));
  }
  EXPECT_TRUE(testkit::ErrorOf(newLimit(nullptr, 1s)).SameAs(ErrLifetimeUnavailable));
  clock_->SetFailing(true);
  EXPECT_TRUE(testkit::ErrorOf(newLimit(clock_, 1s)).SameAs(ErrLifetimeUnavailable));
  clock_->SetFailing(false);
  clock_->Set(-1);
  EXPECT_TRUE(testkit::ErrorOf(newLimit(clock_, 1s)).SameAs(ErrLifetimeUnavailable));
}

TEST_F(LimitTest, OneNanosecondExpiresWithTheNextStep) {
  auto limit = Make(1ns);
  EXPECT_EQ(ASSERT_VALUE(limit->RemainingChecked()), 1ns);
  EXPECT_EQ(limit->Remaining(), 1ns);
  clock_->Advance(1ns);
  EXPECT_TRUE(testkit::ErrorOf(limit->RemainingChecked()).SameAs(ErrLifetimeExpired));
  EXPECT_EQ(limit->Remaining(), 0ns);
}

TEST_F(LimitTest, TightenNeverLengthens) {
  auto limit = Make(10s);
  clock_->Advance(4s);
  EXPECT_EQ(limit->Remaining(), 6s);
  EXPECT_TRUE(limit->Tighten(2s).ok());
  EXPECT_EQ(limit->Remaining(), 2s);
  clock_->Advance(500ms);
  EXPECT_TRUE(limit->Tighten(5s).ok());
  EXPECT_EQ(limit->Remaining(), 1500ms);
  EXPECT_TRUE(limit->Tighten(1500ms).ok());
  EXPECT_EQ(limit->Remaining(), 1500ms);

  EXPECT_TRUE(limit->Tighten(0ns).SameAs(ErrLifetimeExpired));
  for (int i = 0; i < 2; ++i) {
    auto r = limit->RemainingChecked();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().SameAs(ErrLifetimeExpired));
  }
  EXPECT_TRUE(limit->Tighten(1s).SameAs(ErrLifetimeExpired));
  auto negative = Make(10s);
  EXPECT_TRUE(negative->Tighten(-1ns).SameAs(ErrLifetimeExpired));
  EXPECT_EQ(negative->Remaining(), 0ns);
}

TEST_F(LimitTest, ExpiresExactlyAtAnchorPlusDuration) {
  auto limit = Make(3s);
  clock_->Advance(3s - 1ns);
  EXPECT_EQ(limit->Remaining(), 1ns);
  clock_->Advance(1ns);
  EXPECT_TRUE(testkit::ErrorOf(limit->RemainingChecked()).SameAs(ErrLifetimeExpired));
}

TEST_F(LimitTest, BackwardStepInvalidatesForGood) {
  auto limit = Make(10s);
  clock_->Advance(1s);
  EXPECT_EQ(limit->Remaining(), 9s);
  clock_->Set(clock_->Peek() - 1);
  EXPECT_TRUE(testkit::ErrorOf(limit->RemainingChecked()).SameAs(ErrClockUnavailable));
  clock_->Advance(2s);  // the clock recovers; the limit does not
  EXPECT_TRUE(testkit::ErrorOf(limit->RemainingChecked()).SameAs(ErrClockUnavailable));
  clock_->Advance(1h);  // and keeps its first cause
  EXPECT_TRUE(testkit::ErrorOf(limit->RemainingChecked()).SameAs(ErrClockUnavailable));
  EXPECT_TRUE(limit->Tighten(1s).SameAs(ErrClockUnavailable));

  auto failing = Make(10s);
  clock_->SetFailing(true);
  EXPECT_TRUE(testkit::ErrorOf(failing->RemainingChecked()).SameAs(ErrClockUnavailable));
  clock_->SetFailing(false);
  EXPECT_TRUE(testkit::ErrorOf(failing->RemainingChecked()).SameAs(ErrClockUnavailable));
}

TEST_F(LimitTest, LargestDurationDoesNotOverflow) {
  auto system = NewLimit(base::kMaxDuration);
  ASSERT_TRUE(system.has_value());
  base::Duration remaining = (*system)->Remaining();
  EXPECT_GT(remaining, base::kMaxDuration - 10s);
  EXPECT_LE(remaining, base::kMaxDuration);

  clock_->Set(std::numeric_limits<std::int64_t>::max() / 2);
  auto limit = Make(base::kMaxDuration);
  clock_->Advance(base::kMaxDuration);  // saturates at the largest reading
  EXPECT_EQ(limit->Remaining(),
            base::kMaxDuration - base::Duration(std::numeric_limits<std::int64_t>::max() -
                                                std::numeric_limits<std::int64_t>::max() / 2));
}

TEST_F(LimitTest, FromOwnedAnchor) {
  clock_->Set(10 * kSecond);
  auto limit = limitFromOwnedAnchor(clock_, 4 * kSecond, 10s);
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ((*limit)->Remaining(), 4s);
  EXPECT_TRUE(
      testkit::ErrorOf(limitFromOwnedAnchor(clock_, 4 * kSecond, 6s)).SameAs(ErrLifetimeExpired));
  EXPECT_TRUE(limitFromOwnedAnchor(clock_, 4 * kSecond, 6s + 1ns).has_value());
  struct Case {
    std::shared_ptr<continuous::Clock> clock;
    std::int64_t a;
    base::Duration d;
  };
  for (const Case& c : {Case{nullptr, 0, 1s}, Case{clock_, -1, 1s}, Case{clock_, 0, 0ns},
                        Case{clock_, 11 * kSecond, 1s}}) {
    auto got = limitFromOwnedAnchor(c.clock, c.a, c.d);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().SameAs(ErrClockUnavailable));
  }
}

TEST_F(LimitTest, ContextEndsWhenTheLimitRunsOut) {
  auto limit = Make(250ms);
  auto child = limit->Context(base::Context::Background());
  ASSERT_TRUE(child.has_value());
  clock_->Advance(249ms);
  EXPECT_FALSE(child->ctx.Done());
  clock_->Advance(1ms);
  EXPECT_TRUE(child->ctx.Done());
  // The ordinary cancellation reason; the limit's error as the cause.
  EXPECT_TRUE(child->ctx.Err().SameAs(base::ErrCanceled));
  EXPECT_TRUE(child->ctx.Cause().SameAs(ErrLifetimeExpired));
  EXPECT_FALSE(child->ctx.Deadline().has_value());
  EXPECT_TRUE(TimersDrain(*clock_));
  child->cancel();

  auto expired = limit->Context(base::Context::Background());
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(expired.error().SameAs(ErrLimitContextUnavailable));
}

TEST_F(LimitTest, ContextEndsWithin100msOfAnExpiryItWasNotToldAbout) {
  auto limit = Make(10s);
  auto child = limit->Context(base::Context::Background());
  ASSERT_TRUE(child.has_value());
  clock_->Advance(50ms);
  ASSERT_TRUE(limit->Tighten(10ms).ok());  // now runs out at 60 ms
  clock_->Advance(10ms);
  EXPECT_EQ(limit->Remaining(), 0ns);
  clock_->Advance(39ms);
  EXPECT_FALSE(child->ctx.Done());  // the watcher looks again at 100 ms
  clock_->Advance(1ms);
  EXPECT_TRUE(child->ctx.Done());
  child->cancel();

  // A long jump (a suspend) is seen by the next look.
  auto longer = Make(1h);
  auto watched = longer->Context(base::Context::Background());
  ASSERT_TRUE(watched.has_value());
  clock_->Advance(2h);
  EXPECT_TRUE(watched->ctx.Done());
  watched->cancel();
}

TEST_F(LimitTest, ContextEndsWhenTheClockFails) {
  auto limit = Make(10s);
  auto child = limit->Context(base::Context::Background());
  ASSERT_TRUE(child.has_value());
  clock_->SetFailing(true);
  clock_->Advance(100ms);
  EXPECT_TRUE(child->ctx.Done());
  EXPECT_TRUE(child->ctx.Err().SameAs(base::ErrCanceled));
  EXPECT_TRUE(child->ctx.Cause().SameAs(ErrClockUnavailable));
  child->cancel();
}

TEST_F(LimitTest, CancelOrParentEndStopsTheWatcher) {
  auto limit = Make(10s);
  auto child = limit->Context(base::Context::Background());
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(clock_->Timers().PendingCount(), 1u);
  child->cancel();
  EXPECT_TRUE(child->ctx.Done());
  EXPECT_TRUE(TimersDrain(*clock_));
  EXPECT_EQ(limit->Remaining(), 10s);  // the limit itself lives on

  auto parent = base::WithCancel(base::Context::Background());
  auto second = limit->Context(parent.ctx);
  ASSERT_TRUE(second.has_value());
  parent.cancel(base::Error::New("session closed"));
  EXPECT_TRUE(second->ctx.Done());
  EXPECT_EQ(second->ctx.Cause().Message(), "session closed");
  EXPECT_TRUE(TimersDrain(*clock_));
  second->cancel();

  EXPECT_TRUE(testkit::ErrorOf(limit->Context(parent.ctx)).SameAs(ErrLimitContextUnavailable));
}

TEST(LimitSystemClockTest, ContextEndsOnRealTime) {
  auto limit = NewLimit(20ms);
  ASSERT_TRUE(limit.has_value());
  auto child = (*limit)->Context(base::Context::Background());
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(child->ctx.WaitFor(60s));
  EXPECT_TRUE(child->ctx.Err().SameAs(base::ErrCanceled));
  EXPECT_TRUE(child->ctx.Cause().SameAs(ErrLifetimeExpired));
  child->cancel();
}

}  // namespace
}  // namespace cspcontinuous
