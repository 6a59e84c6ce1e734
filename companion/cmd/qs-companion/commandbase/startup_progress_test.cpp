#include "companion/cmd/qs-companion/commandbase/startup_progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/sync.h"
#include "base/testing/manual_clock.h"
#include "testkit/error_assert.h"

namespace commandbase {
namespace {

using std::chrono::milliseconds;

TEST(StartupTracker, BeginRefusesMissingCancelAndUsedUpNumbers) {
  Tracker tracker;
  EXPECT_EQ(tracker.Begin(nullptr), nullptr);
  auto first = tracker.Begin([] {});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ID(), 1u);
  EXPECT_EQ(tracker.Begin([] {})->ID(), 2u);
}

TEST(StartupTracker, VisibleAfterTwoSecondsNeverInConsent) {
  base::ManualContinuousClock clock;
  Tracker tracker(clock);
  EXPECT_EQ(tracker.Snapshot(clock.Now()), Snapshot{});
  auto attempt = tracker.Begin([] {});
  const auto started = clock.Now();
  EXPECT_EQ(tracker.Snapshot(started + milliseconds(1999)), (Snapshot{1, kPhaseBegun, false}));
  EXPECT_EQ(tracker.Snapshot(started + milliseconds(2000)), (Snapshot{1, kPhaseBegun, true}));

  attempt->SetPhase(0);
  attempt->SetPhase(5);
  EXPECT_EQ(tracker.Snapshot(started + milliseconds(2000)).phase, kPhaseBegun);
  attempt->SetPhase(kPhaseConsent);
  EXPECT_EQ(tracker.Snapshot(started + std::chrono::hours(1)), (Snapshot{1, kPhaseConsent, false}));
  attempt->SetPhase(kPhaseLogin);
  EXPECT_EQ(tracker.Snapshot(started + milliseconds(2000)), (Snapshot{1, kPhaseLogin, true}));

  attempt->Finish();
  attempt->SetPhase(kPhasePairing);
  EXPECT_EQ(tracker.Snapshot(started + milliseconds(2000)), Snapshot{});
}

// What a run configuration holds: the same tracker and attempts, with the
// phase taken as a plain number, so that one beyond a byte never wraps into
// a valid phase.
TEST(StartupTracker, ARunConfigurationSeesTheSameAttempts) {
  base::ManualContinuousClock clock;
  auto tracker = std::make_shared<Tracker>(clock);
  EXPECT_EQ(productStartupTracker(nullptr), nullptr);
  auto view = productStartupTracker(tracker);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->Begin(nullptr), nullptr);
  auto attempt = view->Begin([] {});
  ASSERT_NE(attempt, nullptr);
  const auto later = clock.Now() + std::chrono::seconds(3);
  for (int ignored : {-1, 0, 5, 258, 259}) attempt->SetPhase(ignored);
  EXPECT_EQ(tracker->Snapshot(later), (Snapshot{1, kPhaseBegun, true}));
  attempt->SetPhase(cspcompanionrecords::kStartupPhaseConsent);
  EXPECT_EQ(tracker->Snapshot(later), (Snapshot{1, kPhaseConsent, false}));
  attempt->Finish();
  EXPECT_EQ(tracker->Snapshot(later), Snapshot{});
}

TEST(StartupTracker, StopOnlyTheLatestPendingAttemptOnce) {
  Tracker tracker;
  int cancelledFirst = 0, cancelledSecond = 0;
  auto first = tracker.Begin([&] { ++cancelledFirst; });
  auto second = tracker.Begin([&] { ++cancelledSecond; });
  EXPECT_FALSE(tracker.Stop(0));
  EXPECT_FALSE(tracker.Stop(first->ID()));  // not the latest
  EXPECT_TRUE(tracker.Stop(second->ID()));
  EXPECT_FALSE(tracker.Stop(second->ID()));
  EXPECT_EQ(cancelledFirst, 0);
  EXPECT_EQ(cancelledSecond, 1);

  bool ran = false;
  EXPECT_ERROR(second->Publish([&] {
    ran = true;
    return base::Error();
  }),
               base::ErrCanceled);
  EXPECT_FALSE(ran);
  // The earlier attempt is untouched and still publishes.
  EXPECT_FALSE(first->Publish([&] {
    ran = true;
    return base::Error();
  }));
  EXPECT_TRUE(ran);
}

TEST(StartupTracker, PublishEndsPendingAndReturnsTheStepsResult) {
  Tracker tracker;
  auto attempt = tracker.Begin([] {});
  const base::Error failed = base::Error::Fixed("publish failed");
  EXPECT_ERROR(attempt->Publish([&] { return failed; }), failed);
  EXPECT_FALSE(tracker.Stop(attempt->ID()));
  EXPECT_ERROR(attempt->Publish([] { return base::Error(); }), base::ErrCanceled);

  // A missing attempt simply runs the step.
  EXPECT_ERROR(Publish(nullptr, [&] { return failed; }), failed);
  SetPhase(nullptr, kPhasePairing);
  Finish(nullptr);
}

TEST(StartupTracker, StopRacingPublishEitherWinsCleanly) {
  for (int round = 0; round < 200; ++round) {
    Tracker tracker;
    std::atomic<int> cancels = 0;
    auto attempt = tracker.Begin([&] { ++cancels; });
    std::atomic<bool> stepRan = false;
    base::Error published;
    bool stopped = false;
    std::thread stopper([&] { stopped = tracker.Stop(attempt->ID()); });
    published = attempt->Publish([&] {
      stepRan = true;
      return base::Error();
    });
    stopper.join();
    if (stopped) {
      EXPECT_FALSE(stepRan);
      EXPECT_ERROR(published, base::ErrCanceled);
      EXPECT_EQ(cancels, 1);
    } else {
      EXPECT_TRUE(stepRan);
      EXPECT_FALSE(published);
      EXPECT_EQ(cancels, 0);
    }
  }
}

}  // namespace
}  // namespace commandbase
