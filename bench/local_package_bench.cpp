// Opening and closing the portable package (OpenLocalPackage + Close) of a
// package holding 0, 8 and 24 enrolled attachments (the supervisor's
// enrollment records, one enrollment made through the real path), timed turn about with the
// operation that bounds it: a raw open and close of the same vault. The package adds the settings,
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
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/cspsupervisor/login_graph.h"
#include "companion/cspsupervisor/record_id.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/must.h"
#include "testkit/vault_enrollment.h"

namespace {

constexpr std::string_view kPassphrase = "correct horse battery staple";

csplocalpackage::LocalPackageConfig Config(const cspfeature::Gate& gate, const std::string& root,
                                           bool create) {
  csplocalpackage::LocalPackageConfig config;
  config.Gate = &gate;
  config.Root = root;
  config.Passphrase = std::string(kPassphrase);
  config.CreateVault = create;
  return config;
}

// A package whose vault holds `attachments` enrolled attachments: one
// enrollment through the real path, and the supervisor's records of the
// others (consent, enrollment state, OPAQUE binding) as copies of it under
// other attachment identifiers, each in its own commit.
struct Package {
  platform::ScratchDir scratch;
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  bool ok = false;

  explicit Package(int attachments) {
    auto created = csplocalpackage::OpenLocalPackage(Config(gate, scratch.path(), true));
    if (!created || (*created)->Close()) return;
    if (attachments == 0) {
      ok = true;
      return;
    }
    auto store = cspvault::Store::Open(VaultPath(), kPassphrase, {});
    if (!store) return;
    testkit::VaultEnrollment e;
    {
      auto persistence = cspsupervisor::NewVaultPersistence(*store);
      if (!persistence) return;
      if (base::Error err = e.Enroll(**persistence)) {
        std::fprintf(stderr, "enrollment: %s\n", err.Message().c_str());
        return;
      }
    }
    ok = Copies(*store, e, attachments - 1) && !store->Close();
  }
  std::string VaultPath() const { return scratch.path() + "/data/vault"; }

  static bool Copies(cspvault::Store& store, testkit::VaultEnrollment& e, int n) {
    using namespace cspsupervisor;
    const base::ByteView attachment(e.attachment);
    const base::ByteView boot(e.boot.data(), e.boot.size());
    ConsentRecord consent;
    if (cspwire::UnmarshalExact(store.Get(consentRecordID(attachment, boot)).first.Plaintext.view(),
                                consent))
      return false;
    const auto state = decodeEnrollmentState(store.Get(enrollmentStateID(attachment, boot)).first);
    if (!state) return false;
    const auto& binding = e.enrollAgent->bindingRecord();
    for (int i = 0; i < n; ++i) {
      base::Bytes other(32, static_cast<std::uint8_t>(0x20 + i));
      other[31] = 0xEE;
      ConsentRecord c = consent;
      c.AttachmentID = base::NullableBytes(other);
      vaultEnrollmentState s = *state;
      s.AttachmentID = other;
      s.EnrollmentID = other;
      cspenroll::OpaqueBindingRecord b = binding;
      b.CredentialIdentifier = base::NullableBytes(other);
      b.LoginHandle = base::NullableBytes(other);
      cspvault::Transaction tx;
      auto put = [&](const cspvault::RecordID& id, const RecordKind& kind, base::Bytes bytes) {
        tx.Puts.push_back(
            {id, cspvault::Purpose(kind.Purpose), kind.SchemaVersion, base::SecretBytes(bytes)});
      };
      put(consentRecordID(other, boot), kConsentRecordKind, TESTKIT_MUST(cspwire::Marshal(c)));
      put(enrollmentStateID(other, boot), kEnrollmentStateKind, TESTKIT_MUST(cspwire::Marshal(s)));
      put(RecordIDOf(kOpaqueBindingKind, {other}), kOpaqueBindingKind,
          TESTKIT_MUST(cspwire::Marshal(b)));
      if (store.Commit(tx)) return false;
    }
    return true;
  }
};

void BM_LocalPackageOpenClose(benchmark::State& state) {
  Package pkg(static_cast<int>(state.range(0)));
  if (!pkg.ok) return state.SkipWithError("package setup failed");
  qsbench::RunPair(
      state, "package",
      [&] {
        auto opened =
            csplocalpackage::OpenLocalPackage(Config(pkg.gate, pkg.scratch.path(), false));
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
BENCHMARK(BM_LocalPackageOpenClose)
    ->Arg(0)
    ->Arg(8)
    ->Arg(24)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
