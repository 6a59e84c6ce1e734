#include "companion/cmd/qs-companion/mobilehost/mobile_serve_loop.h"

#include <gtest/gtest.h>

#include <future>

#include "companion/cmd/qs-companion/mobilehost/mobile_product_testing.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "testkit/error_assert.h"
#include "testkit/fake_mobile_product_lane.h"

namespace mobilehost {
namespace {

using namespace std::chrono_literals;
using testing::FakeMobileProcess;
using testing::waitedLog;
using testkit::FakeHandoverMobileProductLane;
using testkit::FakeMobileProductLane;

base::Error untilEnd(const base::Context& ctx) {
  (void)ctx.WaitFor(std::chrono::hours(24));
  return ctx.Err();
}

// One serve loop on its own task, with workers that run until their scope
// ends unless a test gives others.
struct Loop {
  std::shared_ptr<FakeMobileProcess> process = std::make_shared<FakeMobileProcess>();
  std::shared_ptr<FakeMobileProductLane> lane = std::make_shared<FakeMobileProductLane>();
  std::shared_ptr<mobileProductConnectionEvents> events;
  base::CancelableContext ctx = base::WithCancel(base::Context::Background());
  waitedLog lines;
  mobileHostEnvironment env;
  mobileServeWorkers workers;
  std::future<base::Error> result;

  explicit Loop(std::string_view policy = "", bool ownerCounted = true) {
    workers.direct = [](const base::Context& c, std::function<base::Error()>) {
      return untilEnd(c);
    };
    workers.login = [](const base::Context& c, std::function<base::Error()>,
                       std::function<void()>) { return untilEnd(c); };
    workers.detach = [](const base::Context& c) { return untilEnd(c); };
    env.line = [this](std::string_view line) { lines.add(std::string(line)); };
    if (!policy.empty()) {
      events = std::make_shared<mobileProductConnectionEvents>();
      events->lifecycle = commandbase::newMobileConnectionLifecycle(policy, 180s).value();
      if (ownerCounted) {
        EXPECT_FALSE(events->authenticatedMobileOwner());
      }
    }
  }
  ~Loop() {
    ctx.cancel();
    if (result.valid()) (void)result.get();
  }
  void start() {
    result = std::async(std::launch::async, [this] {
      return serveMobileProductProcess(ctx.ctx, process, lane, events, env, workers);
    });
  }
  void word(std::string w) {
    ASSERT_FALSE(lane->LocalActions().Put(base::Context::Background(), w));
  }
};

TEST(MobileServeLoopTest, RefusesAMissingProcessOrLaneAndAFailedActivation) {
  Loop loop;
  EXPECT_TRUE(testkit::IsError(
      serveMobileProductProcess(loop.ctx.ctx, nullptr, loop.lane, nullptr, loop.env, loop.workers),
      ErrMobileProductUnavailable));
  EXPECT_TRUE(testkit::IsError(serveMobileProductProcess(loop.ctx.ctx, loop.process, nullptr,
                                                         nullptr, loop.env, loop.workers),
                               ErrMobileProductUnavailable));
  const base::Error refused = base::Error::Fixed("host refused");
  loop.process->activateError = refused;
  bool started = false;
  loop.workers.direct = [&](const base::Context& c, std::function<base::Error()>) {
    started = true;
    return untilEnd(c);
  };
  EXPECT_TRUE(testkit::IsError(serveMobileProductProcess(loop.ctx.ctx, loop.process, loop.lane,
                                                         nullptr, loop.env, loop.workers),
                               refused));
  EXPECT_FALSE(started);
}

// The run's context ends while the real direct invitations worker waits in
// its first preparation, which then fails with whatever its interrupted step
// reports. The worker drops a failed preparation and, its context having
// ended, returns that end; the loop, its context ended, returns the context's
// error: the run ends as cancelled whatever the preparation said.
TEST(MobileServeLoopTest, APreparationEndedByTheRunsEndEndsTheRunAsCancelled) {
  const std::vector<std::pair<const char*, base::Error>> rows = {
      {"the cancellation", base::ErrCanceled},
      {"a wrapped cancellation", base::Wrap(base::ErrCanceled, "relay channel open")},
      {"a closed connection", cspcarrier::ErrConnClosed},
      {"an i/o timeout", cspcarrier::ErrIOTimeout},
      {"a deadline", base::ErrDeadlineExceeded},
      {"a stopped step", base::Error::Fixed("registry exchange stopped")},
  };
  for (const auto& [name, err] : rows) {
    SCOPED_TRACE(name);
    Loop loop("end");
    loop.workers.direct = nullptr;  // the real worker
    loop.process->prepares = false;
    loop.process->endedPreparation = [err = err] { return err; };
    loop.start();
    ASSERT_TRUE(loop.process->calls.wait("prepareDirect waiting"));
    loop.ctx.cancel();
    const base::Error result = loop.result.get();
    EXPECT_TRUE(testkit::IsError(result, base::ErrCanceled)) << result.Message();
  }
}

TEST(MobileServeLoopTest, AWorkerEndingWhileTheOwnerIsConnectedEndsTheRun) {
  const base::Error broke = base::Error::Fixed("worker broke");
  struct Row {
    const char* name;
    const char* kind;
    base::Error err;
    base::Error want;
  };
  for (const Row& row : std::initializer_list<Row>{
           {"direct without error", "direct", base::Error(), base::Error()},
           {"login without error", "login", base::Error(), base::Error()},
           {"detach error", "detach", broke, broke},
           {"reconciliation completed", "direct",
            cspcompanionrecords::ErrPreparedReconciliationCompleted, base::Error()},
       }) {
    Loop loop("end");
    std::string kind = row.kind;
    base::Error err = row.err;
    if (kind == "direct") {
      loop.workers.direct = [err](const base::Context&, std::function<base::Error()>) {
        return err;
      };
    } else if (kind == "login") {
      loop.workers.login = [err](const base::Context&, std::function<base::Error()>,
                                 std::function<void()>) { return err; };
    } else {
      loop.workers.detach = [err](const base::Context&) { return err; };
    }
    loop.start();
    EXPECT_TRUE(testkit::IsError(loop.result.get(), row.want)) << row.name;
    EXPECT_TRUE(loop.lane->Sent().empty()) << row.name;  // no local end
  }
}

TEST(MobileServeLoopTest, AfterTheOwnerClosedTheLoginHostIsRetiredOnceAfterBothOwnerWorkers) {
  Loop loop("wait");
  loop.start();
  ASSERT_TRUE(loop.process->calls.wait("activateMobileHost"));
  loop.lane->EndOwner();
  ASSERT_TRUE(loop.process->calls.wait("retireMobileHost"));
  // The run goes on: a local control is still handled.
  loop.word("toggle");
  ASSERT_TRUE(loop.process->calls.wait("parkLAN"));
  loop.ctx.cancel();
  EXPECT_TRUE(testkit::IsError(loop.result.get(), base::ErrCanceled));
  EXPECT_EQ(loop.process->calls.count("retireMobileHost"), 1u);
  EXPECT_FALSE(loop.events->mobileOwnerCounted.load());
  EXPECT_TRUE(loop.lane->Sent().empty());
}

TEST(MobileServeLoopTest, LocalControlsParkAndResumeAndResumeWaitsForTheOwnersClose) {
  Loop loop("wait");
  loop.process->resumeLANError = base::Error::Fixed("port taken");
  loop.start();
  loop.word("toggle");  // parks
  loop.word("resume");  // ignored: the owner is connected
  loop.word("toggle");  // resumes
  ASSERT_TRUE(loop.process->calls.wait("resumeLAN"));
  loop.word("toggle");  // parks again
  ASSERT_TRUE(loop.process->calls.wait("parkLAN", 2));
  loop.lane->EndOwner();
  ASSERT_TRUE(loop.process->calls.wait("retireMobileHost"));
  loop.word("resume");  // now accepted
  ASSERT_TRUE(loop.process->calls.wait("resumeLAN", 2));
  loop.ctx.cancel();
  (void)loop.result.get();
  EXPECT_EQ(loop.process->calls.count("parkLAN"), 2u);
  EXPECT_EQ(loop.process->calls.count("resumeLAN"), 2u);
  EXPECT_EQ(loop.lines.all(), (std::vector<std::string>{
                                  std::string(kMobileParkedLine),
                                  "Companion LAN listener could not resume: port taken",
                                  std::string(kMobileResumedLine),
                                  std::string(kMobileParkedLine),
                                  "Companion LAN listener could not resume: port taken",
                                  std::string(kMobileResumedLine),
                              }));
  // Each park and resume signalled the direct worker (one pending of each).
  EXPECT_TRUE(loop.events->suspended.TryTake());
  EXPECT_TRUE(loop.events->resumed.TryTake());
}

TEST(MobileServeLoopTest, TheOwnersCloseUnderEachExitPolicy) {
  struct Row {
    const char* name;
    std::string_view policy;
    bool ownerCounted;
    bool otherConnection;
    std::string localEnd;  // empty: the run goes on
  };
  for (const Row& row : std::initializer_list<Row>{
           {"end, owner last", "end", true, false, "local_end last_connection_ended"},
           {"end, before any connection", "end", false, false, "local_end first_connection_failed"},
           {"end, another connection open", "end", true, true, ""},
           {"park, owner last", "park", true, false, ""},
       }) {
    Loop loop(row.policy, row.ownerCounted);
    if (row.otherConnection) {
      ASSERT_FALSE(loop.events->connected());
    }
    loop.start();
    ASSERT_TRUE(loop.process->calls.wait("activateMobileHost"));
    loop.lane->EndOwner();
    if (!row.localEnd.empty()) {
      EXPECT_FALSE(loop.result.get()) << row.name;
      EXPECT_EQ(loop.lane->Sent(), std::vector<std::string>{row.localEnd}) << row.name;
      continue;
    }
    ASSERT_TRUE(loop.process->calls.wait("retireMobileHost")) << row.name;
    if (row.policy == "park") {
      ASSERT_TRUE(loop.process->calls.wait("parkLAN")) << row.name;
      ASSERT_TRUE(loop.lines.wait(std::string(kMobileParkedLine))) << row.name;
      loop.word("resume");
      ASSERT_TRUE(loop.process->calls.wait("resumeLAN")) << row.name;
      loop.ctx.cancel();
      EXPECT_TRUE(testkit::IsError(loop.result.get(), base::ErrCanceled)) << row.name;
    } else {
      // The end of the last other connection ends the run.
      loop.events->disconnected();
      EXPECT_FALSE(loop.result.get()) << row.name;
      EXPECT_EQ(loop.lane->Sent(), std::vector<std::string>{"local_end last_connection_ended"});
    }
  }
}

TEST(MobileServeLoopTest, TheStartupSignalEndsTheRunOnlyWhenTheWindowWasMissed) {
  for (bool ownerCounted : {false, true}) {
    Loop loop;
    loop.events = std::make_shared<mobileProductConnectionEvents>();
    // A wall-clock start-up end already passed: the signal fires at once.
    loop.events->lifecycle =
        commandbase::newMobileConnectionLifecycleUntil("end", base::WallTime::FromUnixMillis(1))
            .value();
    if (ownerCounted) {
      ASSERT_FALSE(loop.events->authenticatedMobileOwner());
    }
    loop.start();
    if (!ownerCounted) {
      EXPECT_FALSE(loop.result.get());
      EXPECT_EQ(loop.lane->Sent(), std::vector<std::string>{"local_end first_connection_failed"});
      continue;
    }
    // The window was not missed: the loop goes on without a start-up signal.
    loop.word("toggle");
    ASSERT_TRUE(loop.process->calls.wait("parkLAN"));
    loop.ctx.cancel();
    EXPECT_TRUE(testkit::IsError(loop.result.get(), base::ErrCanceled));
    EXPECT_TRUE(loop.lane->Sent().empty());
  }
}

TEST(MobileServeLoopTest, TheContextsEndBeatsAReasonAndALocalEndFailureIsTheResult) {
  {
    Loop loop("end");
    // The exit action and the context's end arrive together.
    loop.workers.direct = [&loop](const base::Context& c, std::function<base::Error()>) {
      (void)loop.events->actions.TryPut(commandbase::connectionExitAction::kEnd);
      loop.ctx.cancel();
      return untilEnd(c);
    };
    loop.start();
    EXPECT_TRUE(testkit::IsError(loop.result.get(), base::ErrCanceled));
    EXPECT_TRUE(loop.lane->Sent().empty());
  }
  {
    Loop loop("end");
    loop.lane->localEndError = base::Error::Fixed("lane closed");
    loop.start();
    loop.events->mobileOwnerEnded();  // the last connection: end
    EXPECT_TRUE(testkit::IsError(loop.result.get(), loop.lane->localEndError));
    EXPECT_EQ(loop.lane->Sent(), std::vector<std::string>{"local_end last_connection_ended"});
  }
}

TEST(MobileServeLoopTest, WithoutAnEventsRecordTheLastExpectedWorkerEndsTheRun) {
  Loop loop;
  loop.start();
  loop.word("toggle");  // ignored without a lifecycle
  loop.lane->EndOwner();
  ASSERT_TRUE(loop.process->calls.wait("retireMobileHost"));
  // The direct worker is the last one; it ends with its scope's error only
  // when cancelled, so end it through the context.
  loop.ctx.cancel();
  EXPECT_TRUE(testkit::IsError(loop.result.get(), base::ErrCanceled));
  EXPECT_EQ(loop.process->calls.count("parkLAN"), 0u);
}

TEST(MobileServeLoopTest, WithoutAnEventsRecordTheRunEndsWithItsLastWorkersExpectedEnd) {
  Loop loop;
  // The direct worker ends cleanly once the owner-bound workers are done.
  loop.workers.direct = [&loop](const base::Context&, std::function<base::Error()>) {
    (void)loop.process->calls.wait("retireMobileHost");
    return base::Error();
  };
  loop.start();
  ASSERT_TRUE(loop.process->calls.wait("activateMobileHost"));
  loop.lane->EndOwner();
  ASSERT_EQ(loop.result.wait_for(testing::kFakeWait), std::future_status::ready);
  EXPECT_FALSE(loop.result.get());
  EXPECT_EQ(loop.process->calls.count("retireMobileHost"), 1u);
  EXPECT_TRUE(loop.lane->Sent().empty());
}

TEST(MobileServeLoopTest, AContinuousStartupLimitUnderEndIsTheStartupSignal) {
  // A limit used up at once: its context has ended when the loop starts.
  for (bool ownerCounted : {false, true}) {
    Loop loop;
    loop.events = std::make_shared<mobileProductConnectionEvents>();
    loop.events->lifecycle =
        commandbase::newMobileConnectionLifecycle("end", base::Duration(1)).value();
    if (ownerCounted) {
      ASSERT_FALSE(loop.events->authenticatedMobileOwner());
    }
    loop.start();
    if (!ownerCounted) {
      ASSERT_EQ(loop.result.wait_for(testing::kFakeWait), std::future_status::ready);
      EXPECT_FALSE(loop.result.get());
      EXPECT_EQ(loop.lane->Sent(), std::vector<std::string>{"local_end first_connection_failed"});
      continue;
    }
    loop.word("toggle");
    ASSERT_TRUE(loop.process->calls.wait("parkLAN"));
    loop.ctx.cancel();
    EXPECT_TRUE(testkit::IsError(loop.result.get(), base::ErrCanceled));
    EXPECT_TRUE(loop.lane->Sent().empty());
  }
}

TEST(MobileServeLoopTest, AFailedOwnerWorkerWhoseDetachFinishedEndsQuietly) {
  Loop loop("wait");
  loop.process->detachInProgress = true;
  loop.workers.detach = [&loop](const base::Context&) {
    loop.process->detached = true;
    return base::Error::Fixed("detach lane failed");
  };
  loop.start();
  ASSERT_TRUE(loop.process->calls.wait("activateMobileHost"));
  loop.lane->EndOwner();  // ends the owner scope the failed worker waits for
  ASSERT_TRUE(loop.process->calls.wait("retireMobileHost"));
  loop.ctx.cancel();
  EXPECT_TRUE(testkit::IsError(loop.result.get(), base::ErrCanceled));
}

}  // namespace
}  // namespace mobilehost
