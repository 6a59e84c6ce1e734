// The exactly-once commit under a caller's authority, including effects that
// run the commit step on another task; run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "companion/cspjoinruntime/join_internal.h"
#include "testkit/error_assert.h"

namespace cspjoinruntime {
namespace {

using base::Error;
using cspjoinflow::Time;

const Time kAt = Time::FromUnixNanos(1767225600000000000);

TEST(AuthorityEffectTest, TheStepRunsOnceWithTheEffectsTime) {
  std::vector<Time> ran;
  bool committed = false;
  Error err = runAuthorityEffect([](const CommitStep& step) { return step(kAt); },
                                 [&](Time t) {
                                   ran.push_back(t);
                                   return Error();
                                 },
                                 &committed);
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(ran, std::vector<Time>{kAt});
  EXPECT_TRUE(committed);
}

TEST(AuthorityEffectTest, OutcomesOfEffectsAndSteps) {
  const Error stepFailure = Error::Fixed("offer refused");
  const Error effectFailure = Error::Fixed("authority changed");
  Error secondCall;
  struct Row {
    const char* name;
    AuthorityEffect effect;
    Error stepResult;
    Error want;
    bool committed;
  } rows[] = {
      {"never calls", [](const CommitStep&) { return Error(); }, Error(), ErrAuthorityEffectNotOnce,
       false},
      {"calls twice",
       [&](const CommitStep& step) {
         (void)step(kAt);
         secondCall = step(kAt);
         return Error();
       },
       Error(), ErrAuthorityEffectNotOnce, true},
      {"step fails", [](const CommitStep& step) { return step(kAt); }, stepFailure, stepFailure,
       false},
      {"effect fails after a commit",
       [&](const CommitStep& step) {
         (void)step(kAt);
         return effectFailure;
       },
       Error(), effectFailure, true},
      {"effect fails without one", [&](const CommitStep&) { return effectFailure; }, Error(),
       effectFailure, false},
      {"effect ignores the step's failure",
       [](const CommitStep& step) {
         (void)step(kAt);
         return Error();
       },
       stepFailure, stepFailure, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int runs = 0;
    bool committed = !row.committed;
    Error got = runAuthorityEffect(
        row.effect,
        [&](Time) {
          ++runs;
          return row.stepResult;
        },
        &committed);
    EXPECT_TRUE(base::Is(got, row.want)) << got;
    EXPECT_LE(runs, 1);
    EXPECT_EQ(committed, row.committed);
  }
  EXPECT_TRUE(base::Is(secondCall, ErrAuthorityEffectRepeated));
  EXPECT_TRUE(base::Is(runAuthorityEffect({}, [](Time) { return Error(); }),
                       ErrAuthorityEffectUnavailable));
  EXPECT_TRUE(base::Is(runAuthorityEffect([](const CommitStep&) { return Error(); }, {}),
                       ErrAuthorityEffectUnavailable));
}

// The effect hands the step to another task and returns while the step still
// runs: the run waits for the step and reports its outcome, never "done" with
// an empty result.
TEST(AuthorityEffectTest, AStepOnAnotherTaskIsAwaited) {
  const Error refused = Error::Fixed("offer refused on the worker");
  std::latch stepEntered(1), effectReturning(1);
  std::jthread worker;
  Error err = runAuthorityEffect(
      [&](const CommitStep& step) {
        worker = std::jthread([step] { (void)step(kAt); });
        stepEntered.wait();
        effectReturning.count_down();
        return Error();
      },
      [&](Time) {
        stepEntered.count_down();
        effectReturning.wait();
        return refused;
      });
  EXPECT_TRUE(base::Is(err, refused)) << err;
}

// The effect lends the step to another task by reference and returns once the
// step's own work is done, while the call on that task is still finishing:
// that call may no longer reach anything the run owned (seen under the
// sanitizers).
TEST(AuthorityEffectTest, AStepLentByReferenceFinishesAfterTheRunReturned) {
  for (int i = 0; i < 20; ++i) {
    std::latch stepDone(1);
    std::jthread worker;
    Error err = runAuthorityEffect(
        [&](const CommitStep& step) {
          worker = std::jthread([&step] { (void)step(kAt); });
          stepDone.wait();
          return Error();
        },
        [&](Time) {
          stepDone.count_down();
          return Error();
        });
    EXPECT_FALSE(err) << err;
  }
}

// A wrapper kept by the effect and called after the run returned does
// nothing: the step (whose captures are gone by then) never runs.
TEST(AuthorityEffectTest, AStepCalledAfterTheEffectReturnedIsRepeated) {
  CommitStep kept;
  std::atomic<int> runs{0};
  Error err = runAuthorityEffect(
      [&](const CommitStep& step) {
        kept = step;
        return step(kAt);
      },
      [&](Time) {
        runs.fetch_add(1);
        return Error();
      });
  ASSERT_FALSE(err) << err;
  Error late;
  std::jthread other([&] { late = kept(kAt); });
  other.join();
  EXPECT_TRUE(base::Is(late, ErrAuthorityEffectRepeated));
  EXPECT_EQ(runs.load(), 1);

  // Also when the effect never called it while it ran.
  CommitStep unused;
  err = runAuthorityEffect(
      [&](const CommitStep& step) {
        unused = step;
        return Error();
      },
      [&](Time) {
        runs.fetch_add(1);
        return Error();
      });
  EXPECT_TRUE(base::Is(err, ErrAuthorityEffectNotOnce));
  std::jthread third([&] { late = unused(kAt); });
  third.join();
  EXPECT_TRUE(base::Is(late, ErrAuthorityEffectRepeated));
  EXPECT_EQ(runs.load(), 1);
}

// Two tasks race to call the step while the effect runs: exactly one runs it,
// the other is told it repeated, and the commit does not count.
TEST(AuthorityEffectTest, TwoConcurrentCallsRunTheStepOnce) {
  std::atomic<int> runs{0};
  Error a, b;
  Error err = runAuthorityEffect(
      [&](const CommitStep& step) {
        std::latch go(1);
        std::jthread first([&] {
          go.wait();
          a = step(kAt);
        });
        std::jthread second([&] {
          go.wait();
          b = step(kAt);
        });
        go.count_down();
        return Error();  // the two tasks join as the effect returns
      },
      [&](Time) {
        runs.fetch_add(1);
        return Error();
      });
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(base::Is(err, ErrAuthorityEffectNotOnce));
  EXPECT_NE(base::Is(a, ErrAuthorityEffectRepeated), base::Is(b, ErrAuthorityEffectRepeated));
}

}  // namespace
}  // namespace cspjoinruntime
