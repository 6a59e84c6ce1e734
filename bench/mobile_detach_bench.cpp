// Wake-up latency of the Mobile detach drain wait: the time from the release
// of the last blocking "mobile_only" admission to the return of
// WaitLocalMobileDetachDrain on the waiting thread (the release fires the
// admission signal; the waiter stops its deadline timer and re-checks under
// the supervisor lock), beside the floor of any cross-thread wake-up:
//
//   BM_DrainWakeUp           release -> drain wait returned
//   BM_ConditionVariableWake notify_one -> the waiting thread running again
//
// Each iteration starts its waiter and lets it block before the clock starts
// (manual timing); only the wake-up is timed.
//
//   bench_mobile_detach
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "bench/condition_variable_wake.h"
#include "companion/attachsupervisor/mobile_detach_testing.h"

namespace {

using namespace attachsupervisor;
using Clock = std::chrono::steady_clock;

struct Fixture {
  base::ManualContinuousClock clock{base::ContinuousTime::FromNanos(1'000'000'000)};
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  NullConsentPersistence consent;
  NullJournalPersistence journal;
  FakeStartupLoader loader;
  FakeDurableBlocker blocker;
  std::shared_ptr<CompanionSupervisor> sup;
  OperationAdmissionBinding binding;

  Fixture() {
    sup = MobileDetachTestPeer::Started(clock, &gate, &consent, &journal, &loader, {&blocker});
    auto a = CompanionSupervisorTestPeer::Serve(*sup, 1);
    binding = {a.Attachment->ID, sup->BootGeneration(), EndpointDependency::kMobileOnly, true};
  }
};

void BM_DrainWakeUp(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto admission = f.sup->AcquireOperationAdmission(f.binding);
    auto handle = admission ? f.sup->PrepareLocalMobileDetach()
                            : base::Result<LocalMobileDetachHandle>(base::Fail(admission.error()));
    auto token = handle ? f.sup->ConfirmLocalMobileDetach(*handle)
                        : base::Result<MobileDetachGateToken>(base::Fail(handle.error()));
    if (!token) {
      state.SkipWithError("detach not confirmed");
      break;
    }
    std::atomic<Clock::time_point::rep> woke{0};
    bool drained = false;
    std::thread waiter([&] {
      const base::Context ctx = base::Context::Background();
      drained = !f.sup->WaitLocalMobileDetachDrain(&ctx, *token);
      woke = Clock::now().time_since_epoch().count();
    });
    // The waiter has armed its deadline timer: it is at (or just before) its wait.
    while (f.clock.Timers().PendingCount() == 0) std::this_thread::yield();
    const auto t0 = Clock::now();
    (*admission)->Release();
    waiter.join();
    state.SetIterationTime(
        std::chrono::duration<double>(Clock::duration(woke.load()) - t0.time_since_epoch())
            .count());
    if (!drained || !f.sup->RollbackLocalMobileDetach(*token)) {
      state.SkipWithError("drain or rollback failed");
      break;
    }
  }
}
BENCHMARK(BM_DrainWakeUp)->UseManualTime();

void BM_ConditionVariableWake(benchmark::State& state) { bench::RunConditionVariableWake(state); }
BENCHMARK(BM_ConditionVariableWake)->UseManualTime();

}  // namespace
