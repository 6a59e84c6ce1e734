#include "mediaworker/continuous/owned_time.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/clock.h"
#include "mediaworker/continuous/owned_time_json.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"

namespace continuous {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kSecond = 1'000'000'000;

base::WallTime Millis(std::int64_t ms) { return base::WallTime::FromUnixMillis(ms); }

class OwnedTimeTest : public ::testing::Test {
 protected:
  OwnedTimeTest() : clock_(std::make_shared<ManualClock>(5 * kSecond)) {
    auto owner = base::WithCancel(base::Context::Background());
    owner_ = owner.ctx;
    endOwner_ = owner.cancel;
  }
  ~OwnedTimeTest() override { endOwner_(); }

  WallTimeSource Fixed(base::WallTime w) {
    return [w] { return w; };
  }

  std::shared_ptr<ManualClock> clock_;
  base::Context owner_;
  base::CancelFunc endOwner_;
};

TEST_F(OwnedTimeTest, CaptureValidityBounds) {
  struct Case {
    base::Duration validity;
    bool ok;
  };
  for (Case c : {Case{999ms, false}, Case{1s, true}, Case{600s, true}, Case{601s, false},
                 Case{0s, false}, Case{-1s, false}}) {
    auto anchor = CaptureOwnedTime(owner_, clock_, Fixed(Millis(1'000'000)), c.validity);
    EXPECT_EQ(anchor.has_value(), c.ok) << c.validity.count();
    if (!c.ok) {
      EXPECT_TRUE(testkit::ErrorOf(anchor).SameAs(ErrOwnedTimeUnavailable));
    }
  }
}

TEST_F(OwnedTimeTest, CaptureTakesTheReadingBeforeTheWallTime) {
  auto anchor = CaptureOwnedTime(
      owner_, clock_,
      [this] {
        clock_->Advance(250ms);  // the source may take up to 250 ms
        return Millis(1'000'000);
      },
      600s);
  ASSERT_TRUE(anchor.has_value());
  EXPECT_EQ(*anchor, (OwnedTimeAnchor{1'000 * kSecond, 5 * kSecond, 600 * kSecond}));

  auto slow = CaptureOwnedTime(
      owner_, clock_,
      [this] {
        clock_->Advance(251ms);
        return Millis(1'000'000);
      },
      600s);
  EXPECT_FALSE(slow.has_value());
}

TEST_F(OwnedTimeTest, CaptureRefusals) {
  auto capture = [&](const base::Context& owner, std::shared_ptr<Clock> clock,
                     WallTimeSource source) {
    return CaptureOwnedTime(owner, std::move(clock), source, 10s).has_value();
  };
  EXPECT_TRUE(capture(owner_, clock_, Fixed(Millis(1))));
  // Owners that cannot end, or have ended (also while the source ran).
  EXPECT_FALSE(capture(base::Context::Background(), clock_, Fixed(Millis(1))));
  auto ended = base::WithCancel(owner_);
  ended.cancel();
  EXPECT_FALSE(capture(ended.ctx, clock_, Fixed(Millis(1))));
  auto endsMeanwhile = base::WithCancel(owner_);
  EXPECT_FALSE(capture(endsMeanwhile.ctx, clock_, [&] {
    endsMeanwhile.cancel();
    return Millis(1);
  }));
  // Missing parts.
  EXPECT_FALSE(capture(owner_, nullptr, Fixed(Millis(1))));
  EXPECT_FALSE(capture(owner_, clock_, nullptr));
  // Clock failures: failing readings, negative, stepping back meanwhile.
  clock_->SetFailing(true);
  EXPECT_FALSE(capture(owner_, clock_, Fixed(Millis(1))));
  clock_->SetFailing(false);
  EXPECT_FALSE(capture(owner_, clock_, [&] {
    clock_->SetFailing(true);
    return Millis(1);
  }));
  clock_->SetFailing(false);
  EXPECT_FALSE(capture(owner_, clock_, [&] {
    clock_->Set(clock_->Peek() - 1);
    return Millis(1);
  }));
  clock_->Set(-1);
  EXPECT_FALSE(capture(owner_, clock_, Fixed(Millis(1))));
  clock_->Set(0);
  EXPECT_TRUE(capture(owner_, clock_, Fixed(Millis(1))));
  // Wall times: none, not after 1970, beyond int64 nanoseconds, or too late to
  // add the validity.
  EXPECT_FALSE(capture(owner_, clock_, Fixed(base::WallTime())));
  EXPECT_FALSE(capture(owner_, clock_, Fixed(Millis(0))));
  EXPECT_FALSE(capture(owner_, clock_, Fixed(Millis(-1))));
  EXPECT_FALSE(capture(owner_, clock_, Fixed(Millis(kMax / 1'000'000 + 1))));
  EXPECT_FALSE(capture(owner_, clock_, Fixed(Millis((kMax - 10 * kSecond) / 1'000'000 + 1))));
  EXPECT_TRUE(capture(owner_, clock_, Fixed(Millis((kMax - 10 * kSecond) / 1'000'000))));
}

TEST_F(OwnedTimeTest, WorkedExample) {
  OwnedTimeAnchor anchor{1000 * kSecond, 5 * kSecond, 600 * kSecond};
  auto time = NewOwnedTime(owner_, clock_, anchor);
  ASSERT_TRUE(time.has_value());
  EXPECT_EQ(ASSERT_VALUE((*time)->Now()), Millis(1'000'000));
  clock_->Set(6'500'000'000);
  EXPECT_EQ(ASSERT_VALUE((*time)->Now()), Millis(1'001'500));
  clock_->Set(605 * kSecond - 1);
  EXPECT_TRUE((*time)->Now().has_value());
  clock_->Set(605 * kSecond);  // ContinuousNS + ValidForNS: the window is left
  EXPECT_TRUE(testkit::ErrorOf((*time)->Now()).SameAs(ErrOwnedTimeUnavailable));
  clock_->Set(6'500'000'000);  // repairing the clock does not bring it back
  EXPECT_FALSE((*time)->Now().has_value());
}

TEST_F(OwnedTimeTest, EndsForGood) {
  OwnedTimeAnchor anchor{1000 * kSecond, 5 * kSecond, 600 * kSecond};
  auto stepBack = NewOwnedTime(owner_, clock_, anchor);
  auto failing = NewOwnedTime(owner_, clock_, anchor);
  auto child = base::WithCancel(owner_);
  auto ownerEnds = NewOwnedTime(child.ctx, clock_, anchor);
  ASSERT_TRUE(stepBack && failing && ownerEnds);
  clock_->Set(10 * kSecond);
  ASSERT_TRUE((*stepBack)->Now().has_value());
  clock_->Set(10 * kSecond - 1);  // 1 ns below the last reading
  EXPECT_FALSE((*stepBack)->Now().has_value());
  clock_->Set(11 * kSecond);
  EXPECT_FALSE((*stepBack)->Now().has_value());

  clock_->SetFailing(true);
  EXPECT_FALSE((*failing)->Now().has_value());
  clock_->SetFailing(false);
  EXPECT_FALSE((*failing)->Now().has_value());

  EXPECT_TRUE((*ownerEnds)->Now().has_value());
  child.cancel();
  EXPECT_FALSE((*ownerEnds)->Now().has_value());
}

TEST_F(OwnedTimeTest, NewOwnedTimeRefusals) {
  const OwnedTimeAnchor good{1000 * kSecond, 5 * kSecond, 600 * kSecond};
  struct Case {
    const char* name;
    OwnedTimeAnchor anchor;
  };
  const Case cases[] = {
      {"wall time zero", {0, 5 * kSecond, 600 * kSecond}},
      {"wall time negative", {-1, 5 * kSecond, 600 * kSecond}},
      {"continuous negative", {1000 * kSecond, -1, 600 * kSecond}},
      {"validity short", {1000 * kSecond, 5 * kSecond, kSecond - 1}},
      {"validity long", {1000 * kSecond, 5 * kSecond, 600 * kSecond + 1}},
      {"end overflows", {kMax - 600 * kSecond + 1, 5 * kSecond, 600 * kSecond}},
      {"clock before anchor", {1000 * kSecond, 6 * kSecond, 600 * kSecond}},
      {"window over", {1000 * kSecond, 0, 5 * kSecond}},
  };
  for (const Case& c : cases) {
    auto time = NewOwnedTime(owner_, clock_, c.anchor);
    ASSERT_FALSE(time.has_value()) << c.name;
    EXPECT_TRUE(time.error().SameAs(ErrOwnedTimeUnavailable)) << c.name;
  }
  EXPECT_TRUE(NewOwnedTime(owner_, clock_, {kMax - 600 * kSecond, 5 * kSecond, 600 * kSecond}));
  EXPECT_FALSE(NewOwnedTime(base::Context::Background(), clock_, good));
  EXPECT_FALSE(NewOwnedTime(owner_, nullptr, good));
  auto ended = base::WithCancel(owner_);
  ended.cancel();
  EXPECT_FALSE(NewOwnedTime(ended.ctx, clock_, good));
}

// The handoff: an anchor captured here, passed as JSON to another process,
// carries the same wall time forward there on that process's own clock.
TEST(OwnedTimeHandoffTest, AnotherProcessCarriesTheAnchor) {
  if (const char* json = std::getenv("QS_OWNED_TIME_ANCHOR")) {
    // The child's side, run by the parent below.
    auto owner = base::WithCancel(base::Context::Background());
    auto anchor = UnmarshalOwnedTimeAnchor(json);
    ASSERT_TRUE(anchor.has_value());
    auto time = NewOwnedTime(owner.ctx, ASSERT_VALUE(NewSystemClock()), *anchor);
    ASSERT_TRUE(time.has_value());
    std::printf("\nchild-wall-ms=%lld\n",
                static_cast<long long>(ASSERT_VALUE(ASSERT_VALUE((*time)->Now()).UnixMillis())));
    owner.cancel();
    return;
  }
  auto owner = base::WithCancel(base::Context::Background());
  auto clock = NewSystemClock();
  ASSERT_TRUE(clock.has_value());
  // An authenticated wall time far from the computer's own, so that the child
  // cannot match it by reading its wall clock.
  const base::WallTime registry = Millis(4'000'000'000'000);
  auto anchor = CaptureOwnedTime(owner.ctx, *clock, [&] { return registry; }, 600s);
  ASSERT_TRUE(anchor.has_value());
  auto time = NewOwnedTime(owner.ctx, *clock, *anchor);
  ASSERT_TRUE(time.has_value());

  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  std::string command = fmt::format(
      "QS_OWNED_TIME_ANCHOR='{}' '{}' "
      "--gtest_filter=OwnedTimeHandoffTest.AnotherProcessCarriesTheAnchor",
      MarshalOwnedTimeAnchor(*anchor), exe);
  std::int64_t before = ASSERT_VALUE(ASSERT_VALUE((*time)->Now()).UnixMillis());
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  long long childMs = -1;
  char line[512];
  while (std::fgets(line, sizeof line, child)) std::sscanf(line, "child-wall-ms=%lld", &childMs);
  ASSERT_EQ(pclose(child), 0);
  std::int64_t after = ASSERT_VALUE(ASSERT_VALUE((*time)->Now()).UnixMillis());
  EXPECT_LE(before, childMs);
  EXPECT_LE(childMs, after);
  owner.cancel();
}

}  // namespace
}  // namespace continuous
