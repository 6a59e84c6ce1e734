// Cost of opening a vault: DeriveKeys (one Argon2id run, 64 MiB, 3 passes, 4
// lanes, then HKDF) against the bare libargon2 call with the same parameters,
// which bounds it, measured in the same run. Each row reports the peak resident
// memory the derivation added (peak_rss_MiB, from VmHWM after resetting it),
// which should stay near the 64 MiB that Argon2id needs. Record sealing and
// opening at the largest plaintext is shown beside it for scale.
//
//   bench_vault --benchmark_filter=Derive
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "companion/cspvault/format.h"
#include "companion/cspvault/keys.h"
#include "testkit/must.h"

namespace {

using namespace cspvault;

cspvault::Header BenchHeader() {
  Header h;
  h.Domain = std::string(kHeaderDomain);
  h.Version = 1;
  h.PackageID = base::Bytes(32, 0x42);
  h.KDF = std::string(kKDFName);
  h.TimeCost = kArgon2TimeCost;
  h.MemoryKiB = kArgon2MemoryKiB;
  h.Parallelism = kArgon2Parallelism;
  h.MasterSalt = base::Bytes(16, 0x5a);
  h.HeaderGeneration = 1;
  h.CreatedAtMS = 1700000000000;
  return h;
}

constexpr std::string_view kPassphrase = "correct horse battery staple";

// Peak resident set (VmHWM) in KiB; ResetPeak makes it start again from the
// current size.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
long CurrentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void ReportPeak(benchmark::State& state, long before) {
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakKiB() - before) / 1024.0;
}

void BM_DeriveKeys(benchmark::State& state) {
  Header header = BenchHeader();
  ResetPeak();
  long before = CurrentKiB();
  for (auto _ : state) {
    auto keys = DeriveKeys(base::AsBytes(kPassphrase), header);
    if (!keys) state.SkipWithError("DeriveKeys failed");
    benchmark::DoNotOptimize(keys->packageID().data());
  }
  ReportPeak(state, before);
}
BENCHMARK(BM_DeriveKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawArgon2id(benchmark::State& state) {
  base::Bytes salt(16, 0x5a), out(32);
  ResetPeak();
  long before = CurrentKiB();
  for (auto _ : state) {
    int rc =
        argon2id_hash_raw(kArgon2TimeCost, kArgon2MemoryKiB, kArgon2Parallelism, kPassphrase.data(),
                          kPassphrase.size(), salt.data(), salt.size(), out.data(), out.size());
    if (rc != ARGON2_OK) state.SkipWithError("argon2id_hash_raw failed");
    benchmark::DoNotOptimize(out.data());
  }
  ReportPeak(state, before);
}
BENCHMARK(BM_RawArgon2id)->Unit(benchmark::kMillisecond)->UseRealTime();

RecordAAD BenchAAD() {
  RecordAAD a;
  a.Domain = std::string(kRecordDomain);
  a.Version = 1;
  a.PackageID = base::Bytes(32, 0x42);
  a.RecordID = base::Bytes(32, 0x07);
  a.Purpose = "settings";
  a.SchemaVersion = 1;
  a.RecordGeneration = 1;
  a.PreviousDigest = base::Bytes(32, 0);
  a.CreatedAtMS = 1;
  return a;
}

const Keys& SharedKeys() {
  static const Keys keys = TESTKIT_MUST(DeriveKeys(base::AsBytes(kPassphrase), BenchHeader()));
  return keys;
}

void BM_EncryptRecord(benchmark::State& state) {
  const Keys& keys = SharedKeys();
  base::Bytes plain(static_cast<std::size_t>(state.range(0)), 0x44);
  RecordAAD aad = BenchAAD();
  for (auto _ : state) {
    auto sealed = keys.EncryptRecord(aad, plain);
    if (!sealed) return state.SkipWithError(sealed.error().Message().c_str());
    benchmark::DoNotOptimize(sealed->Encoded.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncryptRecord)->Arg(1024)->Arg(kMaxPlaintextSize);

void BM_DecryptRecord(benchmark::State& state) {
  const Keys& keys = SharedKeys();
  base::Bytes plain(static_cast<std::size_t>(state.range(0)), 0x44);
  auto sealed = TESTKIT_MUST(keys.EncryptRecord(BenchAAD(), plain));
  for (auto _ : state) {
    auto opened = keys.DecryptRecord(sealed.Encoded);
    if (!opened) return state.SkipWithError(opened.error().Message().c_str());
    benchmark::DoNotOptimize(opened->Plaintext.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecryptRecord)->Arg(1024)->Arg(kMaxPlaintextSize);

}  // namespace
