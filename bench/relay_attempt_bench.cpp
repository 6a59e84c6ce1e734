// How long a relay attempt holds the registry trust store's authority lock,
// and what that does to another client's ticket preparation, measured in one
// run over a real trust store in a temporary vault and the fake registry:
//
//   PrepareUncontended       client B prepares a "rendezvous_ticket" request
//                            (loads and re-checks the bundle under the lock)
//   AttemptLockHold          client A's relay attempt runner with the step an
//                            attempt runs under the lock (the fresh check): the
//                            time from asking for the lock to releasing it
//   RelayAttempt             one whole RunCurrentRelayAuthorizationAttempt
//                            with an attempt function that returns at once
//                            (current check outside the lock, then the runner);
//                            a fresh prepared ticket per iteration, untimed
//   PrepareDuringAttempts    client B's preparation while another task runs
//                            client A's relay attempt runner back to back
//
// PrepareUncontended is the bound the contended figure is read against.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "base/clock.h"
#include "companion/cspregistryv2/authenticated_client.h"
#include "companion/cspregistryv2/authenticated_testing.h"
#include "companion/cspregistryv2/relay_ticket_operations.h"

namespace {

using namespace cspregistryv2;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

void Require(bool ok, std::string_view what) {
  if (ok) return;
  std::cerr << "relay attempt bench: " << what << "\n";
  std::abort();
}

struct Setup : authenticatedWorld {
  Steady::time_point started = Steady::now();
  cci::ProducedConnection connectionA, connectionB;
  std::shared_ptr<Client> clientA, clientB;
  base::Bytes proofA, proofB;
  RelayAuthorization held;  // A's authorization for the fresh-check step

  Setup() {
    Require(!Start(), "start");
    connectionA = Issue();
    connectionB = Issue();
    auto a =
        NewAuthenticatedConnectionClient(connectionA.Connection, trustStore, connectionA.Trust);
    auto b =
        NewAuthenticatedConnectionClient(connectionB.Connection, trustStore, connectionB.Trust);
    Require(a && b, "clients");
    clientA = *a;
    clientB = *b;
    auto pa = CompanionProof(*clientA, connectionA.Trust);
    auto pb = CompanionProof(*clientB, connectionB.Trust);
    Require(pa && pb, "proofs");
    proofA = *pa;
    proofB = *pb;
    held = Authorization();
  }

  // The store's wall clock follows real time, so the fake's receipt windows
  // and the connections' freshness agree with it.
  void Tick() {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started);
    wallMS = kAuthNow + static_cast<std::uint64_t>(elapsed.count());
  }
  RelayAuthorization Authorization() {
    Tick();
    auto prepared = PrepareRendezvousTicket(*clientA, proofA);
    Require(static_cast<bool>(prepared), "prepare");
    auto executed = ExecuteRendezvousTicket(*clientA, base::Context::Background(), *prepared);
    Require(static_cast<bool>(executed), "execute");
    return *executed;
  }
  // A's authorization, renewed once its prepared request's 30 s have passed.
  const RelayAuthorization& Held() {
    if (validateFreshRelayAuthorization(*clientA, held)) held = Authorization();
    return held;
  }
  base::Error HoldOnce() {
    const RelayAuthorization& a = Held();
    auto ctx = base::WithTimeout(base::Context::Background(), 5s, base::SystemContinuousClock());
    base::Error err = clientA->parts().authority->runRelayAttempt(
        ctx.ctx, [&] { return validateFreshRelayAuthorization(*clientA, a); });
    ctx.cancel();
    return err;
  }
};

Setup& Shared() {
  static Setup* setup = new Setup();  // the fake's threads serve every run
  return *setup;
}

void PrepareB(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state) {
    auto prepared = PrepareRendezvousTicket(*s.clientB, s.proofB);
    if (!prepared) state.SkipWithError("prepare failed");
    benchmark::DoNotOptimize(prepared);
  }
}

void BM_PrepareUncontended(benchmark::State& state) {
  Shared().Tick();
  PrepareB(state);
}
BENCHMARK(BM_PrepareUncontended)->Unit(benchmark::kMicrosecond);

void BM_AttemptLockHold(benchmark::State& state) {
  Setup& s = Shared();
  s.Tick();
  for (auto _ : state) {
    state.PauseTiming();
    const RelayAuthorization& a = s.Held();
    auto ctx = base::WithTimeout(base::Context::Background(), 5s, base::SystemContinuousClock());
    state.ResumeTiming();
    base::Error err = s.clientA->parts().authority->runRelayAttempt(
        ctx.ctx, [&] { return validateFreshRelayAuthorization(*s.clientA, a); });
    state.PauseTiming();
    ctx.cancel();
    if (err) state.SkipWithError("attempt refused");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AttemptLockHold)->Unit(benchmark::kMicrosecond);

void BM_RelayAttempt(benchmark::State& state) {
  Setup& s = Shared();
  const RelayAttemptFunc attempt =
      [](const base::Context&, base::ByteView, base::ByteView, RelayRecheck,
         const RelayRegistrationTicketBody&) -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
    return std::unique_ptr<cspcarrier::Conn>(std::make_unique<stubStream>());
  };
  for (auto _ : state) {
    state.PauseTiming();
    RelayAuthorization a = s.Authorization();
    auto ctx = base::WithTimeout(base::Context::Background(), 5s, base::SystemContinuousClock());
    state.ResumeTiming();
    auto stream = RunCurrentRelayAuthorizationAttempt(*s.clientA, ctx.ctx, a, attempt);
    state.PauseTiming();
    ctx.cancel();
    if (!stream) state.SkipWithError("attempt failed");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RelayAttempt)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_PrepareDuringAttempts(benchmark::State& state) {
  Setup& s = Shared();
  s.Tick();
  s.Held();
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> attempts{0};
  std::thread other([&] {
    while (!stop.load()) {
      if (!s.HoldOnce()) attempts.fetch_add(1);
    }
  });
  PrepareB(state);
  stop = true;
  other.join();
  state.counters["attempts"] =
      benchmark::Counter(static_cast<double>(attempts.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PrepareDuringAttempts)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
