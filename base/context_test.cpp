#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/testing/manual_clock.h"
#include "base/timer.h"
#include "base/timer_testing.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Waits (in real time, generously) for something another thread delivers.
bool Eventually(const Signal& s) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s, SystemContinuousClock());
  Error err = s.Wait(ctx);
  cancel();
  return err.ok();
}

inline const ContextKey<int> kNumber{"number"};
inline const ContextKey<int> kOtherNumber{"other number"};
inline const ContextKey<std::string> kName{"name"};

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.CanEnd());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_TRUE(bg.Cause().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  Context valued = WithValue(bg, kNumber, 1);
  EXPECT_FALSE(valued.CanEnd());
  // A callback on a context that cannot end never runs and holds nothing.
  auto token = std::make_shared<int>(0);
  bg.OnEnd([token] {});
  EXPECT_EQ(token.use_count(), 1);
}

TEST(ContextTest, CancelReachesEveryDescendantAndNothingAbove) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(WithValue(parent, kNumber, 7));
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  auto [sibling, cancelSibling] = WithCancel(parent);
  EXPECT_TRUE(child.CanEnd());
  EXPECT_TRUE(child.Err().ok());

  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  Error cause = Error::New("shutting down");
  cancelParent(cause);
  for (const Context& c : {parent, sibling}) {
    EXPECT_TRUE(c.Done());
    EXPECT_TRUE(Is(c.Err(), ErrCanceled));
    EXPECT_EQ(c.Err().Message(), "context canceled");
    EXPECT_TRUE(c.Cause().SameAs(cause));
  }
  // The child had ended first: it keeps its own reason and cause.
  EXPECT_TRUE(child.Cause().SameAs(ErrCanceled));
}

TEST(ContextTest, FirstCauseWins) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error first = Error::New("first");
  cancel(first);
  cancel(Error::New("second"));
  EXPECT_TRUE(ctx.Cause().SameAs(first));
  EXPECT_TRUE(ctx.Err().SameAs(ErrCanceled));
  // A child made after the end ends at once with the parent's reason and cause.
  auto [late, cancelLate] = WithCancel(ctx);
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(late.Cause().SameAs(first));
}

TEST(ContextTest, ValuesAreCarriedDownAndShadowed) {
  auto [base, cancel] = WithCancel(Context::Background());
  Context a = WithValue(base, kNumber, 1);
  Context b = WithValue(WithCancel(a).ctx, kName, std::string("b"));
  Context c = WithValue(b, kNumber, 3);
  ASSERT_NE(b.Value(kNumber), nullptr);
  EXPECT_EQ(*b.Value(kNumber), 1);
  EXPECT_EQ(*c.Value(kNumber), 3);
  EXPECT_EQ(*c.Value(kName), "b");
  EXPECT_EQ(a.Value(kName), nullptr);
  EXPECT_EQ(c.Value(kOtherNumber), nullptr);  // same type, different key
  cancel();
  EXPECT_TRUE(c.Done());  // a value context ends with its parent
}

TEST(ContextTest, SharesEndOnlyThroughValueChildren) {
  auto [root, cancel] = WithCancel(Context::Background());
  Context valued = WithValue(WithValue(root, kNumber, 1), kName, std::string("x"));
  auto [child, childCancel] = WithCancel(root);
  EXPECT_TRUE(valued.SharesEndWith(root));
  EXPECT_TRUE(root.SharesEndWith(valued));
  EXPECT_FALSE(child.SharesEndWith(root));  // it can end without the root
  EXPECT_FALSE(WithValue(child, kNumber, 2).SharesEndWith(root));
  childCancel();
  cancel();
}

TEST(ContextTest, DeadlineOnManualClock) {
  ManualContinuousClock clock(ContinuousTime::FromNanos(1000));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s, clock);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(ctx.Deadline()->Nanos(), 1000 + 5'000'000'000);

  // A child's own later deadline does not hide the parent's earlier one.
  auto [child, cancelChild] = WithTimeout(ctx, 10s, clock);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());

  clock.Advance(5s - 1ns);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(1ns);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(ctx.Err().SameAs(ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Cause().SameAs(ErrDeadlineExceeded));
  EXPECT_EQ(clock.Timers().PendingCount(), 0u);  // the child's timer went with it
  cancel();
}

TEST(ContextTest, DeadlineCauseAndPastDeadline) {
  ManualContinuousClock clock(ContinuousTime::FromNanos(100));
  Error why = Error::New("offer expired");
  auto [ctx, cancel] =
      WithDeadline(Context::Background(), ContinuousTime::FromNanos(100), clock, why);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().SameAs(ErrDeadlineExceeded));
  EXPECT_TRUE(ctx.Cause().SameAs(why));
}

TEST(ContextTest, CancelBeforeDeadlineStopsTheTimer) {
  ManualContinuousClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1s, clock);
  EXPECT_EQ(clock.Timers().PendingCount(), 1u);
  cancel();
  EXPECT_EQ(clock.Timers().PendingCount(), 0u);
  clock.Advance(2s);
  EXPECT_TRUE(ctx.Err().SameAs(ErrCanceled));
}

TEST(ContextTest, DroppedChildLeavesNothingInItsParent) {
  ManualContinuousClock clock;
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 100; ++i) WithTimeout(parent, 1h, clock);  // handles dropped at once
  EXPECT_EQ(clock.Timers().PendingCount(), 0u);
  cancel();
}

TEST(ContextTest, LinkEndsWithTheOthersReasonAndCanBeUndone) {
  ManualContinuousClock clock;
  auto [target, cancelTarget] = WithCancel(Context::Background());
  auto [other, cancelOther] = WithTimeout(Context::Background(), 1s, clock);
  ContextLink link = cancelTarget.Link(other);
  clock.Advance(1s);
  EXPECT_TRUE(target.Done());
  EXPECT_TRUE(target.Err().SameAs(ErrDeadlineExceeded));
  EXPECT_FALSE(link.Undo());  // it had fired

  auto [a, cancelA] = WithCancel(Context::Background());
  auto [b, cancelB] = WithCancel(Context::Background());
  ContextLink ab = cancelA.Link(b);
  EXPECT_TRUE(ab.Undo());
  EXPECT_FALSE(ab.Undo());
  cancelB();
  EXPECT_FALSE(a.Done());

  // Linking to a context that has ended ends at once; to one that cannot end,
  // never; a cycle of links ends both once.
  auto [c, cancelC] = WithCancel(Context::Background());
  cancelC.Link(b);
  EXPECT_TRUE(c.Done());
  cancelA.Link(Context::Background());
  EXPECT_FALSE(a.Done());
  auto [d, cancelD] = WithCancel(Context::Background());
  cancelA.Link(d);
  cancelD.Link(a);
  Error cause = Error::New("peer gone");
  cancelD(cause);
  EXPECT_TRUE(a.Cause().SameAs(cause));
}

TEST(ContextTest, CallbackRunsOnceOffTheCancellersThreadAndLocks) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex callerLock;
  std::atomic<int> runs{0};
  std::thread::id ranOn;
  Signal ran;
  ctx.OnEnd([&] {
    // The canceller holds callerLock while cancelling; a callback run under it
    // would deadlock here.
    {
      std::lock_guard lock(callerLock);
      ranOn = std::this_thread::get_id();
      runs.fetch_add(1);
    }
    ran.Notify();
  });
  {
    std::lock_guard lock(callerLock);
    std::vector<std::thread> cancellers;
    for (int i = 0; i < 4; ++i) cancellers.emplace_back([&, cancel = cancel] { cancel(); });
    for (auto& t : cancellers) t.join();
    EXPECT_TRUE(ctx.Done());
  }
  ASSERT_TRUE(Eventually(ran));
  EXPECT_NE(ranOn, std::this_thread::get_id());

  // Registered after the end: runs (once) as well.
  Signal late;
  ctx.OnEnd([&] { late.Notify(); });
  ASSERT_TRUE(Eventually(late));
  EXPECT_EQ(runs.load(), 1);
}

TEST(ContextTest, CallbackThatCancelsAnotherOrDetachesItself) {
  auto [first, cancelFirst] = WithCancel(Context::Background());
  auto [second, cancelSecond] = WithCancel(Context::Background());
  Signal secondEnded;
  second.OnEnd([&] { secondEnded.Notify(); });
  first.OnEnd([cancelSecond = cancelSecond] { cancelSecond(Error::New("chained")); });
  ContextCallback selfDetaching;
  Signal selfDone;
  std::mutex sdMu;
  {
    std::lock_guard lock(sdMu);
    selfDetaching = first.OnEnd([&] {
      {
        std::lock_guard l(sdMu);
        EXPECT_FALSE(selfDetaching.Detach());  // it has started: nothing to stop, no deadlock
      }
      selfDone.Notify();
    });
  }
  cancelFirst();
  ASSERT_TRUE(Eventually(secondEnded));
  ASSERT_TRUE(Eventually(selfDone));
  EXPECT_EQ(second.Cause().Message(), "chained");
}

TEST(ContextTest, DetachedCallbackNeverRunsAndIsReleased) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto token = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  ContextCallback cb = ctx.OnEnd([token, &ran] { ran = true; });
  EXPECT_EQ(token.use_count(), 2);
  EXPECT_TRUE(cb.Detach());
  EXPECT_FALSE(cb.Detach());
  EXPECT_EQ(token.use_count(), 1);
  cancel();
  // Whatever runs on the timer thread after the cancel has run once this does.
  Signal after;
  SharedTimers().Post([&] { after.Notify(); });
  ASSERT_TRUE(Eventually(after));
  EXPECT_FALSE(ran.load());
}

TEST(ContextTest, WorkerCallbackMayBlockWithoutHoldingBackTheTimerThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Signal entered, release, done;
  ctx.OnEndOnWorkers([&] {
    entered.Notify();
    EXPECT_TRUE(release.Wait(Context::Background()).ok());
    done.Notify();
  });
  cancel();
  ASSERT_TRUE(Eventually(entered));
  // The callback waits; the timer thread goes on serving.
  const bool timerFree = timer_testing::ServesWithin(SharedTimers(), 10s);
  release.Notify();
  ASSERT_TRUE(Eventually(done));
  EXPECT_TRUE(timerFree);

  // Detached before the end, a worker callback never runs and is released.
  auto [other, cancelOther] = WithCancel(Context::Background());
  auto token = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  ContextCallback cb = other.OnEndOnWorkers([token, &ran] { ran = true; });
  EXPECT_TRUE(cb.Detach());
  EXPECT_EQ(token.use_count(), 1);
  cancelOther();
  // Registered after the end, one runs at once, on a worker.
  Signal late;
  other.OnEndOnWorkers([&] { late.Notify(); });
  ASSERT_TRUE(Eventually(late));
  EXPECT_FALSE(ran.load());
}

TEST(ContextTest, WaitForFollowsTheGivenClock) {
  ManualContinuousClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> result{-1};
  std::thread waiter([&, ctx = ctx] { result = ctx.WaitFor(10s, clock) ? 1 : 0; });
  // The waiter's own timeout timer shows that it is waiting.
  while (clock.Timers().PendingCount() == 0) std::this_thread::yield();
  clock.Advance(10s);
  waiter.join();
  EXPECT_EQ(result.load(), 0);

  std::thread ender([cancel = cancel] { cancel(); });
  EXPECT_TRUE(ctx.WaitFor(1h, clock));
  ender.join();
}

// Many threads building, cancelling and linking parts of one tree at once (the
// thread sanitizer build checks this for races).
TEST(ContextTest, ConcurrentTreeChanges) {
  auto [root, cancelRoot] = WithCancel(Context::Background());
  std::vector<std::thread> threads;
  std::atomic<int> ended{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, root = root] {
      for (int i = 0; i < 200; ++i) {
        auto [child, cancel] = WithCancel(root);
        auto [other, cancelOther] = WithCancel(child);
        ContextLink link = cancel.Link(other);
        child.OnEnd([&] { ended.fetch_add(1); });
        if (i % 2) link.Undo();
        if (i % 3 == 0) cancelOther();
        if (i % 5 == 0) cancel();
      }
    });
  }
  std::this_thread::sleep_for(1ms);
  cancelRoot();
  for (auto& t : threads) t.join();
  Signal drained;
  SharedTimers().Post([&] { drained.Notify(); });
  ASSERT_TRUE(Eventually(drained));
  EXPECT_GT(ended.load(), 0);
}

}  // namespace
}  // namespace base
