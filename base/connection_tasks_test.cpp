#include "base/connection_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/testing/manual_clock.h"
#include "base/timer_testing.h"

namespace base {
namespace {

// A connection as a task sees it: closed by the tasks or its own end.
struct FakeConn {
  Signal closed;
  Signal serving;  // the task has reported a complete request
  Signal answer;   // the test lets the request's answer finish
};

// A connection that never sends anything.
Error ServeSilent(ConnectionTasks& tasks, const std::shared_ptr<FakeConn>& c,
                  const Context& ctx = Context::Background()) {
  return tasks.Serve(
      ctx, [c] { c->closed.Notify(); },
      [c](ConnectionTasks::Place&) { (void)c->closed.Wait(Context::Background()); });
}

// A connection that sends a request at once, is served until the test lets
// it answer, and then waits (kept alive) until it is closed.
Error ServeRequest(ConnectionTasks& tasks, const std::shared_ptr<FakeConn>& c) {
  return tasks.Serve(
      Context::Background(), [c] { c->closed.Notify(); },
      [c](ConnectionTasks::Place& place) {
        place.Serving();
        c->serving.Notify();
        (void)c->answer.Wait(Context::Background());
        place.Waiting();
        (void)c->closed.Wait(Context::Background());
      });
}

std::vector<std::shared_ptr<FakeConn>> Conns(int n) {
  std::vector<std::shared_ptr<FakeConn>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_shared<FakeConn>());
  return out;
}

TEST(ConnectionTasks, AtTheCapTheLongestWaitingGivesWayInOrder) {
  ConnectionTasks tasks(3);
  auto c = Conns(6);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(ServeSilent(tasks, c[i]));
  for (int i = 3; i < 6; ++i) {
    ASSERT_FALSE(ServeSilent(tasks, c[i]));  // returns once a place is free
    for (int j = 0; j < 6; ++j) EXPECT_EQ(c[j]->closed.Notified(), j <= i - 3) << i << " " << j;
    EXPECT_EQ(tasks.Running(), 3u);
  }
}

// A request already on its way (input its task has not read yet) is spared
// while a candidate without one is left; among such alone the oldest goes.
TEST(ConnectionTasks, AConnectionWithUnreadInputIsPassedOver) {
  ConnectionTasks tasks(2);
  auto c = Conns(4);
  auto silentWith = [&](const std::shared_ptr<FakeConn>& conn, bool pending) {
    return tasks.Serve(
        Context::Background(), [conn] { conn->closed.Notify(); },
        [conn](ConnectionTasks::Place&) { (void)conn->closed.Wait(Context::Background()); },
        [pending] { return pending; });
  };
  ASSERT_FALSE(silentWith(c[0], true));
  ASSERT_FALSE(silentWith(c[1], false));
  ASSERT_FALSE(silentWith(c[2], true));  // c[1] gives way, not the older c[0]
  EXPECT_TRUE(c[1]->closed.Notified());
  EXPECT_FALSE(c[0]->closed.Notified());
  ASSERT_FALSE(silentWith(c[3], true));  // only pending ones: the oldest
  EXPECT_TRUE(c[0]->closed.Notified());
  EXPECT_FALSE(c[2]->closed.Notified());
}

// A connection whose request may still be on its way is not closed in its
// first-read window: the newcomer waits for the window to end (a timer on
// the clock), and then the oldest that had its chance gives way.
TEST(ConnectionTasks, ANewcomerWaitsOutTheFirstReadWindow) {
  using namespace std::chrono_literals;
  ManualContinuousClock clock;
  const ContinuousTime start = clock.Now();
  ConnectionTasks tasks(2, 100ms, clock);
  auto c = Conns(4);
  ASSERT_FALSE(ServeSilent(tasks, c[0]));
  clock.Advance(40ms);
  ASSERT_FALSE(ServeSilent(tasks, c[1]));
  Signal admitted;
  std::thread newcomer([&] {
    EXPECT_FALSE(ServeSilent(tasks, c[2]));
    admitted.Notify();
  });
  EXPECT_TRUE(timer_testing::WaitForTimerDueAt(clock.Timers(), start + 100ms, 60s));
  EXPECT_FALSE(c[0]->closed.Notified());
  EXPECT_FALSE(admitted.Notified());
  clock.Advance(60ms);  // c[0]'s window has passed; c[1]'s has not
  ASSERT_FALSE(admitted.Wait(Context::Background()));
  newcomer.join();
  EXPECT_TRUE(c[0]->closed.Notified());
  EXPECT_FALSE(c[1]->closed.Notified());

  // Every connection is in its window now: a newcomer's wait can be given up.
  CancelableContext gaveUp = WithCancel(Context::Background());
  std::thread late([&] { EXPECT_TRUE(ServeSilent(tasks, c[3], gaveUp.ctx)); });
  EXPECT_TRUE(timer_testing::WaitForTimerDueAt(clock.Timers(), start + 140ms, 60s));
  gaveUp.cancel();
  late.join();
  EXPECT_FALSE(c[1]->closed.Notified());
  EXPECT_FALSE(c[2]->closed.Notified());
}

// A task that finishes reading its request after its connection was closed
// for a newcomer learns it from Serving and leaves the request unanswered.
TEST(ConnectionTasks, ServingTellsAConnectionClosedMeanwhile) {
  ConnectionTasks tasks(1);
  auto c = Conns(2);
  std::atomic<int> served{-1};
  ASSERT_FALSE(tasks.Serve(
      Context::Background(), [conn = c[0]] { conn->closed.Notify(); },
      [&, conn = c[0]](ConnectionTasks::Place& place) {
        (void)conn->closed.Wait(Context::Background());
        served = place.Serving() ? 1 : 0;
      }));
  ASSERT_FALSE(ServeSilent(tasks, c[1]));  // returns once c[0]'s task has ended
  EXPECT_EQ(served.load(), 0);
}

TEST(ConnectionTasks, ServingConnectionsStayAndAKeptAliveOneCountsFromItsAnswer) {
  ConnectionTasks tasks(2);
  auto c = Conns(4);
  ASSERT_FALSE(ServeRequest(tasks, c[0]));
  ASSERT_FALSE(c[0]->serving.Wait(Context::Background()));
  ASSERT_FALSE(ServeSilent(tasks, c[1]));
  // c[0] serves: the silent c[1] gives way although it came later.
  ASSERT_FALSE(ServeSilent(tasks, c[2]));
  EXPECT_TRUE(c[1]->closed.Notified());
  EXPECT_FALSE(c[0]->closed.Notified());
  // c[0] answers and waits again: from now it is newer than c[2].
  c[0]->answer.Notify();
  ASSERT_FALSE(ServeSilent(tasks, c[3]));
  EXPECT_TRUE(c[2]->closed.Notified());
  EXPECT_FALSE(c[0]->closed.Notified());
}

TEST(ConnectionTasks, WhileEveryConnectionServesANewcomerWaits) {
  ConnectionTasks tasks(2);
  auto c = Conns(3);
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(ServeRequest(tasks, c[i]));
    ASSERT_FALSE(c[i]->serving.Wait(Context::Background()));
  }
  Signal admitted;
  std::thread newcomer([&] {
    EXPECT_FALSE(ServeSilent(tasks, c[2]));
    admitted.Notify();
  });
  // Its wait can be given up.
  CancelableContext gaveUp = WithCancel(Context::Background());
  gaveUp.cancel();
  auto d = std::make_shared<FakeConn>();
  EXPECT_TRUE(ServeSilent(tasks, d, gaveUp.ctx));
  EXPECT_FALSE(admitted.Notified());
  c[1]->answer.Notify();  // c[1] waits again and gives way
  ASSERT_FALSE(admitted.Wait(Context::Background()));
  newcomer.join();
  EXPECT_TRUE(c[1]->closed.Notified());
  EXPECT_FALSE(c[0]->closed.Notified());
  EXPECT_FALSE(d->closed.Notified());
  c[0]->answer.Notify();
}

TEST(ConnectionTasks, CloseWaitingLeavesTheServingOnes) {
  ConnectionTasks tasks(4);
  auto c = Conns(2);
  ASSERT_FALSE(ServeRequest(tasks, c[0]));
  ASSERT_FALSE(c[0]->serving.Wait(Context::Background()));
  ASSERT_FALSE(ServeSilent(tasks, c[1]));
  tasks.CloseWaiting();
  EXPECT_TRUE(c[1]->closed.Notified());
  EXPECT_FALSE(c[0]->closed.Notified());
  CancelableContext soon = WithCancel(Context::Background());
  soon.cancel();
  EXPECT_TRUE(tasks.WaitIdle(soon.ctx));  // c[0] still serves
  c[0]->answer.Notify();
  c[0]->closed.Notify();
  EXPECT_FALSE(tasks.WaitIdle(Context::Background()));
}

// A task may close its owner; the owner may go before the task has ended.
TEST(ConnectionTasks, CloseFromATaskLetsThatTaskGo) {
  auto tasks = std::make_unique<ConnectionTasks>(2);
  auto other = std::make_shared<FakeConn>();
  ASSERT_FALSE(ServeSilent(*tasks, other));
  auto closedOwner = std::make_shared<Signal>();
  auto finish = std::make_shared<Signal>();
  auto ended = std::make_shared<Signal>();
  ConnectionTasks* raw = tasks.get();
  ASSERT_FALSE(raw->Serve(
      Context::Background(), [] {},
      [raw, closedOwner, finish, ended](ConnectionTasks::Place& place) {
        raw->Close();  // joins the other task, not this one
        closedOwner->Notify();
        (void)finish->Wait(Context::Background());
        place.Waiting();  // the shared state outlives the owner
        ended->Notify();
      }));
  ASSERT_FALSE(closedOwner->Wait(Context::Background()));
  EXPECT_TRUE(other->closed.Notified());
  EXPECT_TRUE(Is(raw->Serve(
                     Context::Background(), [] {}, [](ConnectionTasks::Place&) {}),
                 ErrConnectionTasksClosed));
  tasks.reset();
  finish->Notify();
  EXPECT_FALSE(ended->Wait(Context::Background()));
}

}  // namespace
}  // namespace base
