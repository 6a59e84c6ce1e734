// Cost of reading a full endpoint catalog stream on this machine's disk:
//
//   BM_PollFullStream  Poll of 256 events from the middle of a stream whose
//                      ring is full (16 chunks of 384 events): one coherent
//                      read of the 17 records and a check of the whole graph
//                      (every event's digest and every catalog digest),
//                      timed turn about with the bound,
//                      a bare GetMany of the same 17 records: what the vault
//                      itself needs to hand them over.
//
// durable_writes_per_poll counts the vault generations a poll added (a poll
// writes nothing, so it stays 0).
//
//   bench_endpoint_catalog --benchmark_filter=Poll
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/interleaved_pair.h"
#include "companion/cspendpointcatalog/vault.h"
#include "companion/cspendpointcatalog/vault_records.h"
#include "companion/cspendpointcatalog/vault_seed_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/must.h"

namespace {

using namespace cspendpointcatalog;

constexpr std::int64_t kT0 = 1700000000000;

void BM_PollFullStream(benchmark::State& state) {
  platform::ScratchDir scratch;
  auto store = TESTKIT_MUST(cspvault::Store::Create(
      scratch / "vault", "correct horse battery staple", base::WallTime::FromUnixMillis(kT0), {}));
  AttachmentID a;
  a.fill(0xA1);
  BootGeneration b;
  b.fill(0xB1);
  auto stream = TESTKIT_MUST(NewVaultStream(store, a, b, base::WallTime::FromUnixMillis(kT0)));
  if (base::Error err = testing_util::SeedEvents(
          store, a, b, kChunkSlots * kEventsPerChunk,
          [](std::uint64_t n) { return static_cast<std::uint64_t>(kT0) + n; })) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  std::vector<cspvault::RecordID> ids = {catalogRecordID(a, b)};
  for (std::uint64_t s = 0; s < kChunkSlots; ++s) ids.push_back(chunkRecordID(a, b, s));

  const auto before = store.Manifest().TransactionGeneration;
  std::int64_t polls = 0;
  qsbench::RunPair(
      state, "poll",
      [&] {
        ++polls;
        auto p = stream->Poll(3000, kMaxPollLimit, base::WallTime::FromUnixMillis(kT0 + 9000));
        return p && p->Events.size() == static_cast<std::size_t>(kMaxPollLimit);
      },
      "bare_get_many",
      [&] {
        auto r = store.GetMany(ids);
        return r && r->size() == ids.size();
      });
  state.counters["durable_writes_per_poll"] =
      polls ? double(store.Manifest().TransactionGeneration - before) / double(polls) : 0;
  stream.reset();
  (void)store.Close();
}
BENCHMARK(BM_PollFullStream)->Unit(benchmark::kMicrosecond)->Iterations(40);

}  // namespace
