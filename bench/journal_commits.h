// The vault commits one journalled operation costs, made bare: a reservation
// (index, record, quota) and four record swaps, the last to the committed
// record. The floor a journalled call is measured against.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "companion/cspvault/store.h"

namespace qs_bench {

inline void RunBareJournalCommits(benchmark::State& state, cspvault::Store& store) {
  const std::string journal(400, 'j'), committed(920, 'c'), index(110, 'i'), quota(70, 'q');
  auto put = [](std::uint8_t b, std::string_view plain) {
    cspvault::RecordID id{};
    id.fill(b);
    return cspvault::Put{id, cspvault::Purpose("operation_journal"), 6,
                         base::SecretBytes(base::AsBytes(plain))};
  };
  std::uint8_t round = 0;
  for (auto _ : state) {
    // Fresh identifiers every round, as a reservation has.
    const std::uint8_t base = static_cast<std::uint8_t>(1 + 3 * (round++ % 80));
    cspvault::Transaction first;
    first.Puts.push_back(put(base, index));
    first.Puts.push_back(put(base + 1, journal));
    first.Puts.push_back(put(base + 2, quota));
    if (store.Commit(first)) state.SkipWithError("commit");
    for (int i = 0; i < 4; ++i) {
      cspvault::Transaction swap;
      swap.Puts.push_back(put(base + 1, i == 3 ? std::string_view(committed) : journal));
      if (store.Commit(swap)) state.SkipWithError("commit");
    }
  }
  state.counters["commits"] = 5;
}

}  // namespace qs_bench
