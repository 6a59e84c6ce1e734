// Cost of the supervisor's operation journal over the real vault:
//
//   BM_JournalLifecycle      Reserve and the four transitions of one
//                            operation (QUEUED, RUNNING, COMMITTING,
//                            COMMITTED with a 512-byte receipt) through the
//                            journal: its checks, copies and the vault calls.
//   BM_BareLifecycleCommits  the five vault commits those make (three puts,
//                            then four single puts of the same sizes) straight
//                            to the vault: the bound the journal cannot beat.
//   BM_NewWithFullJournal    CompanionSupervisor::New over a vault whose
//                            journal holds as many operations as the vault
//                            takes: the give-back walk, the load and recovery.
//
//   bench_operation_journal --benchmark_filter=Lifecycle
#include <benchmark/benchmark.h>

#include <string>

#include "bench/journal_commits.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/attachsupervisor/operation_journal.h"
#include "companion/attachsupervisor/operation_journal_testing.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspvault/store.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/must.h"

namespace {

using namespace attachsupervisor;

constexpr std::string_view kPassphrase = "correct horse battery staple";
const std::string kReceipt(512, 'r');

struct Vault {
  platform::ScratchDir scratch;
  cspvault::Store store;
  std::unique_ptr<cspsupervisor::VaultPersistence> persistence;
  Vault() {
    store = TESTKIT_MUST(cspvault::Store::Create(
        scratch / "vault", kPassphrase, base::WallTime::FromUnixMillis(1700000000000), {}));
    persistence = TESTKIT_MUST(cspsupervisor::NewVaultPersistence(store));
  }
  ~Vault() { (void)store.Close(); }
};

// Runs one operation from its reservation to "COMMITTED"; false on failure.
bool Lifecycle(OperationJournal& j, const OperationRequest& q, base::WallTime now) {
  auto r = j.Reserve(q, now);
  if (!r) return false;
  const AttachmentID owner(r->Record.AttachmentID);
  const OperationID op(r->Record.OperationID);
  for (std::string_view s : {"QUEUED", "RUNNING", "COMMITTING"})
    if (!j.Transition(owner, op, s, {}, "")) return false;
  return static_cast<bool>(j.Transition(owner, op, "COMMITTED", base::AsBytes(kReceipt), ""));
}

void BM_JournalLifecycle(benchmark::State& state) {
  Vault v;
  auto journal = TESTKIT_MUST(NewOperationJournal(v.persistence.get()));
  std::int64_t nowMS = 1750000000000;
  std::uint8_t owner = 1;
  std::uint16_t n = 0;
  for (auto _ : state) {
    const base::WallTime now = base::WallTime::FromUnixMillis(nowMS);
    if (!Lifecycle(*journal, testing_util::Request(owner, ++n, nowMS + 60000), now))
      state.SkipWithError("lifecycle");
    if (n == 40) {  // give the operations back before the vault fills
      state.PauseTiming();
      nowMS += 25LL * 3600 * 1000;
      if (journal->Retain(base::WallTime::FromUnixMillis(nowMS))) state.SkipWithError("retain");
      owner = static_cast<std::uint8_t>(owner % 250 + 1);
      n = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_JournalLifecycle)->Unit(benchmark::kMillisecond);

void BM_BareLifecycleCommits(benchmark::State& state) {
  Vault v;
  qs_bench::RunBareJournalCommits(state, v.store);
}
BENCHMARK(BM_BareLifecycleCommits)->Unit(benchmark::kMillisecond);

void BM_NewWithFullJournal(benchmark::State& state) {
  Vault v;
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  // Deadlines a day ahead of the real clock: nothing is settled long enough
  // to be given back, so every New loads the whole journal.
  const std::int64_t nowMS = *base::SystemWallClock().Now().UnixMillis();
  auto journal = TESTKIT_MUST(NewOperationJournal(v.persistence.get()));
  std::size_t operations = 0;
  for (std::uint16_t n = 1;; ++n) {
    const auto owner = static_cast<std::uint8_t>(1 + n / 64);
    if (!Lifecycle(*journal, testing_util::Request(owner, n, nowMS + 86400000),
                   base::WallTime::FromUnixMillis(nowMS)))
      break;
    ++operations;
  }
  for (auto _ : state) {
    auto s = CompanionSupervisor::New(&gate, StartupOrigin("local_cli"), true, v.persistence.get(),
                                      v.persistence.get(), 1, nullptr, nullptr, {});
    if (!s) state.SkipWithError("new");
    benchmark::DoNotOptimize(s);
  }
  state.counters["operations"] = static_cast<double>(operations);
}
BENCHMARK(BM_NewWithFullJournal)->Unit(benchmark::kMillisecond);

}  // namespace
