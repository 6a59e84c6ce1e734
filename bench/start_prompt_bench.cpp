// Wake-up latency of the start endpoint's prompt loop: the time from an
// agent's new "mobile_companion_start" call to the presenter's Present
// running on the loop's task, beside the floor of any cross-thread wake-up:
//
//   BM_NewRequestToPresent   call -> Present entered: the strict argument
//                            read, the durable submission (one vault commit),
//                            the wake signal, PendingLocal and the hand-over
//   BM_ConditionVariableWake notify_one -> the waiting thread running again
//
// The counter after_return_us of the first is Present's start less the
// call's return (the wake-up and PendingLocal, without the commit; negative
// when the loop got there before the call returned).
//
// The prompt loop's 1 s tick cannot serve a new request this fast; only the
// wake signal does. Each iteration settles its request (the presenter
// cancels it) before the next starts; only the path to Present is timed.
//
//   bench_start_prompt
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "bench/condition_variable_wake.h"
#include "companion/cspstartapi/service_testing.h"
#include "companion/cspstartendpoint/endpoint.h"
#include "companion/cspstartrequest/vault_persistence.h"
#include "companion/cspvault/store.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/must.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kOptions =
    R"({"platform":"linux","console_start":true,"ocr_layout_detection":false,)"
    R"("artifact_source":"lan","return_profile":"direct_lan","target_network":"office",)"
    R"("internet_sharing":false,"authorization_mode":"bounded","capabilities":["fs.read","exec.run"],)"
    R"("lifetime_seconds":3600,"keep_mobile_connected":true})";

// Notes when Present starts, then cancels the request so the owner's quota
// stays free.
class TimingPresenter final : public cspstartendpoint::Presenter {
 public:
  cspstartapi::Service* service = nullptr;
  base::Result<cspstartapi::Record> Present(const base::Context&,
                                            const cspstartapi::LocalPrompt& p) override {
    const auto entered = Clock::now();
    auto r = service->CancelLocal(p.OperationRef, "BENCH_DONE", base::SystemWallClock().Now());
    {
      std::lock_guard lock(mu);
      lastEntered = entered;
      ++done;
    }
    cv.notify_all();
    return r;
  }
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point lastEntered;
  int done = 0;
};

void BM_NewRequestToPresent(benchmark::State& state) {
  platform::ScratchDir scratch;
  auto store = TESTKIT_MUST(cspvault::Store::Create(
      scratch / "vault", "correct horse battery staple", base::SystemWallClock().Now(), {}));
  auto persistence = TESTKIT_MUST(cspstartrequest::NewVaultPersistence(store));
  auto broker = TESTKIT_MUST(cspstartrequest::New(persistence.get(), 2));
  cspstartapi::testing_util::FakeAuthorizer authorizer;
  authorizer.Set(cspstartapi::testing_util::AgentContext(1));
  auto service = TESTKIT_MUST(cspstartapi::New(broker.get(), &authorizer));
  TimingPresenter presenter;
  presenter.service = service.get();
  auto endpoint =
      TESTKIT_MUST(cspstartendpoint::New(base::Context::Background(), service.get(), &presenter));
  const base::Context ctx = base::Context::Background();
  std::uint64_t n = 0;
  double afterReturnUS = 0;
  for (auto _ : state) {
    std::array<std::uint8_t, 32> key{};
    ++n;
    for (int i = 0; i < 8; ++i) key[i] = static_cast<std::uint8_t>(n >> (8 * i));
    key[31] = 1;
    int before;
    {
      std::lock_guard lock(presenter.mu);
      before = presenter.done;
    }
    const auto now = base::SystemWallClock().Now();
    const auto t0 = Clock::now();
    auto r = endpoint->CallContext(
        &ctx, cspstartapi::testing_util::HandleOf(1), cspstartendpoint::kOperationStart, kOptions,
        base::EncodeBase64url(key), now, *now.Add(std::chrono::seconds(30)), false);
    const auto returned = Clock::now();
    if (r.State != "accepted") {
      state.SkipWithError("start not accepted");
      break;
    }
    std::unique_lock lock(presenter.mu);
    presenter.cv.wait(lock, [&] { return presenter.done > before; });
    state.SetIterationTime(std::chrono::duration<double>(presenter.lastEntered - t0).count());
    afterReturnUS +=
        std::chrono::duration<double, std::micro>(presenter.lastEntered - returned).count();
  }
  state.counters["after_return_us"] =
      benchmark::Counter(afterReturnUS, benchmark::Counter::kAvgIterations);
  endpoint->Close();
  (void)store.Close();
}
BENCHMARK(BM_NewRequestToPresent)->UseManualTime();

void BM_ConditionVariableWake(benchmark::State& state) { bench::RunConditionVariableWake(state); }
BENCHMARK(BM_ConditionVariableWake)->UseManualTime();

}  // namespace
