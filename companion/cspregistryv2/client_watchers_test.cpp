// The watchers of an exchange against the registry trust store's lock.
//
// A relay attempt holds the store's authority lock while it dials, and only
// its context ends the dial; that context's deadline, like every deadline,
// is a timer. The time watchdog of a store-backed client and the exchange
// watcher of a producer client both ask the store every 10 ms. Their checks
// must wait for the lock off the timer thread, or the attempt's deadline
// never fires and the lock is never given back.
#include <gtest/gtest.h>

#include <future>

#include "base/sync.h"
#include "companion/cspregistryv2/authenticated_client.h"
#include "companion/cspregistryv2/authenticated_testing.h"
#include "companion/cspregistryv2/client_operations.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {
namespace {

using namespace std::chrono_literals;

enum class Watched { kTimeWatchdog, kExchangeWatcher };

// Ends when ctx ends, woken by the thread that ends it (no timer involved).
std::future<void> EndOf(const base::Context& ctx) {
  return std::async(std::launch::async, [ctx] {
    base::Signal never;
    (void)never.Wait(ctx);
  });
}

class WatcherStoreLockTest : public testing::TestWithParam<Watched>, protected authenticatedWorld {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Start());
    registry.SetFault({.fault = testkit::RegistryFault::kStall});
    connection = Issue();
  }
  void TearDown() override {
    stopWatched.cancel();
    if (watched.valid()) watched.wait();
  }

  // Starts the watched exchange against the stalled fake and returns once
  // the fake holds its request: from then on its watcher looks every 10 ms.
  void StartWatched() {
    if (GetParam() == Watched::kTimeWatchdog) {
      auto client =
          NewAuthenticatedConnectionClient(connection.Connection, trustStore, connection.Trust);
      ASSERT_TRUE(client) << client.error();
      watched = std::async(std::launch::async, [c = *client, ctx = stopWatched.ctx] {
        return c->synchronizeRegistryTime(ctx);
      });
    } else {
      auto client = NewAuthenticatedProducerClient(trustStore, producer.Trust);
      ASSERT_TRUE(client) << client.error();
      const cspidentity::Binding& companion = producer.Companion;
      auto prepared = PrepareOwnedChallenge(**client, companion.Realm, kActionRendezvousEndpoint,
                                            companion.PublicID, CompanionKey(), companion);
      ASSERT_TRUE(prepared) << prepared.error();
      watched = std::async(std::launch::async,
                           [c = *client, p = *prepared, ctx = stopWatched.ctx]() -> base::Error {
                             auto challenge = ExecuteChallenge(*c, ctx, p);
                             return challenge ? base::Error() : challenge.error();
                           });
    }
    ASSERT_TRUE(registry.WaitForRequests(1));
  }

  cci::ProducedConnection connection;
  base::CancelableContext stopWatched = base::WithCancel(base::Context::Background());
  std::future<base::Error> watched;
};

INSTANTIATE_TEST_SUITE_P(Watchers, WatcherStoreLockTest,
                         testing::Values(Watched::kTimeWatchdog, Watched::kExchangeWatcher),
                         [](const auto& info) {
                           return info.param == Watched::kTimeWatchdog ? "TimeWatchdog"
                                                                       : "ExchangeWatcher";
                         });

TEST_P(WatcherStoreLockTest, ARelayAttemptsDeadlineEndsItsDialWhileTheWatcherIsDue) {
  StartWatched();
  auto attempt =
      base::WithTimeout(base::Context::Background(), 300ms, base::SystemContinuousClock());
  auto relay = std::async(std::launch::async, [&] {
    return trustStore->WithCurrentVerifiedBoundedAttempt(attempt.ctx, connection.Trust,
                                                         [&](base::WallTime) {
                                                           // A dial that only the attempt's context
                                                           // ends.
                                                           base::Signal never;
                                                           return never.Wait(attempt.ctx);
                                                         });
  });
  // The bound only keeps a failing run from hanging.
  const bool ended = relay.wait_for(20s) == std::future_status::ready;
  if (!ended) attempt.cancel();
  base::Error err = relay.get();
  EXPECT_TRUE(ended) << "the attempt's 300 ms deadline never fired";
  // The attempt failed by its deadline.
  EXPECT_TRUE(base::Is(err, cspregistrytrust::ErrBoundedFailed)) << err;
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err;
  EXPECT_ERROR(attempt.ctx.Err(), base::ErrDeadlineExceeded);
}

TEST_P(WatcherStoreLockTest, AStoreLockHeldForSecondsDoesNotDelayADeadline) {
  StartWatched();
  auto deadline =
      base::WithTimeout(base::Context::Background(), 100ms, base::SystemContinuousClock());
  std::future<void> deadlineEnded = EndOf(deadline.ctx);
  bool endedWhileHeld = false;
  // Held until the deadline has fired, 5 s at most.
  ASSERT_FALSE(trustStore->WithCurrentProducerVerified(producer.Trust, [&](base::WallTime) {
    endedWhileHeld = deadlineEnded.wait_for(5s) == std::future_status::ready;
    return base::Error();
  }));
  EXPECT_TRUE(endedWhileHeld) << "a 100 ms deadline waited for the store's lock";
  deadlineEnded.wait();
}

}  // namespace
}  // namespace cspregistryv2
