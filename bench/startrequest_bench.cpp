// Cost of the start request reads as stored requests pile up:
//
//   BM_StatusVault/N/cache       Status of one operation over a real vault
//                                holding N settled requests; the persistence
//                                keeps the records it validated (cache 1) or
//                                is new for every read (cache 0), so each read
//                                decodes and validates all N.
//   BM_ConstructVault/N/cache    NewAt over the same vault (load, settlement,
//                                retention).
//   BM_StatusFake/N/cache        Status over an in-memory persistence of N
//                                encoded records that decodes and validates
//                                every record on each load (cache 0) or keeps
//                                them decoded (cache 1).
//   BM_ConstructFake/N/cache     NewAt over that persistence.
//   BM_ValidateOneRecord         decoding and validating one stored record
//                                (its request digest recomputed): the floor
//                                each uncached record costs.
//
//   bench_startrequest --benchmark_filter=Status
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "companion/cspstartrequest/broker.h"
#include "companion/cspstartrequest/records_testing.h"
#include "companion/cspstartrequest/vault_persistence.h"
#include "companion/cspvault/store.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/must.h"

namespace {

using namespace cspstartrequest;
using namespace cspstartrequest::testing_util;

constexpr std::string_view kPassphrase = "correct horse battery staple";
const base::WallTime kNow = base::WallTime::FromUnixMillis(kIssuedMS + 1000);

// Settled request `n` of one owner (terminal records hold no quota slot).
Record Settled(std::uint32_t n) {
  Request req = SampleRequest(0x11, static_cast<std::uint16_t>(n));
  std::array<std::uint8_t, 16> id{};
  id.fill(0x40);
  id[12] = static_cast<std::uint8_t>(n >> 24);
  id[13] = static_cast<std::uint8_t>(n >> 16);
  id[14] = static_cast<std::uint8_t>(n >> 8);
  id[15] = static_cast<std::uint8_t>(n);
  if (n > 0xFFFF) {
    // More keys than 16 bits give: vary the key's first bytes too.
    auto key = KeyOf(static_cast<std::uint16_t>(n));
    key[0] = static_cast<std::uint8_t>(n >> 16);
    req = TESTKIT_MUST(NewRequest(SampleRequester(), key, 7, Filled<32>(0x44), SampleOptions(),
                                  base::WallTime::FromUnixMillis(kIssuedMS),
                                  base::WallTime::FromUnixMillis(kIssuedMS + 300000)));
  }
  return Moved(NewRecord(req, OperationID(id)), kDenied, kIssuedMS + 1, "USER_DENIED");
}

// Forwards to a persistence that can be replaced between reads.
class Switch : public Persistence {
 public:
  base::Error CompareAndSwap(std::uint64_t v, const Record& r, base::WallTime t) override {
    return target->CompareAndSwap(v, r, t);
  }
  base::Error Create(const Record& r, int l, base::WallTime t) override {
    return target->Create(r, l, t);
  }
  base::Result<std::vector<Record>> LoadAll() override { return target->LoadAll(); }
  std::shared_ptr<AdmissionOwners> admissionOwners() override { return target->admissionOwners(); }
  bool loadsValidated() const override { return true; }
  base::Result<std::vector<OperationID>> pruneSettled(base::WallTime now) override {
    return target->pruneSettled(now);
  }
  std::unique_ptr<VaultPersistence> target;
};

struct Vault {
  platform::ScratchDir scratch;
  cspvault::Store store;
  Switch persistence;
  explicit Vault(int n) {
    store = TESTKIT_MUST(cspvault::Store::Create(
        scratch / "vault", kPassphrase, base::WallTime::FromUnixMillis(1700000000000), {}));
    // One commit: the requests are the subject, not how they were made.
    cspvault::Transaction tx;
    for (int i = 0; i < n; ++i) {
      const Record r = Settled(static_cast<std::uint32_t>(i));
      tx.Puts.push_back({startRecordID(r.Request.Requester.AttachmentID, r.Request.IdempotencyKey),
                         cspvault::Purpose(kStartRecordPurpose), kStartRecordSchema,
                         base::SecretBytes(TESTKIT_MUST(cspwire::Marshal(r)))});
    }
    TESTKIT_MUST(store.Commit(tx));
    persistence.target = TESTKIT_MUST(NewVaultPersistence(store));
  }
  ~Vault() { (void)store.Close(); }
};

void BM_StatusVault(benchmark::State& state) {
  Vault v(static_cast<int>(state.range(0)));
  const bool cache = state.range(1) != 0;
  auto broker = TESTKIT_MUST(NewAt(&v.persistence, 2, kNow));
  const OperationID id = OperationID(*OperationID::FromBytes(Settled(0).OperationID));
  for (auto _ : state) {
    if (!cache) {
      state.PauseTiming();
      v.persistence.target = TESTKIT_MUST(NewVaultPersistence(v.store));
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(TESTKIT_MUST(broker->Status(Filled<32>(0x11), id)));
  }
}
BENCHMARK(BM_StatusVault)->ArgsProduct({{10, 100, 200}, {0, 1}})->Unit(benchmark::kMicrosecond);

void BM_ConstructVault(benchmark::State& state) {
  Vault v(static_cast<int>(state.range(0)));
  const bool cache = state.range(1) != 0;
  for (auto _ : state) {
    if (!cache) {
      state.PauseTiming();
      v.persistence.target = TESTKIT_MUST(NewVaultPersistence(v.store));
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(TESTKIT_MUST(NewAt(&v.persistence, 2, kNow)));
  }
}
BENCHMARK(BM_ConstructVault)->ArgsProduct({{10, 100, 200}, {0, 1}})->Unit(benchmark::kMicrosecond);

// N encoded records in memory, decoded on every load unless kept.
class FakePersistence : public Persistence {
 public:
  FakePersistence(int n, bool keep) : keep_(keep) {
    for (int i = 0; i < n; ++i) {
      const Record r = Settled(static_cast<std::uint32_t>(i));
      encoded_.push_back(TESTKIT_MUST(cspwire::Marshal(r)));
      if (keep_) decoded_.push_back(r);
    }
  }
  base::Error CompareAndSwap(std::uint64_t, const Record&, base::WallTime) override {
    return base::Error::New("read only");
  }
  base::Error Create(const Record&, int, base::WallTime) override {
    return base::Error::New("read only");
  }
  base::Result<std::vector<Record>> LoadAll() override {
    if (keep_) return decoded_;
    std::vector<Record> out;
    out.reserve(encoded_.size());
    for (const base::Bytes& b : encoded_) {
      Record r;
      if (cspwire::UnmarshalExact(b, r) || !validateRecord(r))
        return base::Fail("stored record rejected");
      out.push_back(std::move(r));
    }
    return out;
  }
  std::shared_ptr<AdmissionOwners> admissionOwners() override { return owners_; }
  bool loadsValidated() const override { return true; }

 private:
  bool keep_;
  std::vector<base::Bytes> encoded_;
  std::vector<Record> decoded_;
  std::shared_ptr<AdmissionOwners> owners_ = std::make_shared<AdmissionOwners>();
};

void BM_StatusFake(benchmark::State& state) {
  FakePersistence p(static_cast<int>(state.range(0)), state.range(1) != 0);
  auto broker = TESTKIT_MUST(NewAt(&p, 2, kNow));
  const OperationID id = OperationID(*OperationID::FromBytes(Settled(0).OperationID));
  for (auto _ : state) benchmark::DoNotOptimize(TESTKIT_MUST(broker->Status(Filled<32>(0x11), id)));
}
BENCHMARK(BM_StatusFake)->ArgsProduct({{1000, 10000}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_ConstructFake(benchmark::State& state) {
  FakePersistence p(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(TESTKIT_MUST(NewAt(&p, 2, kNow)));
}
BENCHMARK(BM_ConstructFake)->ArgsProduct({{1000, 10000}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_ValidateOneRecord(benchmark::State& state) {
  const base::Bytes encoded = TESTKIT_MUST(cspwire::Marshal(Settled(0)));
  for (auto _ : state) {
    Record r;
    benchmark::DoNotOptimize(cspwire::UnmarshalExact(encoded, r));
    benchmark::DoNotOptimize(validateRecord(r));
  }
}
BENCHMARK(BM_ValidateOneRecord)->Unit(benchmark::kMicrosecond);

}  // namespace
