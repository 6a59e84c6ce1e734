// Cost of the vault login store on a vault of about 250 records: one
// enrollment made through the real enrollment path, and beside it 80 each of
// other attachments' consent records, enrollment states and OPAQUE binding
// records, which every lookup walks (there is no index).
//
//   BM_Resolve            Resolve of a normal login: binding, consent and
//                         enrollment state scans, the enrollment graph check,
//                         head, registration record and server setup.
//   BM_CommitChannelRekey CommitChannel of a rekey on the active slot: the
//                         checks and one vault commit of the slot record
//                         (the resolution before it is not timed).
//   BM_BareSlotCommit     the same slot put committed straight to the vault:
//                         the bound a channel commit cannot beat.
//   BM_Fsync              one fsync of a small file beside the vault.
//
//   bench_login_store --benchmark_filter=Resolve
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base/testing/manual_clock.h"
#include "companion/cspsupervisor/login_graph.h"
#include "companion/cspsupervisor/record_id.h"
#include "companion/cspsupervisor/vault_login_store.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/login_companion.h"
#include "testkit/must.h"
#include "testkit/vault_enrollment.h"

namespace {

using namespace cspsupervisor;

constexpr std::string_view kPassphrase = "correct horse battery staple";
constexpr int kOthers = 80;

struct Vault {
  platform::ScratchDir scratch;
  cspvault::Store store;
  std::shared_ptr<VaultPersistence> persistence;
  testkit::VaultEnrollment e;
  base::ManualWallClock clock{base::WallTime::FromUnixMillis(1)};
  VaultLoginStore login;
  bool ok = false;

  Vault() {
    store = TESTKIT_MUST(cspvault::Store::Create(
        scratch / "vault", kPassphrase, base::WallTime::FromUnixMillis(1700000000000), {}));
    persistence = TESTKIT_MUST(NewVaultPersistence(store));
    if (e.Enroll(*persistence)) return;
    login = TESTKIT_MUST(NewVaultLoginStore(persistence, e.fx.companionKey.privateKey.view(),
                                            base::SystemRandom(), clock));
    if (login.PersistOpaqueServerSetup(e.now, e.setup)) return;
    clock.Set(At(2000));
    ok = Fill();
  }
  ~Vault() {
    persistence.reset();
    (void)store.Close();
  }
  base::WallTime At(std::int64_t ms) const {
    return base::WallTime::FromUnixMillis(TESTKIT_MUST(e.now.UnixMillis()) + ms);
  }
  base::ByteView Boot() const { return base::ByteView(e.boot.data(), e.boot.size()); }

  template <typename T>
  T Decoded(const cspvault::RecordID& id) {
    T value;
    (void)cspwire::UnmarshalExact(store.Get(id).first.Plaintext.view(), value);
    return value;
  }

  // Other attachments' records of the three scanned kinds, well-formed.
  bool Fill() {
    const base::ByteView attachment(e.attachment);
    const auto consent = Decoded<ConsentRecord>(consentRecordID(attachment, Boot()));
    const auto state =
        decodeEnrollmentState(store.Get(enrollmentStateID(attachment, Boot())).first);
    const auto& b = e.enrollAgent->bindingRecord();
    if (!state) return false;
    for (int i = 0; i < kOthers; ++i) {
      base::Bytes other(32, static_cast<std::uint8_t>(i));
      other[31] = 0xEE;
      cspvault::Transaction tx;
      ConsentRecord c = consent;
      c.AttachmentID = base::NullableBytes(other);
      vaultEnrollmentState s = *state;
      s.AttachmentID = other;
      s.EnrollmentID = other;
      cspenroll::OpaqueBindingRecord br = b;
      br.CredentialIdentifier = base::NullableBytes(other);
      br.LoginHandle = base::NullableBytes(other);
      auto put = [&](const cspvault::RecordID& id, const RecordKind& kind, base::Bytes bytes) {
        tx.Puts.push_back(
            {id, cspvault::Purpose(kind.Purpose), kind.SchemaVersion, base::SecretBytes(bytes)});
      };
      put(consentRecordID(other, Boot()), kConsentRecordKind, TESTKIT_MUST(cspwire::Marshal(c)));
      put(enrollmentStateID(other, Boot()), kEnrollmentStateKind,
          TESTKIT_MUST(cspwire::Marshal(s)));
      put(RecordIDOf(kOpaqueBindingKind, {other}), kOpaqueBindingKind,
          TESTKIT_MUST(cspwire::Marshal(br)));
      if (store.Commit(tx)) return false;
    }
    return true;
  }
};

void BM_Resolve(benchmark::State& state) {
  Vault v;
  if (!v.ok) return state.SkipWithError("vault setup failed");
  const auto intent = v.e.LoginIntent();
  if (auto r = v.login.Resolve(intent, v.Boot(), v.At(2000)); !r)
    return state.SkipWithError("resolve failed");
  for (auto _ : state) benchmark::DoNotOptimize(v.login.Resolve(intent, v.Boot(), v.At(2000)));
  state.counters["records"] = static_cast<double>(v.store.Manifest().Entries->size());
}
BENCHMARK(BM_Resolve)->Unit(benchmark::kMillisecond);

csplogin::DurableCommit CommitFor(const Vault& v, const csplogin::Resolution& r) {
  return testkit::DurableCommitFor(r, v.Boot(), base::Bytes(32, 0x1A), base::Bytes(32, 0x2B),
                                   base::Bytes(64, 0x3C));
}

void BM_CommitChannelRekey(benchmark::State& state) {
  Vault v;
  if (!v.ok) return state.SkipWithError("vault setup failed");
  auto first = v.login.Resolve(v.e.LoginIntent(), v.Boot(), v.At(2000));
  if (!first || v.login.CommitChannel(CommitFor(v, *first)))
    return state.SkipWithError("first commit failed");
  auto intent = v.e.LoginIntent();
  intent.AttachmentHint = base::NullableBytes(base::ByteView(first->Plan.AttachmentID));
  intent.ChannelSlotHint = base::NullableBytes(base::ByteView(first->Plan.ChannelSlotID));
  for (auto _ : state) {
    state.PauseTiming();
    auto r = v.login.Resolve(intent, v.Boot(), v.At(3000));
    if (!r) return state.SkipWithError("rekey resolve failed");
    const csplogin::DurableCommit c = CommitFor(v, *r);
    state.ResumeTiming();
    if (v.login.CommitChannel(c)) return state.SkipWithError("rekey commit failed");
  }
}
BENCHMARK(BM_CommitChannelRekey)->Unit(benchmark::kMillisecond);

void BM_BareSlotCommit(benchmark::State& state) {
  Vault v;
  if (!v.ok) return state.SkipWithError("vault setup failed");
  vaultChannelSlot slot;
  slot.Domain = std::string(kChannelSlotKind.Domain);
  slot.LoginHandle = base::Bytes(32, 1);
  slot.AttachmentID = base::Bytes(32, 2);
  slot.ChannelSlotID = base::Bytes(32, 3);
  slot.BootGeneration = base::Bytes(16, 4);
  slot.TranscriptHash = base::Bytes(64, 5);
  slot.ConsentRecordHash = base::Bytes(32, 6);
  slot.EffectiveGrantDigest = base::Bytes(32, 7);
  slot.LoginIntentID = base::Bytes(32, 8);
  slot.LoginOfferID = base::Bytes(32, 9);
  for (auto _ : state) {
    ++slot.ChannelGeneration;
    cspvault::Transaction tx;
    tx.Puts.push_back({channelSlotID(slot.ChannelSlotID),
                       cspvault::Purpose(kChannelSlotKind.Purpose), 1,
                       base::SecretBytes(TESTKIT_MUST(cspwire::Marshal(slot)))});
    if (v.store.Commit(tx)) return state.SkipWithError("commit failed");
  }
}
BENCHMARK(BM_BareSlotCommit)->Unit(benchmark::kMillisecond);

void BM_Fsync(benchmark::State& state) {
  platform::ScratchDir scratch;
  const std::string path = scratch / "f";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  char byte = 0;
  for (auto _ : state) {
    if (::pwrite(fd, &byte, 1, 0) != 1 || ::fsync(fd) != 0) return state.SkipWithError("fsync");
  }
  ::close(fd);
}
BENCHMARK(BM_Fsync)->Unit(benchmark::kMillisecond);

}  // namespace
