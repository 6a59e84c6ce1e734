// Cost of the resource coordinator's dispatch walk:
//
//   BM_UncontendedGrant     Acquire and Release of one free resource on an
//                           empty coordinator: the floor every grant pays.
//   BM_GrantBehindWaiters/N the same pair with N requests waiting ahead of it
//                           in a chain (each wants a resource of the one
//                           before it, the first one a held resource), so no
//                           waiter's grant check stops at a held key and each
//                           must be compared with the earlier waiters. Both
//                           calls of the pair walk the whole queue; with
//                           N = 255 the measured request is the 256th waiter,
//                           the most the coordinator admits.
//
//   bench_resource_coordinator
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "companion/attachsupervisor/resource_coordinator.h"
#include "companion/attachsupervisor/resource_coordinator_testing.h"
#include "testkit/must.h"

namespace {

using namespace attachsupervisor;
using namespace std::chrono_literals;

AttachmentID Owner(std::uint8_t n) {
  AttachmentID::Array a{};
  a.fill(0x51);
  a[0] = n;
  return AttachmentID(a);
}
OperationID Op(int n) {
  OperationID::Array a{};
  a.fill(0x52);
  a[0] = static_cast<std::uint8_t>(n);
  a[1] = static_cast<std::uint8_t>(n >> 8);
  return OperationID(a);
}
std::string Chain(int i) {
  std::string s = "c000";
  s[1] = static_cast<char>('0' + i / 100);
  s[2] = static_cast<char>('0' + i / 10 % 10);
  s[3] = static_cast<char>('0' + i % 10);
  return s;
}

void GrantAndRelease(benchmark::State& state, int waiting) {
  ResourceCoordinator c;
  const base::WallTime expiry = TESTKIT_MUST(base::SystemWallClock().Now().Add(24h));
  std::vector<ResourceCoordinatorTestPeer::Waiter> waiters;
  if (waiting > 0) {
    const std::vector<ResourceRef> blocker{{1, "held"}};
    TESTKIT_MUST(c.Acquire(base::Context::Background(), Owner(1), Op(9999), blocker, expiry));
  }
  for (int i = 0; i < waiting; ++i) {
    const std::vector<ResourceRef> set{{1, i == 0 ? std::string("held") : Chain(i - 1)},
                                       {1, Chain(i)}};
    waiters.push_back(
        TESTKIT_MUST(ResourceCoordinatorTestPeer::Enqueue(c, Owner(2), Op(i), set, expiry)));
  }
  if (c.waitingInventory().Waiting != waiting) state.SkipWithError("the chain did not queue");
  const std::vector<ResourceRef> free{{3, "free"}};
  for (auto _ : state) {
    auto lease = c.Acquire(base::Context::Background(), Owner(3), Op(10000), free, expiry);
    if (!lease || c.Release(Owner(3), Op(10000))) {
      state.SkipWithError("the free resource was not granted");
      break;
    }
  }
  state.counters["waiters"] = waiting;
}

void BM_UncontendedGrant(benchmark::State& state) { GrantAndRelease(state, 0); }
BENCHMARK(BM_UncontendedGrant);

void BM_GrantBehindWaiters(benchmark::State& state) {
  GrantAndRelease(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_GrantBehindWaiters)->Arg(16)->Arg(64)->Arg(255);

}  // namespace
