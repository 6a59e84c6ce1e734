// readBoundLocalAccess of a bound channel while the table holds 1024 live
// records, beside its floor in the same iterations: one clock read per record
// (the prune), one handle resolution through the supervisor's resolver and
// one lookup in a map of 1024 keys. Every local access question of a channel
// runs this path. The bound is ratio_p50 <= 2.
#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/testing/manual_clock.h"
#include "bench/paired_timing.h"
#include "companion/attachsupervisor/login_adoption_testing.h"
#include "companion/cspsessionhosts/local_access_table.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspvault/store.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/fake_session_host_runtime.h"
#include "testkit/must.h"

namespace {

using namespace std::chrono_literals;
using attachsupervisor::testing_util::Filled;
using cspsessionhosts::localAccessTable;

constexpr std::string_view kPassphrase = "correct horse battery staple";

struct Bench {
  platform::ScratchDir scratch;
  cspvault::Store vault;
  std::unique_ptr<cspsupervisor::VaultPersistence> persistence;
  base::ManualWallClock wall{attachsupervisor::testing_util::LoginNow()};
  std::shared_ptr<testkit::FakeSessionHostRuntime> runtime;
  attachsupervisor::AdoptedLogin adopted;
  std::vector<std::function<base::WallTime()>> clocks;  // the floor's reads
  std::map<std::string, int> keys;                      // the floor's map

  Bench() {
    const base::WallTime now = wall.Now();
    vault = TESTKIT_MUST(cspvault::Store::Create(scratch / "vault", kPassphrase, now, {}));
    persistence = TESTKIT_MUST(cspsupervisor::NewVaultPersistence(vault));
    runtime = TESTKIT_MUST(testkit::FakeSessionHostRuntime::New(
        {.MaximumAttachments = 1}, persistence.get(), base::SystemContinuousClock(), wall));
    auto sup = runtime->supervisor();
    adopted = TESTKIT_MUST(sup->AdoptCommittedLogin(
        attachsupervisor::testing_util::Handoff(
            attachsupervisor::testing_util::LoginResult(sup->BootGeneration())),
        now, nullptr));
    const auto& s = adopted.Binding.Snapshot;
    for (int i = 0; i < 1024; ++i) {
      csploginflow::OfferSummary summary;
      summary.AttachmentID = s.AttachmentID.bytes();
      summary.ChannelSlotID = i == 0 ? s.ChannelSlotID.bytes() : Filled<32>(0);
      if (i != 0) {
        summary.ChannelSlotID[0] = static_cast<std::uint8_t>(1 + i % 250);
        summary.ChannelSlotID[1] = static_cast<std::uint8_t>(1 + i / 250);
      }
      summary.Generation = s.ChannelGeneration;
      summary.ExpiresAt = *now.Add(600s);
      cspsessionhosts::CooperativeCandidateOverview candidate;
      candidate.AttachmentID = summary.AttachmentID;
      candidate.BootGeneration = s.BootGeneration.bytes();
      candidate.ConsentRecordHash = s.ConsentRecordHash;
      candidate.EffectiveGrantHash = s.EffectiveGrantHash;
      candidate.GrantVersion = s.GrantVersion;
      candidate.AuthorizationExpiry = s.AuthorizationExpiry;
      std::string label = "AAAAA-AAAAA";
      label[0] = static_cast<char>('A' + i % 26);
      label[1] = static_cast<char>('A' + (i / 26) % 26);
      label[2] = static_cast<char>('A' + (i / 676) % 26);
      if (base::Error err = runtime->localAccess().rememberLocalAccess(
              {{true, "interactive"}, label, false}, summary, candidate, now))
        std::abort();
      keys.emplace(std::string(reinterpret_cast<const char*>(summary.ChannelSlotID.data()), 32) +
                       std::string(136, 'k'),
                   i);
      base::ContinuousClock* clock = &base::SystemContinuousClock();
      const base::ContinuousTime anchor = clock->Now();
      clocks.push_back([clock, anchor, now] {
        auto t =
            now.Add(std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now() - anchor));
        return t ? *t : base::WallTime();
      });
    }
    (void)TESTKIT_MUST(runtime->localAccess().bindLocalAccess(true, "", adopted.Binding));
  }
  ~Bench() {
    if (adopted.Channel) adopted.Channel->Close();
    runtime->Close();
    runtime.reset();
    persistence.reset();
    (void)vault.Close();
  }
};

void BM_ReadBoundLocalAccess(benchmark::State& state) {
  Bench b;
  auto resolver = b.runtime->supervisor()->ApplicationBindingResolver();
  const std::string probe = b.keys.rbegin()->first;
  bench::RunLegs(state,
                 {{"read_bound",
                   [&] {
                     auto s = b.runtime->localAccess().readBoundLocalAccess(b.adopted.Binding);
                     benchmark::DoNotOptimize(s);
                     return s.has_value();
                   }},
                  {"floor", [&] {
                     std::int64_t sum = 0;
                     for (auto& c : b.clocks) sum += c().IsZero() ? 0 : 1;
                     auto snapshot = resolver->ResolveApplicationBinding(
                         base::Context::Background(), b.adopted.Binding.Handle, b.wall.Now());
                     auto it = b.keys.find(probe);
                     benchmark::DoNotOptimize(sum);
                     benchmark::DoNotOptimize(it);
                     return snapshot.has_value() && sum == 1024;
                   }}});
}
BENCHMARK(BM_ReadBoundLocalAccess)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
