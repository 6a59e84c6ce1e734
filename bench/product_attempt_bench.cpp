// One whole product attempt in process, on loopback, beside what bounds it.
//
//   BM_AttemptVsBound  the attempt: the package prepares its connection
//                      information against the fake registry, the run opens
//                      the relay and publishes the route, the controller
//                      dials the route, joins with enrolment (allowed),
//                      logs in on the primary post-join endpoint, makes one
//                      call and ends the session; the run returns. The
//                      bound, timed in the same iteration, turn about: the
//                      join with enrolment through the companion's real path
//                      on a fresh vault (testkit's VaultEnrollment, as
//                      bench_login_host enrols), the Login through the Login
//                      host (bench_login_host's path), and as many raw
//                      signed registry exchanges (bench_product_preparation's
//                      raw round trip), raw wss relay openings
//                      (bench_relay_opening's raw floor) and raw vault
//                      commits as the iteration's attempt made, counted from
//                      the fake registry's log, the fake relay's sessions
//                      and the package vault's transaction generation (the
//                      raw operations therefore run after the attempt; the
//                      landed paths take turns with it). An untimed attempt
//                      before the timed ones sets the raw exchange's request
//                      size. Target: ratio_p50 <= 1.5.
//                      ratio_to_join_login_p50 is the attempt over the join
//                      with enrolment and the Login alone.
//
//   The counters: the attempt's phases (phase_publish_relay_opened_us: from
//   the run's start to the relay-open observer, within phase_publish_us)
//   and the bound's parts; exchanges, openings and commits of the untimed
//   attempt, and the range the timed ones took (*_min, *_max;
//   counts_changed is 1 when a timed attempt made other counts than the
//   untimed one: later attempts on the package may make fewer registry
//   exchanges and commits than the first),
//   login_retries (Logins the companion closed before the enrolment's
//   channel state was recorded, which the controller tries again, as the
//   roads do), and the p50, p99 and mean of each side.
//
//   Measured on this project's shared 15-core machine, loaded by other
//   builds and tests (load 6 to 16), 20 iterations a run: attempt p50 about
//   265 to 310 ms when the load is lower, the first attempt 15 registry
//   exchanges, 4 relay openings (the companion's two, the controller's two)
//   and 19 commits, the timed ones 11 to 15 exchanges and 17 to 19 commits.
//   With the untimed attempt's counts for every bound, ratio_p50 was 1.28 to
//   2.01 over seven runs (five of them above 1.5); with each attempt's own
//   counts, 1.27 to 1.56 over three runs at load 14 to 16 (one above). The
//   bound is not met steadily. ratio_to_join_login_p50 is 5.4 to 8.6. The
//   attempt is mostly waiting: the calling thread's CPU (ratio_cpu) is 0.24
//   to 0.45 of the bound's. Its largest excess is before the relay opens
//   (phase_publish_relay_opened_us about 75 ms against about 9 ms for an
//   opening alone), then the Join with enrolment (about 100 ms against 34 ms
//   for the landed path) and the two calls (about 45 ms).
//   Later, at load 3 to 13: the relay opened about 50 ms after the run's
//   start while the opening's check before every handshake byte verified
//   the rendezvous proof's signature again (about 75 us a byte); with the
//   verification remembered for unchanged request bytes, about 21 ms, and
//   the attempt's p50 at load 3 went from about 185 ms to about 143 ms
//   (ratio_p50 1.25 to 1.69 over four runs, 1.69 at the lowest load). What remains above the bound
//   is mostly the post-join waiting endpoint's check before every byte of its paired line (its
//   trust-bundle load, about 40 us a byte, some 7 ms) and the call and the session end (about 20 ms
//   together). A profile of every thread (the calling thread's processor time had hidden that the
//   companion's threads are busy for about three quarters of the attempt) showed each trust store
//   check of a connection trust copying the trust and deriving its authority again: two such checks
//   before every byte of the waiting endpoint's line, more in every relay attempt and the route
//   set's checks. The trust is now prepared for the store once per client; the stored authority,
//   the windows and freshness are still judged at each call. Login went from about 28 to 18 ms.
//   Turn about with the build before: at load 10, three pairs, ratio_p50 1.80, 1.66, 1.54 before
//   and 1.51, 1.41, 1.28 after (attempt p50 134 to 147 ms before, 115 to 143 ms after); on a quiet
//   machine (load 3), three pairs, 1.73, 1.65, 1.48 before and 1.55, 1.36, 1.21 after, then three
//   more runs after: 1.10, 1.06, 1.03. The raw bound itself climbs from run to run (floor p50 75,
//   94, 123, then 114 to 140 ms) as this file system's file creation slows with the files the runs
//   create and delete, and the ratio falls with it. What stays above the bound, by a timeline of
//   one attempt: the vault's garbage collection inside the Join (about 15 ms: the previous
//   attempt's retired credential graph, whose file clean-up removes every
//   file the commits since left and flushes the directory after each
//   removal, which one raw commit never does), the checks before every byte
//   of the relay's lines (about 2 ms each), and the checks and protocol work
//   between the counted operations.
//
//   bench_product_attempt
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/login_host_legs.h"
#include "bench/paired_timing.h"
#include "bench/raw_relay_opening.h"
#include "bench/raw_signed_server.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/product_attempt_testing.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "companion/cspvault/store.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/fake_relay.h"
#include "testkit/must.h"

namespace {

namespace tu = csplocalpackage::testing_util;
using namespace std::chrono_literals;

// What one attempt made.
struct Counts {
  std::size_t exchanges = 0, requestBytes = 0, openings = 0;
  std::uint64_t commits = 0;
  bool operator==(const Counts&) const = default;
};

class Attempts {
 public:
  Attempts() {
    if (base::Error err = scene.Start()) Die("scene", err);
  }

  // One attempt, counted into `counts`; false (with the reason on standard
  // error) when it failed.
  bool Attempt(Counts& counts) {
    scene.registry.WaitForIdle();
    scene.registry.ClearConnections();
    const std::size_t sessionsBefore = scene.relay->WaitSessions(0, 0s).size();
    const std::uint64_t commitsBefore = scene.pkg->vault().Manifest().TransactionGeneration;
    const bool ok = Run();
    scene.registry.WaitForIdle();
    const auto log = scene.registry.Connections();
    counts.exchanges = log.size();
    counts.requestBytes = 0;
    for (const auto& c : log) counts.requestBytes += c.received.size();
    counts.openings = scene.relay->WaitSessions(0, 0s).size() - sessionsBefore;
    counts.commits = scene.pkg->vault().Manifest().TransactionGeneration - commitsBefore;
    return ok;
  }

  std::size_t loginRetries = 0;
  // Where an attempt's wall time goes, summed over the attempts.
  struct Phases {
    double prepare = 0, publish = 0, relayOpen = 0, join = 0, login = 0, call = 0, end = 0;
    int attempts = 0;
  } phases;

 private:
  static void Die(const char* what, const base::Error& err) {
    std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
    std::abort();
  }
  static bool Failed(const char* what, const base::Error& err) {
    std::fprintf(stderr, "attempt %s: %s\n", what, err.Message().c_str());
    return false;
  }

  static double Since(std::chrono::steady_clock::time_point& t) {
    const auto now = std::chrono::steady_clock::now();
    const double us = std::chrono::duration<double, std::micro>(now - t).count();
    t = now;
    return us;
  }

  bool Run() {
    auto t = std::chrono::steady_clock::now();
    ++phases.attempts;
    auto info = scene.Prepare();
    if (!info) return Failed("prepare", info.error());
    phases.prepare += Since(t);
    auto config = scene.Config();
    if (!config) return Failed("config", config.error());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    tu::ProductAttemptRun run(*scene.pkg, ctx, *config);
    auto ended = [&](bool ok) {
      if (!ok) cancel();
      const base::Error got = run.Join();
      phases.end += Since(t);
      if (ok && got) return Failed("run", got);
      return ok;
    };
    if (!run.WaitPublished())
      return ended(Failed("run", base::Error::Fixed("the route was never published")));
    {
      const auto start = t;
      phases.publish += Since(t);
      const auto [opened, published] = run.ObservedAt();
      phases.relayOpen += std::chrono::duration<double, std::micro>(opened - start).count();
    }
    auto joined = scene.JoinAndEnroll(*info, scene.Intent(*config));
    if (!joined) return ended(Failed("join", joined.error()));
    phases.join += Since(t);
    // The first Login may come before the companion recorded the enrolment's
    // channel state; the companion then closes it and the controller tries
    // again.
    auto app = scene.LogIn(*joined);
    for (int i = 0; i < 3 && !app; ++i) {
      ++loginRetries;
      app = scene.LogIn(*joined);
    }
    if (!app) return ended(Failed("login", app.error()));
    phases.login += Since(t);
    const std::string call = tu::ProductReadCall(**app);
    const std::string end = tu::ProductEndSession(**app);
    phases.call += Since(t);
    (*app)->CloseWrite();
    (void)joined->stream->Close();
    if (call != "completed" || end != "completed")
      return ended(Failed("call", base::Error::Fixed(call + " / " + end)));
    return ended(true);
  }

  tu::ProductAttemptScene scene;
};

// The raw operations of the bound.
struct RawWork {
  explicit RawWork(const Counts& c)
      : counts(c),
        signedServer(c.exchanges ? c.requestBytes / c.exchanges : 1),
        opening(Text("leaf.pem"), Text("leaf-key.pem"), Bytes("ca.der"), Bytes("leaf.der"),
                "relay.test") {
    vault = TESTKIT_MUST(cspvault::Store::Create(dir / "vault", "correct horse battery staple",
                                                 base::SystemWallClock().Now(), {}));
    id.fill(0x5A);
  }
  ~RawWork() { (void)vault.Close(); }

  // As many of each as `made` counts (one timed attempt's).
  bool operator()(const Counts& made) {
    for (std::size_t i = 0; i < made.exchanges; ++i)
      if (!signedServer.RoundTrip()) return false;
    for (std::size_t i = 0; i < made.openings; ++i)
      if (!opening()) return false;
    for (std::uint64_t i = 0; i < made.commits; ++i) {
      cspvault::Transaction tx;
      tx.Puts.push_back(
          {id, cspvault::Purpose("settings"), 1, base::SecretBytes(base::Bytes(600, 0x33))});
      if (vault.Commit(tx)) return false;
    }
    return true;
  }

  // The relay's leaf, as the attempt's fake relay presents it.
  static base::Bytes Bytes(const std::string& name) {
    return cspcarrier::testing::ReadFileBytes(cspcarrier::testing::DataPath(name));
  }
  static std::string Text(const std::string& name) {
    return std::string(base::AsString(Bytes(name)));
  }

  Counts counts;
  qsbench::RawSignedServer signedServer;
  qsbench::RawOpeningFloor opening;
  platform::ScratchDir dir;
  cspvault::Store vault;
  cspvault::RecordID id{};
};

// The bound's two landed paths, each on fresh vaults made before the timing.
struct JoinLoginLegs {
  qsbench::Vault enrolment;
  qsbench::HostLeg login;

  bool Prepare() { return login.Prepare(); }
  // The join with enrolment, then the Login; their samples.
  bool Run(bench::Sample& joined, bench::Sample& loggedIn) {
    bool enrolled = false;
    joined = bench::Timed([&] { enrolled = enrolment.Enroll(); });
    return enrolled && login.Run(loggedIn);
  }
};

bench::Sample Sum(std::initializer_list<bench::Sample> parts) {
  bench::Sample s;
  for (const auto& p : parts) {
    s.wallMicros += p.wallMicros;
    s.cpuMicros += p.cpuMicros;
  }
  return s;
}

void BM_AttemptVsBound(benchmark::State& state) {
  Attempts attempts;
  Counts counted;
  if (!attempts.Attempt(counted)) return state.SkipWithError("the counted attempt failed");
  RawWork raw(counted);

  std::vector<bench::Sample> attempt, bound, joinLogin;
  bool changed = false, attemptFirst = true;
  Counts least = counted, most = counted;
  double enrolMicros = 0, loginMicros = 0, rawMicros = 0;
  for (auto _ : state) {
    JoinLoginLegs legs;
    if (!legs.Prepare()) return state.SkipWithError("the Login leg's set-up failed");
    bench::Sample a, joined, loggedIn, rawSample;
    Counts seen;
    bool ok = true;
    auto runAttempt = [&] { a = bench::Timed([&] { ok = attempts.Attempt(seen) && ok; }); };
    // The landed legs take turns with the attempt; the raw operations come
    // after it, as many as it made.
    auto runLegs = [&] { ok = legs.Run(joined, loggedIn) && ok; };
    if (attemptFirst) {
      runAttempt();
      runLegs();
    } else {
      runLegs();
      runAttempt();
    }
    rawSample = bench::Timed([&] { ok = raw(seen) && ok; });
    if (!ok) return state.SkipWithError("an attempt or its bound failed");
    attemptFirst = !attemptFirst;
    changed = changed || !(seen == counted);
    least = {std::min(least.exchanges, seen.exchanges), 0, std::min(least.openings, seen.openings),
             std::min(least.commits, seen.commits)};
    most = {std::max(most.exchanges, seen.exchanges), 0, std::max(most.openings, seen.openings),
            std::max(most.commits, seen.commits)};
    enrolMicros += joined.wallMicros;
    loginMicros += loggedIn.wallMicros;
    rawMicros += rawSample.wallMicros;
    attempt.push_back(a);
    joinLogin.push_back(Sum({joined, loggedIn}));
    bound.push_back(Sum({joined, loggedIn, rawSample}));
  }
  bench::ReportPair(state, "attempt", attempt, bound);
  const bench::Summary a = bench::Summarise(attempt), jl = bench::Summarise(joinLogin);
  state.counters["join_login_p50_us"] = jl.p50;
  state.counters["join_login_mean_us"] = jl.mean;
  if (jl.p50 > 0) state.counters["ratio_to_join_login_p50"] = a.p50 / jl.p50;
  state.counters["exchanges"] = double(counted.exchanges);
  state.counters["openings"] = double(counted.openings);
  state.counters["commits"] = double(counted.commits);
  state.counters["counts_changed"] = changed ? 1 : 0;
  // The range the timed attempts' counts took.
  state.counters["exchanges_min"] = double(least.exchanges);
  state.counters["exchanges_max"] = double(most.exchanges);
  state.counters["openings_min"] = double(least.openings);
  state.counters["openings_max"] = double(most.openings);
  state.counters["commits_min"] = double(least.commits);
  state.counters["commits_max"] = double(most.commits);
  state.counters["login_retries"] = double(attempts.loginRetries);
  // The attempt's phases, mean microseconds (the counted attempt included).
  const auto& ph = attempts.phases;
  const double n = ph.attempts ? double(ph.attempts) : 1;
  state.counters["phase_prepare_us"] = ph.prepare / n;
  state.counters["phase_publish_us"] = ph.publish / n;
  state.counters["phase_publish_relay_opened_us"] = ph.relayOpen / n;
  state.counters["phase_join_enrol_us"] = ph.join / n;
  state.counters["phase_login_us"] = ph.login / n;
  state.counters["phase_call_end_us"] = ph.call / n;
  state.counters["phase_run_return_us"] = ph.end / n;
  // The bound's parts, mean microseconds.
  state.counters["bound_join_enrol_us"] = enrolMicros / double(attempt.size() ? attempt.size() : 1);
  state.counters["bound_login_us"] = loginMicros / double(attempt.size() ? attempt.size() : 1);
  state.counters["bound_raw_us"] = rawMicros / double(attempt.size() ? attempt.size() : 1);
}
BENCHMARK(BM_AttemptVsBound)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
