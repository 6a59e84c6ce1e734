#include "companion/cmd/qs-companion/commandbase/connection_lifecycle.h"

#include <gtest/gtest.h>

#include <limits>

#include "testkit/error_assert.h"

namespace commandbase {
namespace {

std::shared_ptr<connectionLifecycle> Make(std::string_view policy) {
  auto lifecycle = newConnectionLifecycle(policy);
  EXPECT_TRUE(lifecycle) << lifecycle.error();
  return *lifecycle;
}

TEST(ConnectionLifecycleTest, PolicyEndEndsAfterTheLastConnection) {
  auto l = Make("end");
  ASSERT_FALSE(l->connected());
  ASSERT_FALSE(l->connected());
  EXPECT_EQ(l->disconnected().value(), connectionExitAction::kNone);
  EXPECT_EQ(l->disconnected().value(), connectionExitAction::kEnd);
  EXPECT_TRUE(l->localView().ended);
  EXPECT_TRUE(testkit::IsError(l->connected(), ErrClosedToNewConnections));
  EXPECT_EQ(base::Error(ErrClosedToNewConnections).Message(),
            "Companion is closed to new connections");
}

TEST(ConnectionLifecycleTest, PolicyParkAdvancesTheGenerationAndResumeKeepsIt) {
  auto l = Make("park");
  std::atomic<bool> signal{false};
  ASSERT_FALSE(l->connectedInGeneration(&signal, 0));
  EXPECT_TRUE(signal.load());
  EXPECT_EQ(l->disconnected().value(), connectionExitAction::kPark);
  EXPECT_TRUE(l->isParked());
  EXPECT_EQ(l->admissionGeneration(), 1u);
  EXPECT_TRUE(testkit::IsError(l->connected(), ErrClosedToNewConnections));
  EXPECT_TRUE(l->resume());
  EXPECT_FALSE(l->resume());
  EXPECT_EQ(l->admissionGeneration(), 1u);
  EXPECT_TRUE(testkit::IsError(l->connectedInGeneration(nullptr, 0), ErrClosedToNewConnections));
  EXPECT_FALSE(l->connectedInGeneration(nullptr, 1));
}

TEST(ConnectionLifecycleTest, PolicyWaitOnlyCounts) {
  auto l = Make("wait");
  ASSERT_FALSE(l->connected());
  EXPECT_EQ(l->disconnected().value(), connectionExitAction::kNone);
  auto view = l->localView();
  EXPECT_EQ(view.active, 0);
  EXPECT_FALSE(view.parked);
  EXPECT_FALSE(view.ended);
  EXPECT_TRUE(view.seen);
  EXPECT_EQ(view.admissionGeneration, 0u);
}

TEST(ConnectionLifecycleTest, UnderflowChangesNothing) {
  auto l = Make("end");
  auto got = l->disconnected();
  ASSERT_FALSE(got);
  EXPECT_TRUE(testkit::IsError(got.error(), ErrConnectionCountUnderflow));
  EXPECT_EQ(got.error().Message(), "Companion connection count underflow");
  auto view = l->localView();
  EXPECT_FALSE(view.ended);
  EXPECT_FALSE(view.seen);
  EXPECT_FALSE(l->connected());
}

TEST(ConnectionLifecycleTest, YieldsOnlyWhenParkedWithoutConnections) {
  auto l = Make("wait");
  EXPECT_FALSE(l->yieldIfParked());
  ASSERT_FALSE(l->connected());
  EXPECT_TRUE(l->park());
  EXPECT_FALSE(l->park());
  EXPECT_FALSE(l->yieldIfParked());
  ASSERT_TRUE(l->disconnected());
  EXPECT_TRUE(l->yieldIfParked());
  EXPECT_TRUE(l->localView().ended);
  EXPECT_FALSE(l->yieldIfParked());
}

TEST(ConnectionLifecycleTest, LocalAdmissionRows) {
  auto l = Make("wait");
  struct Step {
    std::string kind;
    std::uint64_t generation;
    bool changed;
    std::string result;
  };
  const Step steps[] = {
      {"park", 0, true, "applied"},
      {"park", 0, false, "stale"},
      {"park", 1, false, "unchanged"},
      {"resume", 1, true, "applied"},
      {"resume", 1, false, "unchanged"},
      {"park", std::numeric_limits<std::uint64_t>::max(), false, "stale"},
      {"hold", 1, false, "rejected"},
  };
  for (const Step& s : steps) {
    auto got = l->setLocalAdmission(s.kind, s.generation);
    EXPECT_EQ(got.changed, s.changed) << s.kind << " " << s.generation;
    EXPECT_EQ(got.result, s.result) << s.kind << " " << s.generation;
  }
  EXPECT_EQ(l->admissionGeneration(), 1u);
  ASSERT_FALSE(l->connected());
  ASSERT_TRUE(l->park());
  ASSERT_TRUE(l->disconnected());
  ASSERT_TRUE(l->yieldIfParked());
  EXPECT_EQ(l->setLocalAdmission("resume", 2).result, "ended");
}

TEST(ConnectionLifecycleTest, RefusesUnknownPoliciesAndStartupTimes) {
  EXPECT_TRUE(testkit::IsError(newConnectionLifecycle("stop").error(), ErrExitPolicyRejected));
  EXPECT_TRUE(testkit::IsError(newMobileConnectionLifecycle("end", base::Duration::zero()).error(),
                               ErrExitPolicyRejected));
  EXPECT_TRUE(testkit::IsError(newMobileConnectionLifecycle("", std::chrono::seconds(1)).error(),
                               ErrExitPolicyRejected));
}

TEST(ConnectionLifecycleTest, MobileStartExpiresOnlyWithPolicyEndBeforeItsFirstConnection) {
  // A limit of one nanosecond has run out by the time it is asked.
  for (std::string_view policy : {"park", "wait"}) {
    auto l = newMobileConnectionLifecycle(policy, base::Duration(1)).value();
    EXPECT_FALSE(l->startupExpired()) << policy;
    EXPECT_FALSE(l->mobileOwnerClosedBeforeFirst()) << policy;
  }
  auto fresh = newMobileConnectionLifecycle("end", base::Duration(1)).value();
  EXPECT_TRUE(fresh->startupExpired());
  EXPECT_TRUE(fresh->localView().ended);

  auto used = newMobileConnectionLifecycle("end", base::Duration(1)).value();
  ASSERT_FALSE(used->connected());
  ASSERT_TRUE(used->disconnected());  // ends by policy
  EXPECT_FALSE(used->startupExpired());

  auto connectedOnce = newMobileConnectionLifecycle("end", std::chrono::hours(1)).value();
  EXPECT_FALSE(connectedOnce->startupExpired());  // time left
  ASSERT_FALSE(connectedOnce->connected());
  EXPECT_FALSE(connectedOnce->mobileOwnerClosedBeforeFirst());

  auto closed = newMobileConnectionLifecycle("end", std::chrono::hours(1)).value();
  EXPECT_TRUE(closed->mobileOwnerClosedBeforeFirst());
  EXPECT_FALSE(closed->mobileOwnerClosedBeforeFirst());

  auto plain = newConnectionLifecycle("end").value();
  EXPECT_FALSE(plain->mobileOwnerClosedBeforeFirst());
}

TEST(ConnectionLifecycleTest, WallClockStartupEndDecidesWithoutALimit) {
  const base::WallTime end = base::WallTime::FromUnixMillis(1'800'000'000'000);
  struct Row {
    std::string_view policy;
    std::int64_t offsetMs;  // of `now` from the end
    bool connectFirst;
    bool expired;
  };
  for (const Row& row : std::initializer_list<Row>{
           {"end", -1, false, false},
           {"end", 0, false, true},
           {"end", 5000, false, true},
           {"end", 5000, true, false},
           {"park", 5000, false, false},
           {"wait", 5000, false, false},
       }) {
    auto l = newMobileConnectionLifecycleUntil(row.policy, end).value();
    EXPECT_EQ(l->startupEnd(), end);
    EXPECT_EQ(l->startupLimit(), nullptr);
    if (row.connectFirst) {
      ASSERT_FALSE(l->connected());
    }
    const base::WallTime now = end.Add(std::chrono::milliseconds(row.offsetMs)).value();
    EXPECT_EQ(l->startupExpired(now), row.expired) << row.policy << " " << row.offsetMs;
    EXPECT_EQ(l->localView().ended, row.expired);
  }
  EXPECT_TRUE(testkit::IsError(newMobileConnectionLifecycleUntil("end", base::WallTime()).error(),
                               ErrExitPolicyRejected));
  // With a limit the limit decides, whatever the time.
  auto limited = newMobileConnectionLifecycle("end", std::chrono::hours(1)).value();
  EXPECT_FALSE(limited->startupExpired(base::WallTime::FromUnixMillis(0)));
  EXPECT_FALSE(limited->startupEnd());
  EXPECT_NE(limited->startupLimit(), nullptr);
}

TEST(ConnectionLifecycleTest, AMissingLifecycle) {
  std::shared_ptr<connectionLifecycle> none;
  EXPECT_TRUE(testkit::IsError(lifecycleConnected(none), ErrLifecycleUnavailable));
  EXPECT_TRUE(testkit::IsError(lifecycleDisconnected(none).error(), ErrLifecycleUnavailable));
  EXPECT_EQ(base::Error(ErrLifecycleUnavailable).Message(),
            "Companion connection lifecycle unavailable");
  EXPECT_FALSE(lifecycleParked(none));
  auto l = Make("park");
  EXPECT_FALSE(lifecycleConnected(l, nullptr, 0));
  EXPECT_EQ(lifecycleDisconnected(l).value(), connectionExitAction::kPark);
  EXPECT_TRUE(lifecycleParked(l));
}

}  // namespace
}  // namespace commandbase
