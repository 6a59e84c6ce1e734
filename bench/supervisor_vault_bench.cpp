// Cost of the operation journal's vault records on this machine's disk:
//
//   BM_OperationLifecycle   ReserveOperation and the swaps of one operation
//                           RESERVED → QUEUED → RUNNING → COMMITTING →
//                           COMMITTED: five vault commits with their reads and
//                           checks.
//   BM_BareLifecycleCommits the same five commits (three puts, then four single
//                           puts of the same sizes) straight to the vault: the
//                           bound the journal cannot beat.
//   BM_LoadFullJournal      LoadOperationRecords over a journal that fills the
//                           vault up to its kept free slots.
//
//   bench_supervisor_vault --benchmark_filter=Lifecycle
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspsupervisor/vault_persistence_peer_testing.h"
#include "companion/cspvault/store.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/must.h"

namespace {

using namespace cspsupervisor;

constexpr std::string_view kPassphrase = "correct horse battery staple";

struct Vault {
  platform::ScratchDir scratch;
  cspvault::Store store;
  std::unique_ptr<VaultPersistence> persistence;
  Vault() {
    store = TESTKIT_MUST(cspvault::Store::Create(
        scratch / "vault", kPassphrase, base::WallTime::FromUnixMillis(1700000000000), {}));
    persistence = TESTKIT_MUST(NewVaultPersistence(store));
  }
  ~Vault() { (void)store.Close(); }
};

OperationRecord Record(std::uint32_t owner, std::uint32_t n) {
  OperationRecord r;
  r.OperationID.fill(0x40);
  r.AttachmentID.fill(0x41);
  r.IdempotencyKey.fill(0x42);
  for (int i = 0; i < 4; ++i) {
    r.OperationID[i] = static_cast<std::uint8_t>(owner >> (8 * i));
    r.OperationID[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    r.AttachmentID[i] = static_cast<std::uint8_t>(owner >> (8 * i));
    r.IdempotencyKey[i] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  r.CanonicalRequestDigest.fill(0x43);
  r.GrantVersion = 1;
  r.ConsentRecordHash.fill(0x44);
  r.EffectiveGrantHash.fill(0x45);
  r.DeadlineKind = "execute_by";
  r.DeadlineUnixMS = 1750000060000;
  r.Mutating = true;
  r.State = "RESERVED";
  r.Version = 1;
  r.EndpointDependency = "common";
  r.RegistryVersion = 1;
  r.RegistryDigest.fill(0x46);
  return r;
}

OperationRecord Step(OperationRecord r, std::string_view state, std::string_view receipt = "") {
  r.State = std::string(state);
  r.Receipt = cspwire::NullWhenEmpty<base::Bytes>(base::ToBytes(receipt));
  ++r.Version;
  return r;
}

const std::string kReceipt(512, 'r');

void BM_OperationLifecycle(benchmark::State& state) {
  Vault v;
  std::uint32_t owner = 1, n = 0;
  const base::WallTime now = base::WallTime::FromUnixMillis(1750000100000);
  for (auto _ : state) {
    OperationRecord r = Record(owner, n++);
    if (!v.persistence->ReserveOperation(r, 4096, true)) state.SkipWithError("reserve");
    for (std::string_view s : {"QUEUED", "RUNNING", "COMMITTING"}) {
      OperationRecord next = Step(r, s);
      if (v.persistence->CompareAndSwap(r.Version, next)) state.SkipWithError("swap");
      r = next;
    }
    if (v.persistence->CompareAndSwap(r.Version, Step(r, "COMMITTED", kReceipt)))
      state.SkipWithError("commit");
    if (n == 40) {  // give the records back before the vault fills
      state.PauseTiming();
      if (!VaultPersistenceTestPeer::DeleteAttachmentOperations(*v.persistence,
                                                                Record(owner, 0).AttachmentID, now))
        state.SkipWithError("retention");
      ++owner;
      n = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_OperationLifecycle)->Unit(benchmark::kMillisecond);

void BM_BareLifecycleCommits(benchmark::State& state) {
  Vault v;
  OperationRecord r = Record(1, 1);
  const auto journal = TESTKIT_MUST(cspwire::Marshal(r));
  const auto committed = TESTKIT_MUST(cspwire::Marshal(Step(r, "COMMITTED", kReceipt)));
  const std::string index(110, 'i'), quota(70, 'q');
  auto id = [](std::uint8_t b) {
    cspvault::RecordID out{};
    out.fill(b);
    return out;
  };
  auto put = [&](std::uint8_t b, base::ByteView plain) {
    return cspvault::Put{id(b), cspvault::Purpose("operation_journal"), 6,
                         base::SecretBytes(plain)};
  };
  for (auto _ : state) {
    cspvault::Transaction first;
    first.Puts.push_back(put(1, base::AsBytes(index)));
    first.Puts.push_back(put(2, journal));
    first.Puts.push_back(put(3, base::AsBytes(quota)));
    if (v.store.Commit(first)) state.SkipWithError("commit");
    for (int i = 0; i < 4; ++i) {
      cspvault::Transaction swap;
      swap.Puts.push_back(put(2, i == 3 ? base::ByteView(committed) : base::ByteView(journal)));
      if (v.store.Commit(swap)) state.SkipWithError("commit");
    }
  }
}
BENCHMARK(BM_BareLifecycleCommits)->Unit(benchmark::kMillisecond);

void BM_LoadFullJournal(benchmark::State& state) {
  Vault v;
  std::uint32_t owners = 0;
  for (std::uint32_t n = 0;; ++n) {
    if (n % 16 == 0) ++owners;
    if (!v.persistence->ReserveOperation(Record(owners, n), 4096, true)) break;
  }
  std::size_t records = 0;
  for (auto _ : state) {
    auto loaded = v.persistence->LoadOperationRecords();
    if (!loaded) state.SkipWithError("load");
    records = loaded ? loaded->size() : 0;
    benchmark::DoNotOptimize(records);
  }
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_LoadFullJournal)->Unit(benchmark::kMicrosecond);

}  // namespace
