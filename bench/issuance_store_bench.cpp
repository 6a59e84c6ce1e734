// Cost of the connection issuance store on a real vault, against the vault
// operations it is made of, timed turn about in one run.
//
//   BM_IssueAndOpenRelay  a new issuance (hasActiveIssuanceLocked, then
//                         prepareProjectedIssuanceLocked: load, checks, one
//                         commit, the lease) and terminalizeOpenedRelay of it,
//                         each beside a raw vault commit of a record of the
//                         same size on the same vault (the bound: each ≤ 1.3×).
//   BM_Load               load beside a bare GetManySelected of the same ids
//                         and class.
//
//   bench_issuance_store --benchmark_filter=IssueAndOpenRelay
#include <benchmark/benchmark.h>

#include <mutex>
#include <vector>

#include "base/testing/manual_clock.h"
#include "bench/interleaved_pair.h"
#include "companion/cspcompanionrecords/connection_issuance_store.h"
#include "companion/cspcompanionrecords/connection_issuance_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/must.h"

namespace {

using namespace cspcompanionrecords;
using namespace cspcompanionrecords::issuancetesting;

constexpr std::string_view kPassphrase = "correct horse battery staple";
constexpr int kProjections = 64;

struct Bench {
  platform::ScratchDir scratch;
  cspvault::Store vault;
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<continuous::ManualClock> clock =
      std::make_shared<continuous::ManualClock>(kContinuous);
  base::ManualWallClock wall{AtMS(kIssuedMS + 10)};
  std::unique_ptr<connectionIssuanceStore> store;
  IssuanceFactory factory;
  std::vector<cspconnectioninfo::IssuanceSnapshot> projections;
  base::Bytes rawPlaintext;  // an encoded record, for the raw commit
  cspvault::RecordID rawID{};

  Bench() {
    vault = TESTKIT_MUST(cspvault::Store::Create(scratch / "vault", kPassphrase, AtMS(kT0), {}));
    store = TESTKIT_MUST(newConnectionIssuanceStore(
        vault, lock, nullptr, clock, [this] { return wall.Now(); }, BootID(0xB1)));
    for (int i = 0; i < kProjections; ++i)
      projections.push_back(factory.Project(std::uint8_t(i + 1), std::uint8_t(i + 0x81)));
    rawPlaintext = TESTKIT_MUST(cspwire::Marshal(ActiveRecord(projections[0], BootID(0xB1))));
    rawID.fill(0x5A);
  }
  ~Bench() {
    store.reset();
    (void)vault.Close();
  }

  bool Issue(const cspconnectioninfo::IssuanceSnapshot& p, activeIssuanceLease& lease) {
    std::lock_guard g(*lock);
    auto active = store->hasActiveIssuanceLocked();
    if (!active || *active) return false;
    auto issued = store->prepareProjectedIssuanceLocked(p);
    if (!issued) return false;
    lease = issued->lease;
    return true;
  }
  bool RawCommit() {
    cspvault::Transaction tx;
    tx.Puts.push_back({rawID, cspvault::Purpose("settings"), 1, base::SecretBytes(rawPlaintext)});
    return !vault.Commit(tx);
  }
};

void Ratios(benchmark::State& state, const std::string& name, const qsbench::Samples& a,
            const qsbench::Samples& bound) {
  state.counters[name + "_p50_us"] = a.Percentile(0.5);
  state.counters[name + "_mean_us"] = a.Mean();
  state.counters[name + "_time_ratio_p50"] = a.Percentile(0.5) / bound.Percentile(0.5);
  state.counters[name + "_time_ratio_mean"] = a.Mean() / bound.Mean();
}

void BM_IssueAndOpenRelay(benchmark::State& state) {
  Bench b;
  qsbench::Samples issue, opened, raw, cpu;
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto& p = b.projections[std::size_t(n % kProjections)];
    activeIssuanceLease lease;
    auto doIssue = [&] { return b.Issue(p, lease); };
    auto doOpen = [&] { return !b.store->terminalizeOpenedRelay(lease, p); };
    auto doRaw = [&] { return b.RawCommit(); };
    const bool ok =
        (n++ % 2 == 0) ? qsbench::Timed(doIssue, issue, cpu) && qsbench::Timed(doRaw, raw, cpu) &&
                             qsbench::Timed(doOpen, opened, cpu) && qsbench::Timed(doRaw, raw, cpu)
                       : qsbench::Timed(doRaw, raw, cpu) && qsbench::Timed(doIssue, issue, cpu) &&
                             qsbench::Timed(doRaw, raw, cpu) && qsbench::Timed(doOpen, opened, cpu);
    if (!ok) return state.SkipWithError("operation failed");
  }
  state.counters["raw_commit_p50_us"] = raw.Percentile(0.5);
  state.counters["raw_commit_mean_us"] = raw.Mean();
  Ratios(state, "issue", issue, raw);
  Ratios(state, "opened_relay", opened, raw);
  state.counters["limit_time_ratio"] = 1.3;
}
BENCHMARK(BM_IssueAndOpenRelay)->Unit(benchmark::kMicrosecond);

void BM_Load(benchmark::State& state) {
  Bench b;
  activeIssuanceLease lease;
  if (!b.Issue(b.projections[0], lease)) return state.SkipWithError("issuance failed");
  const auto& id = issuanceRecordID();
  const cspvault::RecordClass cls{cspvault::Purpose(kIssuancePurpose), kIssuanceSchemaVersion};
  qsbench::RunPair(
      state, "load",
      [&] {
        std::lock_guard g(*b.lock);
        return bool(b.store->load());
      },
      "bare_selected_read",
      [&] {
        return bool(b.vault.GetManySelected(
            std::span(&id, 1), std::span(&cls, 1),
            [](const cspvault::RecordID&, const cspvault::LoadedRecord&) -> base::Result<bool> {
              return true;
            }));
      });
}
BENCHMARK(BM_Load)->Unit(benchmark::kMicrosecond);

}  // namespace
