#include "companion/cmd/qs-companion/commandbase/external_lifecycle_observers.h"

#include <gtest/gtest.h>

#include <thread>

#include "companion/cspcompanionrecords/external_application_lifecycle.h"

#include "testkit/error_assert.h"

namespace commandbase {
namespace {

std::shared_ptr<connectionLifecycle> Lifecycle(std::string_view policy) {
  auto lifecycle = newConnectionLifecycle(policy);
  EXPECT_TRUE(lifecycle.has_value());
  return lifecycle.value_or(nullptr);
}

TEST(ExternalLifecycleObservers, ParkedAndResumedSinceThePairWasBuiltRefuses) {
  auto run = base::WithCancel(base::Context::Background());
  auto lifecycle = Lifecycle(kExitPolicyEnd);
  auto actions = std::make_shared<exitActionQueue>();
  auto pair = productExternalLifecycleObservers(run.ctx, lifecycle, actions);
  ASSERT_TRUE(lifecycle->park());
  ASSERT_TRUE(lifecycle->resume());
  EXPECT_ERROR(pair.connected(), ErrClosedToNewConnections);
  EXPECT_EQ(lifecycle->localStatus().active, 0);
  // A pair built after the resume counts its connection.
  auto fresh = productExternalLifecycleObservers(run.ctx, lifecycle, actions);
  EXPECT_FALSE(fresh.connected());
  EXPECT_EQ(lifecycle->localStatus().active, 1);
}

// Through the runtime's wrapping of a run: the refused connection is never
// reported gone, so nothing is counted down or queued.
TEST(ExternalLifecycleObservers, ARefusedConnectionIsNeverDisconnected) {
  auto run = base::WithCancel(base::Context::Background());
  auto lifecycle = Lifecycle(kExitPolicyEnd);
  auto actions = std::make_shared<exitActionQueue>();
  auto pair = productExternalLifecycleObservers(run.ctx, lifecycle, actions);
  auto observers =
      cspcompanionrecords::pairedExternalApplicationLifecycle(pair.connected, pair.disconnected);
  ASSERT_TRUE(observers.has_value());
  ASSERT_TRUE(lifecycle->park());
  ASSERT_TRUE(lifecycle->resume());
  EXPECT_ERROR(cspcompanionrecords::observeExternalApplication(
                   *observers,
                   [](const cspcompanionrecords::ExternalAuthentication& auth) { return auth(); }),
               ErrClosedToNewConnections);
  EXPECT_EQ(lifecycle->localStatus().active, 0);
  EXPECT_EQ(actions->Size(), 0u);
  EXPECT_FALSE(lifecycle->localStatus().seen);
}

TEST(ExternalLifecycleObservers, TheLastConnectionEndingQueuesOneEnd) {
  auto run = base::WithCancel(base::Context::Background());
  auto lifecycle = Lifecycle(kExitPolicyEnd);
  auto actions = std::make_shared<exitActionQueue>();
  auto first = productExternalLifecycleObservers(run.ctx, lifecycle, actions);
  auto second = productExternalLifecycleObservers(run.ctx, lifecycle, actions);
  ASSERT_FALSE(first.connected());
  ASSERT_FALSE(second.connected());
  first.disconnected();
  EXPECT_EQ(actions->Size(), 0u);
  second.disconnected();
  ASSERT_EQ(actions->Size(), 1u);
  EXPECT_EQ(actions->Take(run.ctx), connectionExitAction::kEnd);
}

TEST(ExternalLifecycleObservers, AfterTheRunEndedItsErrorAndNothingCounted) {
  auto run = base::WithCancel(base::Context::Background());
  auto lifecycle = Lifecycle(kExitPolicyWait);
  auto pair =
      productExternalLifecycleObservers(run.ctx, lifecycle, std::make_shared<exitActionQueue>());
  run.cancel();
  EXPECT_ERROR(pair.connected(), base::ErrCanceled);
  EXPECT_EQ(lifecycle->localStatus().active, 0);
}

TEST(ExternalLifecycleObservers, AnActionWithoutRoomIsDroppedWhenTheRunEnds) {
  auto run = base::WithCancel(base::Context::Background());
  auto lifecycle = Lifecycle(kExitPolicyPark);
  auto actions = std::make_shared<exitActionQueue>();
  for (std::size_t i = 0; i < exitActionQueue::kCapacity; ++i) {
    ASSERT_TRUE(actions->Put(run.ctx, connectionExitAction::kEnd));
  }
  auto pair = productExternalLifecycleObservers(run.ctx, lifecycle, actions);
  ASSERT_FALSE(pair.connected());
  run.cancel();
  pair.disconnected();  // returns: the park is dropped, not waited for
  EXPECT_EQ(actions->Size(), exitActionQueue::kCapacity);
  EXPECT_TRUE(lifecycle->isParked());
}

TEST(ExitActionQueue, APutWaitsForRoomUntilATake) {
  auto run = base::WithCancel(base::Context::Background());
  exitActionQueue actions;
  for (std::size_t i = 0; i < exitActionQueue::kCapacity; ++i) {
    ASSERT_TRUE(actions.Put(run.ctx, connectionExitAction::kEnd));
  }
  std::thread putter([&] { EXPECT_TRUE(actions.Put(run.ctx, connectionExitAction::kPark)); });
  for (std::size_t i = 0; i < exitActionQueue::kCapacity; ++i) {
    EXPECT_EQ(actions.Take(run.ctx), connectionExitAction::kEnd);
  }
  EXPECT_EQ(actions.Take(run.ctx), connectionExitAction::kPark);
  putter.join();
  run.cancel();
  EXPECT_EQ(actions.Take(run.ctx), std::nullopt);
}

}  // namespace
}  // namespace commandbase
