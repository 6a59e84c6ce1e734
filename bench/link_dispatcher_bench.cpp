// Cost of one generic mutating call through the link dispatcher: the call
// binding, the journal request, admission, the reservation, QUEUED and
// RUNNING, the (fake) service, the encoding and the recording (COMMITTING,
// COMMITTED with the result as receipt).
//
//   BM_DispatcherGenericCall/memory   the journal over the in-memory persistence:
//                                     the dispatcher's and the journal's own work
//   BM_DispatcherGenericCall/vault    the journal over the real vault
//   BM_BareVaultCommits               the five vault commits one such call makes
//                                     (one reservation of three puts, four single
//                                     puts) straight to the vault: the bound the
//                                     vault-backed call cannot beat
//
// Each reports "commits" per call, counted at the persistence.
//
//   bench_link_dispatcher
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "bench/journal_commits.h"
#include "companion/attachsupervisor/operation_journal.h"
#include "companion/attachsupervisor/operation_journal_testing.h"
#include "companion/cspapplication/digest.h"
#include "companion/cspapplicationlink/dispatcher.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspvault/store.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/fake_agent_call_service.h"
#include "testkit/must.h"

namespace {

constexpr std::string_view kPassphrase = "correct horse battery staple";
// Calls per attachment before the next one (its lifetime quota is 128 keys).
constexpr int kCallsPerOwner = 100;

// Counts the writes a persistence makes: each is one vault commit.
class CountingPersistence final : public cspsupervisor::JournalPersistence,
                                  public cspsupervisor::operationJournalRetention {
 public:
  explicit CountingPersistence(cspsupervisor::JournalPersistence& inner) : inner_(inner) {}
  base::Error CompareAndSwap(std::uint64_t previous,
                             const cspsupervisor::OperationRecord& record) override {
    base::Error err = inner_.CompareAndSwap(previous, record);
    if (!err) ++commits;
    return err;
  }
  base::Result<cspsupervisor::OperationReservation> ReserveOperation(
      const cspsupervisor::OperationRecord& record, std::int64_t limit, bool mayCreate) override {
    auto got = inner_.ReserveOperation(record, limit, mayCreate);
    if (got && !got->Found) ++commits;
    return got;
  }
  base::Result<std::vector<cspsupervisor::OperationID>> DeleteSettledOperations(
      std::int64_t before, base::WallTime now) override {
    auto* retention = dynamic_cast<cspsupervisor::operationJournalRetention*>(&inner_);
    if (retention == nullptr) return std::vector<cspsupervisor::OperationID>{};
    return retention->DeleteSettledOperations(before, now);
  }
  std::int64_t commits = 0;

 private:
  cspsupervisor::JournalPersistence& inner_;
};

// Admits every call; its leases do nothing.
class OpenAdmission final : public attachsupervisor::OperationAdmissionController {
  class lease final : public attachsupervisor::OperationAdmissionLease {
   public:
    explicit lease(attachsupervisor::OperationAdmissionBinding b) : b_(b) {}
    attachsupervisor::OperationAdmissionBinding Binding() const override { return b_; }
    void Release() override {}

   private:
    attachsupervisor::OperationAdmissionBinding b_;
  };

 public:
  base::Result<std::shared_ptr<attachsupervisor::OperationAdmissionLease>>
  AcquireOperationAdmission(const attachsupervisor::OperationAdmissionBinding& binding) override {
    return std::shared_ptr<attachsupervisor::OperationAdmissionLease>(
        std::make_shared<lease>(binding));
  }
};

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

// Calls of one attachment `owner`, deadlines a minute after `nowMS`.
std::vector<cspapplication::InternalCall> Batch(std::uint32_t owner, std::int64_t nowMS) {
  std::vector<cspapplication::InternalCall> calls;
  for (int i = 0; i < kCallsPerOwner; ++i) {
    cspapplication::InternalCall c;
    c.Request.RequestID = "req-" + std::to_string(i);
    c.Request.Operation = "session_pause";
    c.Request.IdempotencyKey = "bench-key-" + std::to_string(owner) + "-" + std::to_string(i);
    c.CanonicalArguments = "{}";
    c.AttachmentID.fill(0xA0);
    c.AttachmentID[0] = static_cast<std::uint8_t>(owner >> 16);
    c.AttachmentID[1] = static_cast<std::uint8_t>(owner >> 8);
    c.AttachmentID[2] = static_cast<std::uint8_t>(owner);
    c.GrantVersion = 3;
    c.ConsentRecordHash.fill(0xC5);
    c.EffectiveGrantHash.fill(0xE6);
    c.BootGeneration.fill(0xB0);
    c.ChannelSlotID.fill(0x51);
    c.ChannelGeneration = 7;
    c.Deadline = {cspapplication::kDeadlineExecuteBy, static_cast<std::uint64_t>(nowMS + 60000)};
    c.ExplicitDeadline = true;
    c.Mutating = true;
    c.CanonicalRequestDigest = TESTKIT_MUST(cspapplication::CanonicalRequestDigest(
        c.Request.Operation, c.CanonicalArguments, c.AttachmentID, c.GrantVersion, c.Deadline));
    calls.push_back(std::move(c));
  }
  return calls;
}

void RunGenericCalls(benchmark::State& state, cspsupervisor::JournalPersistence& inner) {
  CountingPersistence counting(inner);
  auto journal = TESTKIT_MUST(attachsupervisor::NewOperationJournal(&counting));
  OpenAdmission admission;
  auto service = std::make_shared<testkit::FakeAgentCallService>();
  auto nowMS = std::make_shared<std::atomic<std::int64_t>>(1750000000000);
  auto dispatcher =
      TESTKIT_MUST(cspapplicationlink::Dispatcher::New(service, journal.get(), &admission, [nowMS] {
        return base::WallTime::FromUnixMillis(*nowMS);
      }));
  const base::Context ctx;
  std::uint32_t owner = 1;
  auto calls = Batch(owner, *nowMS);
  std::size_t next = 0;
  std::int64_t done = 0;
  for (auto _ : state) {
    if (next == calls.size()) {
      // The next attachment; settled operations are given back first so the
      // vault never fills.
      state.PauseTiming();
      *nowMS += 25LL * 3600 * 1000;
      if (journal->Retain(base::WallTime::FromUnixMillis(*nowMS))) state.SkipWithError("retain");
      calls = Batch(++owner, *nowMS);
      next = 0;
      state.ResumeTiming();
    }
    auto answer = dispatcher->Call(ctx, calls[next++]);
    if (!answer) state.SkipWithError(answer.error().Message().c_str());
    benchmark::DoNotOptimize(answer);
    ++done;
  }
  state.counters["commits"] =
      benchmark::Counter(static_cast<double>(counting.commits) / static_cast<double>(done));
}

void BM_DispatcherGenericCall_Memory(benchmark::State& state) {
  attachsupervisor::MemoryJournalPersistence memory;
  RunGenericCalls(state, memory);
}
BENCHMARK(BM_DispatcherGenericCall_Memory)->Name("BM_DispatcherGenericCall/memory");

void BM_DispatcherGenericCall_Vault(benchmark::State& state) {
  Vault v;
  RunGenericCalls(state, *v.persistence);
}
BENCHMARK(BM_DispatcherGenericCall_Vault)
    ->Name("BM_DispatcherGenericCall/vault")
    ->Unit(benchmark::kMillisecond);

void BM_BareVaultCommits(benchmark::State& state) {
  Vault v;
  qs_bench::RunBareJournalCommits(state, v.store);
}
BENCHMARK(BM_BareVaultCommits)->Unit(benchmark::kMillisecond);

}  // namespace
