// The resource coordinator under contention: 256 real waiters on one
// resource while grants, cancellations and a revocation race. Run under
// ThreadSanitizer too; a watchdog turns a lost wake-up into a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "companion/attachsupervisor/resource_coordinator.h"
#include "testkit/error_assert.h"

namespace attachsupervisor {
namespace {

using namespace std::chrono_literals;

AttachmentID Owner(int n) {
  AttachmentID::Array a{};
  a.fill(0x71);
  a[0] = static_cast<std::uint8_t>(n + 1);
  return AttachmentID(a);
}
OperationID Op(int n) {
  OperationID::Array a{};
  a.fill(0x0F);
  a[0] = static_cast<std::uint8_t>(n);
  a[1] = static_cast<std::uint8_t>(n >> 8);
  return OperationID(a);
}

TEST(CoordinatorRaceTest, GrantsAgainstCancellationAndRevocationWith256Waiters) {
  constexpr int kWaiters = kMaxWaitingResourceRequests;
  constexpr int kOwners = 8;
  const int kRevoked = 7;  // the owner whose attachment is revoked
  const int kBlocker = 8;  // holds the resource until the race starts
  auto c = NewResourceCoordinator();
  const base::WallTime expiry = ASSERT_VALUE(base::SystemWallClock().Now().Add(1h));
  const std::vector<ResourceRef> one{{1, "r"}};
  const std::vector<ResourceRef> two{{1, "r"}, {2, "s"}};
  ASSERT_TRUE(c->Acquire(base::Context::Background(), Owner(kBlocker), Op(999), one, expiry));

  // A watchdog over the whole test: every wait below ends with it.
  auto [watchdog, stopWatchdog] =
      base::WithTimeout(base::Context::Background(), 120s, base::SystemContinuousClock());

  struct Waiter {
    base::CancelableContext ctx;
    std::optional<base::Result<ResourceLease>> result;
    base::Error release;
  };
  std::vector<Waiter> waiters(kWaiters);
  std::atomic<int> holders{0};
  std::atomic<bool> overlap{false};
  base::WaitGroup finished;
  ASSERT_FALSE(finished.Add(kWaiters));
  std::vector<std::jthread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    waiters[i].ctx = base::WithCancel(watchdog);
    threads.emplace_back([&, i] {
      const int owner = i % kOwners;
      Waiter& w = waiters[i];
      w.result = c->Acquire(w.ctx.ctx, Owner(owner), Op(i), i % 2 ? one : two, expiry);
      if (*w.result) {
        // A revoked owner's lease may be taken back while its holder still
        // runs here, so only the others count towards exclusivity.
        if (owner != kRevoked && holders.fetch_add(1) != 0) overlap = true;
        if (owner != kRevoked) holders.fetch_sub(1);
        w.release = c->Release(Owner(owner), Op(i));
      }
      (void)finished.Done();
    });
  }

  // All 256 wait at once: the cap is reached exactly.
  while (c->waitingInventory().Waiting < kWaiters && !watchdog.Done()) std::this_thread::yield();
  EXPECT_FALSE(watchdog.Done()) << "waiters never all queued";

  std::vector<std::jthread> racers;
  racers.emplace_back([&] {
    for (int i = 1; i < kWaiters; i += 4) waiters[i].ctx.cancel();
  });
  racers.emplace_back([&] { c->RevokeAttachment(Owner(kRevoked)); });
  racers.emplace_back([&] { EXPECT_FALSE(c->Release(Owner(kBlocker), Op(999))); });
  racers.clear();  // joins

  if (auto err = finished.Wait(watchdog)) {
    ADD_FAILURE() << "waiters still waiting: " << err;
    c->EmergencyStop();  // wakes them, so the threads can be joined
  }
  threads.clear();
  stopWatchdog();

  EXPECT_FALSE(overlap);
  for (int i = 0; i < kWaiters; ++i) {
    SCOPED_TRACE(i);
    const int owner = i % kOwners;
    const auto& r = *waiters[i].result;
    if (r) {
      // A revoked owner's grant may have been taken back before its release.
      if (owner == kRevoked && waiters[i].release)
        EXPECT_ERROR(waiters[i].release, ErrResourceLeaseNotFound);
      else
        EXPECT_FALSE(waiters[i].release) << waiters[i].release;
    } else if (i % 4 == 1) {
      EXPECT_RESULT_ERROR(r, base::ErrCanceled);
    } else {
      EXPECT_EQ(owner, kRevoked) << r.error();
      EXPECT_RESULT_ERROR(r, ErrResourceRequestRevoked);
    }
  }
  EXPECT_EQ(c->waitingInventory().Held, 0);
  EXPECT_EQ(c->waitingInventory().Waiting, 0);
}

}  // namespace
}  // namespace attachsupervisor
