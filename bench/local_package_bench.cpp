// Opening and closing the portable package (OpenLocalPackage + Close) of a
// package holding 0, 8 and 24 attachments enrolled through the supervisor's
// real enrollment records, timed turn about with the operation that bounds
// it: a raw open and close of the same vault. The package adds the settings,
// the start-up recoveries, the run directory, the runtime and the stores on
// top of the vault's own work (its Argon2id key derivation above all); the
// target is at most 1.5 times the raw vault. Peak RSS is reported.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/interleaved_pair.h"
#include "companion/cspcompanionruntime/local_package.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/must.h"
#include "testkit/vault_enrollment.h"

namespace {

constexpr std::string_view kPassphrase = "correct horse battery staple";

cspcompanionruntime::LocalPackageConfig Config(const cspfeature::Gate& gate, const std::string& root,
                                               bool create) {
  cspcompanionruntime::LocalPackageConfig config;
  config.Gate = &gate;
  config.Root = root;
  config.Passphrase = std::string(kPassphrase);
  config.CreateVault = create;
  return config;
}

// A package whose vault holds `attachments` enrolled attachments.
struct Package {
  platform::ScratchDir scratch;
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  bool ok = false;

  explicit Package(int attachments) {
    auto created = cspcompanionruntime::OpenLocalPackage(Config(gate, scratch.path(), true));
    if (!created || (*created)->Close()) return;
    auto store = cspvault::Store::Open(VaultPath(), kPassphrase, {});
    if (!store) return;
    {
      auto persistence = cspsupervisor::NewVaultPersistence(*store);
      if (!persistence) return;
      for (int i = 0; i < attachments; ++i) {
        testkit::VaultEnrollment e;
        e.attachment.fill(static_cast<std::uint8_t>(0x10 + i));
        if (base::Error err = e.Enroll(**persistence)) {
          std::fprintf(stderr, "enrollment %d: %s\n", i, err.Message().c_str());
          return;
        }
      }
    }
    ok = !store->Close();
  }
  std::string VaultPath() const { return scratch.path() + "/data/vault"; }
};

void BM_LocalPackageOpenClose(benchmark::State& state) {
  Package pkg(static_cast<int>(state.range(0)));
  if (!pkg.ok) return state.SkipWithError("package setup failed");
  qsbench::RunPair(
      state, "package",
      [&] {
        auto opened = cspcompanionruntime::OpenLocalPackage(Config(pkg.gate, pkg.scratch.path(), false));
        return opened && !(*opened)->Close();
      },
      "vault",
      [&] {
        auto store = cspvault::Store::Open(pkg.VaultPath(), kPassphrase, {});
        return store && !store->Close();
      });
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
  state.counters["limit_time_ratio"] = 1.5;
}
BENCHMARK(BM_LocalPackageOpenClose)->Arg(0)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
