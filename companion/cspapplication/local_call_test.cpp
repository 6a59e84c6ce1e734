// PrepareLocalCall: the preparer's answers a front can meet, and the release.
#include "companion/cspapplication/local_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/application_fakes.h"
#include "testkit/error_assert.h"

namespace cspapplication {
namespace {

// Answers as the test scripts it and records what it was asked and when its
// release ran.
class ScriptedPreparer final : public testkit::ScriptedDispatcher, public CallPreparer {
 public:
  enum class Answer { kOwnChild, kEnded, kNoRelease, kFailWithRelease, kFailBare, kEndCaller };

  base::Result<PreparedCall> PrepareCall(const base::Context& ctx, const InternalCall& call,
                                         ReleaseFunc* onFailure) override {
    ++asked;
    askedFor = call.Request.RequestID;
    auto release = [this] {
      std::lock_guard lock(mu);
      events.push_back(watched.Done() ? "release after cancel" : "release before cancel");
      ++releases;
    };
    auto own = base::WithCancel(ctx);
    prepared = own.ctx;
    cancelOwn = own.cancel;
    switch (answer) {
      case Answer::kOwnChild:
        return PreparedCall{own.ctx, release};
      case Answer::kEnded:
        own.cancel();
        return PreparedCall{own.ctx, release};
      case Answer::kNoRelease:
        return PreparedCall{own.ctx, nullptr};
      case Answer::kFailWithRelease:
        *onFailure = release;
        return base::Fail("the local person said no");
      case Answer::kFailBare:
        return base::Fail("the local person said no");
      case Answer::kEndCaller:
        endCaller();
        return PreparedCall{own.ctx, release};
    }
    return base::Fail("unscripted");
  }

  Answer answer = Answer::kOwnChild;
  base::CancelFunc endCaller;
  std::atomic<int> asked{0};
  std::atomic<int> releases{0};
  std::string askedFor;
  base::Context prepared;
  base::Context watched;  // the context handed to the caller
  base::CancelFunc cancelOwn;
  std::mutex mu;
  std::vector<std::string> events;
};

InternalCall SampleCall() {
  InternalCall call;
  call.Request.RequestID = "req-1";
  call.Request.Operation = "echo";
  return call;
}

TEST(LocalCall, WithoutThePreparerRoleTheCallersContextRunsUnprepared) {
  testkit::ScriptedDispatcher plain;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto prepared = ASSERT_VALUE(PrepareLocalCall(ctx, &plain, SampleCall()));
  EXPECT_TRUE(prepared.Context.SharesEndWith(ctx));
  ASSERT_TRUE(prepared.Release);
  prepared.Release();
  prepared.Release();
  EXPECT_FALSE(ctx.Done());  // the release has no effect
  cancel();
}

TEST(LocalCall, AnEndedCallerOrNoDispatcherIsUnavailableAndThePreparerIsNotAsked) {
  ScriptedPreparer preparer;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_RESULT_ERROR(PrepareLocalCall(ctx, &preparer, SampleCall()),
                      ErrLocalPreparationUnavailable);
  EXPECT_RESULT_ERROR(PrepareLocalCall(base::Context::Background(), nullptr, SampleCall()),
                      ErrLocalPreparationUnavailable);
  EXPECT_EQ(preparer.asked.load(), 0);
}

TEST(LocalCall, EveryDoubtfulAnswerIsRejectedAfterItsReleaseRanOnce) {
  struct Case {
    const char* name;
    ScriptedPreparer::Answer answer;
    int releases;  // the preparer's release, when it handed one back
  };
  const Case cases[] = {
      {"an already ended context", ScriptedPreparer::Answer::kEnded, 1},
      {"a refusal with a release", ScriptedPreparer::Answer::kFailWithRelease, 1},
      {"a refusal without one", ScriptedPreparer::Answer::kFailBare, 0},
      {"no release function", ScriptedPreparer::Answer::kNoRelease, 0},
      {"the caller ended meanwhile", ScriptedPreparer::Answer::kEndCaller, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPreparer preparer;
    preparer.answer = c.answer;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    preparer.endCaller = cancel;
    EXPECT_RESULT_ERROR(PrepareLocalCall(ctx, &preparer, SampleCall()),
                        ErrLocalPreparationRejected);
    EXPECT_EQ(preparer.asked.load(), 1);
    EXPECT_EQ(preparer.releases.load(), c.releases);
    cancel();
  }
}

TEST(LocalCall, TheCallersEndEndsThePreparedContextButNotThePreparersRelease) {
  ScriptedPreparer preparer;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto prepared = ASSERT_VALUE(PrepareLocalCall(ctx, &preparer, SampleCall()));
  EXPECT_EQ(preparer.askedFor, "req-1");
  EXPECT_FALSE(prepared.Context.Done());
  cancel();
  EXPECT_TRUE(prepared.Context.Done());  // ending is synchronous for linked contexts
  EXPECT_EQ(preparer.releases.load(), 0);
  prepared.Release();
  EXPECT_EQ(preparer.releases.load(), 1);
}

TEST(LocalCall, ThePreparersEndEndsThePreparedContext) {
  ScriptedPreparer preparer;
  auto prepared =
      ASSERT_VALUE(PrepareLocalCall(base::Context::Background(), &preparer, SampleCall()));
  preparer.cancelOwn();
  EXPECT_TRUE(prepared.Context.Done());
  prepared.Release();
}

TEST(LocalCall, TheReleaseWorksOnceInOrderFromTwoTasksAtOnce) {
  ScriptedPreparer preparer;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto prepared = ASSERT_VALUE(PrepareLocalCall(ctx, &preparer, SampleCall()));
  preparer.watched = prepared.Context;
  std::latch start(2);
  std::vector<std::jthread> tasks;
  for (int i = 0; i < 2; ++i)
    tasks.emplace_back([&] {
      start.arrive_and_wait();
      prepared.Release();
    });
  tasks.clear();
  prepared.Release();
  EXPECT_EQ(preparer.releases.load(), 1);
  // The prepared context had ended before the preparer's release ran.
  EXPECT_EQ(preparer.events, std::vector<std::string>{"release after cancel"});
  EXPECT_TRUE(prepared.Context.Done());
  // The caller's context is not touched, and its end no longer reaches the
  // released call.
  EXPECT_FALSE(ctx.Done());
  cancel();
  EXPECT_EQ(preparer.releases.load(), 1);
}

}  // namespace
}  // namespace cspapplication
