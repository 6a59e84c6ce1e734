// Cost of the vault store on this machine's disk:
//
//   BM_Open/N            Open and Close of a vault with N records of 64 KiB
//                        (one Argon2id derivation, then every record read,
//                        decrypted and checked).
//   BM_Commit/N          one put of 64 KiB into a vault with N live records:
//                        p50_us and p99_us over the iterations.
//   BM_BareFlushes/N     what that commit's publications cost without the
//                        store: for each of its three files (record, manifest,
//                        head, at the sizes the commit writes) a staging write,
//                        fsync, rename and directory fsync. The commit cannot
//                        beat it.
//   BM_ReadDuringCommit/C
//                        Get of a 64 KiB record; C=1 with commits running on
//                        another thread the whole time, C=0 without. Reads
//                        run while a commit flushes, so the two stay close.
//
//   bench_vault_store --benchmark_filter=Commit
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "companion/cspvault/store.h"
#include "companion/internal/platform/scratch_dir.h"

namespace {

using namespace cspvault;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPassphrase = "correct horse battery staple";
const std::vector<std::string> kNoWords;

RecordID BenchID(int i) {
  RecordID id{};
  id.fill(0x5a);
  id[0] = static_cast<std::uint8_t>(i);
  id[1] = static_cast<std::uint8_t>(i >> 8);
  return id;
}

Put BenchPut(int i, char fill) {
  std::string text(kMaxPlaintextSize, fill);
  return Put{BenchID(i), Purpose("settings"), 1, base::SecretBytes(base::AsBytes(text))};
}

Transaction OneTx(std::vector<Put> puts) {
  Transaction tx;
  tx.Puts = std::move(puts);
  return tx;
}

// A vault with `records` live records of 64 KiB, open.
struct BenchVault {
  platform::ScratchDir scratch;
  std::string root = scratch / "vault";
  Store store;

  explicit BenchVault(int records) {
    auto created = Store::Create(root, kPassphrase, base::WallTime(), kNoWords);
    if (!created) throw std::runtime_error(created.error().Message());
    store = *created;
    for (int done = 0; done < records;) {
      std::vector<Put> puts;
      for (int i = 0; i < 64 && done < records; ++i, ++done) puts.push_back(BenchPut(done, 'r'));
      if (base::Error err = store.Commit(OneTx(std::move(puts))))
        throw std::runtime_error(err.Message());
    }
  }
  ~BenchVault() { (void)store.Close(); }
};

void ReportPercentiles(benchmark::State& state, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["max_us"] = us.back();
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_Open(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  BenchVault vault(records);
  (void)vault.store.Close();
  for (auto _ : state) {
    auto opened = Store::Open(vault.root, kPassphrase, kNoWords);
    if (!opened) {
      state.SkipWithError(opened.error().Message().c_str());
      return;
    }
    (void)opened->Close();
  }
  state.counters["records"] = records;
}
BENCHMARK(BM_Open)->Arg(0)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Commit(benchmark::State& state) {
  const int live = static_cast<int>(state.range(0));
  BenchVault vault(live);
  std::vector<double> us;
  int round = 0;
  for (auto _ : state) {
    // One put: a new record into the empty vault, else a replacement.
    Transaction tx = OneTx({});
    tx.Puts.push_back(BenchPut(live == 0 ? 0 : round % live, static_cast<char>('a' + round % 26)));
    ++round;
    const auto start = Clock::now();
    base::Error err = vault.store.Commit(tx);
    us.push_back(Micros(Clock::now() - start));
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  ReportPercentiles(state, std::move(us));
}
BENCHMARK(BM_Commit)->Arg(0)->Arg(256)->Unit(benchmark::kMicrosecond)->Iterations(200);

// One publication as the root performs it, without the store.
void Publish(int dir, const std::string& name, const std::vector<char>& bytes) {
  int fd = ::openat(dir, ".qs-stage-bench", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fsync(fd) != 0 || ::close(fd) != 0 ||
      ::renameat(dir, ".qs-stage-bench", dir, name.c_str()) != 0 || ::fsync(dir) != 0)
    throw std::runtime_error("bare publication failed");
}

void BM_BareFlushes(benchmark::State& state) {
  const int live = static_cast<int>(state.range(0));
  // The sizes one commit writes at this many live records.
  std::uintmax_t recordSize = 0, manifestSize = 0, headSize = 0;
  {
    BenchVault vault(std::max(live, 1));
    vault.store.Close();
    auto opened = Store::Open(vault.root, kPassphrase, kNoWords);  // cleans up superseded files
    if (!opened) throw std::runtime_error(opened.error().Message());
    opened->Close();
    for (const auto& e : std::filesystem::directory_iterator(vault.root + "/records"))
      recordSize = std::max(recordSize, e.file_size());
    for (const auto& e : std::filesystem::directory_iterator(vault.root + "/manifests"))
      manifestSize = e.file_size();
    headSize = std::filesystem::file_size(vault.root + "/heads/vault-head.cbor");
  }
  platform::ScratchDir scratch;
  int dir = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::vector<char> record(recordSize, 'r'), manifest(manifestSize, 'm'), head(headSize, 'h');
  std::vector<double> us;
  int round = 0;
  for (auto _ : state) {
    const std::string n = std::to_string(round++);
    const auto start = Clock::now();
    Publish(dir, "record-" + n, record);
    Publish(dir, "manifest-" + n, manifest);
    Publish(dir, "head", head);
    us.push_back(Micros(Clock::now() - start));
  }
  ::close(dir);
  state.counters["bytes"] = static_cast<double>(recordSize + manifestSize + headSize);
  ReportPercentiles(state, std::move(us));
}
BENCHMARK(BM_BareFlushes)->Arg(0)->Arg(256)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_ReadDuringCommit(benchmark::State& state) {
  const bool commits = state.range(0) != 0;
  BenchVault vault(64);
  std::atomic<bool> stop{false};
  std::atomic<int> committed{0};
  std::thread writer;
  if (commits) {
    writer = std::thread([&] {
      for (int round = 0; !stop; ++round) {
        Transaction tx = OneTx({});
        tx.Puts.push_back(BenchPut(1 + round % 63, static_cast<char>('a' + round % 26)));
        if (vault.store.Commit(tx)) break;
        ++committed;
      }
    });
  }
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    auto [rec, found] = vault.store.Get(BenchID(0));
    us.push_back(Micros(Clock::now() - start));
    benchmark::DoNotOptimize(rec.Plaintext.data());
    if (!found) {
      state.SkipWithError("record missing");
      break;
    }
  }
  stop = true;
  if (writer.joinable()) writer.join();
  state.counters["commits"] = committed.load();
  ReportPercentiles(state, std::move(us));
}
BENCHMARK(BM_ReadDuringCommit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
