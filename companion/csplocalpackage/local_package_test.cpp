// Opening the portable package in a scratch root on a local disk: the
// vault and settings, the relay choice and the undo of failed opens.
#include "companion/csplocalpackage/local_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/scripted_random.h"
#include "companion/cspcompanionrecords/connection_issuance_record.h"
#include "companion/cspcompanionrecords/portable_root.h"
#include "companion/cspcompanionrecords/security_relay_choice.h"
#include "companion/cspcompanionrecords/settings_record.h"
#include "companion/cspcompanionrecords/status2_recovery_record.h"
#include "companion/cspcompanionrecords/status2_recovery_testing.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/local_package_open.h"
#include "companion/csplocalpackage/local_package_testing.h"
#include "companion/cspvault/store.h"
#include "mediaworker/continuous/clock.h"
#include "testkit/error_assert.h"

namespace csplocalpackage {
namespace {

namespace fs = std::filesystem;

using testing_util::kPassphrase;
using testing_util::LocalPackageTest;
using testing_util::Make;
using testing_util::RunDirectories;

// Every file below `dir` with its contents.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

TEST_F(LocalPackageTest, FirstOpenWritesSettingsRevisionOneAndAReopenKeepsThem) {
  auto config = Config(true);
  config.InitialSettings = Initial();
  auto pkg = ASSERT_VALUE(OpenLocalPackage(std::move(config)));
  EXPECT_EQ(pkg->Root(), root);
  EXPECT_EQ(pkg->Settings().Revision, 1u);
  EXPECT_TRUE(pkg->Settings().KeepWaiting);
  EXPECT_EQ(pkg->securityRelay(), "auto");
  EXPECT_FALSE(pkg->sharedRuntime());
  EXPECT_EQ(RunDirectories(root), std::vector<std::string>{pkg->RunRoot()});
  struct stat st{};
  ASSERT_EQ(::stat(pkg->RunRoot().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(pkg->issuance().processBootID().size(), 32u);
  ASSERT_FALSE(pkg->Close());
  EXPECT_TRUE(RunDirectories(root).empty());

  // Initial settings never replace an existing vault, which stays as it was.
  const auto before = Snapshot(root + "/data/vault");
  auto again = Config();
  again.InitialSettings = Initial();
  EXPECT_RESULT_ERROR(OpenLocalPackage(std::move(again)), ErrInitialSettingsReplace);
  EXPECT_EQ(Snapshot(root + "/data/vault"), before);

  auto reopened = ASSERT_VALUE(OpenLocalPackage(Config()));
  EXPECT_EQ(reopened->Settings().Revision, 1u);
  EXPECT_TRUE(reopened->Settings().KeepWaiting);
  ASSERT_FALSE(reopened->Close());
}

// A first start that ended after its vault but before its settings is
// finished by the next one: its settings go where the vault holds none, and
// settings already stored stay as they are.
TEST_F(LocalPackageTest, InitialSettingsWhereNoneAreWrittenOnlyIntoAVaultWithoutSettings) {
  {
    // No settings record: the defaults, without keep waiting.
    auto pkg = ASSERT_VALUE(OpenLocalPackage(Config(true)));
    EXPECT_FALSE(pkg->Settings().KeepWaiting);
    ASSERT_FALSE(pkg->Close());
  }
  cspcompanionrecords::Settings refused = Initial();
  refused.Revision = 2;
  auto invalid = Config();
  invalid.InitialSettings = refused;
  invalid.InitialSettingsWhereNone = true;
  EXPECT_RESULT_ERROR(OpenLocalPackage(std::move(invalid)), ErrInitialSettings);
  ASSERT_NO_FATAL_FAILURE(ExpectVaultClosed());

  for (const bool keepWaiting : {true, false}) {
    SCOPED_TRACE(keepWaiting ? "the settings written" : "the stored settings kept");
    auto config = Config();
    config.InitialSettings = Initial();
    config.InitialSettings->KeepWaiting = keepWaiting;
    config.InitialSettingsWhereNone = true;
    auto pkg = ASSERT_VALUE(OpenLocalPackage(std::move(config)));
    EXPECT_EQ(pkg->Settings().Revision, 1u);
    EXPECT_TRUE(pkg->Settings().KeepWaiting);
    ASSERT_FALSE(pkg->Close());
  }
  auto reopened = ASSERT_VALUE(OpenLocalPackage(Config()));
  EXPECT_EQ(reopened->Settings().Revision, 1u);
  EXPECT_TRUE(reopened->Settings().KeepWaiting);
  ASSERT_FALSE(reopened->Close());
}

TEST_F(LocalPackageTest, WithoutAVaultAndWithoutCreateTheOpenFails) {
  EXPECT_RESULT_ERROR(OpenLocalPackage(Config()), ErrVaultMissing);
  EXPECT_TRUE(fs::is_directory(root + "/data"));
  EXPECT_TRUE(fs::is_directory(root + "/run"));
  EXPECT_FALSE(fs::exists(root + "/data/vault"));
}

TEST_F(LocalPackageTest, ConfigurationAndRootRefusals) {
  EXPECT_RESULT_ERROR(OpenLocalPackage(Make(nullptr, root, "x")), ErrPackageConfig);
  EXPECT_RESULT_ERROR(OpenLocalPackage(Make(&gate, "", "x")), ErrPackageConfig);
  EXPECT_RESULT_ERROR(OpenLocalPackage(Make(&gate, root, "")), ErrPackageConfig);
  auto relay = Config(true);
  relay.SecurityRelay = "2001:db8::1";
  EXPECT_RESULT_ERROR(OpenLocalPackage(std::move(relay)),
                      cspcompanionrecords::ErrFixedSecurityRelay);
  auto volume = Config(true);
  volume.Root = "/";
  EXPECT_RESULT_ERROR(OpenLocalPackage(std::move(volume)),
                      cspcompanionrecords::ErrPackageRootRejected);
  auto clock = Config(true);
  clock.Now = [] { return base::WallTime(); };
  EXPECT_RESULT_ERROR(OpenLocalPackage(std::move(clock)), ErrPackageClock);
  EXPECT_FALSE(fs::exists(root + "/data/vault"));
}

TEST_F(LocalPackageTest, TheRelayChoiceIsStagedOnlyWhenItDiffers) {
  struct Case {
    std::string stored, choice, relay;
    std::uint64_t revision;
    std::string storedAfter;
  } cases[] = {
      {"", "", "auto", 1, ""},
      {"", " ", "auto", 1, ""},
      {"", "auto", "auto", 1, ""},
      {"", "relay.example:0443", "relay.example:443", 2, "relay.example:443"},
      {"relay.example:443", "relay.example:0443", "relay.example:443", 1, "relay.example:443"},
      {"relay.example:443", "", "relay.example:443", 1, "relay.example:443"},
      {"relay.example:443", "auto", "auto", 2, "auto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " <- '" + c.choice + "'");
    fs::remove_all(root + "/data");
    ASSERT_NO_FATAL_FAILURE(CreatePackage(c.stored));
    auto config = Config();
    config.SecurityRelay = c.choice;
    auto pkg = ASSERT_VALUE(OpenLocalPackage(std::move(config)));
    EXPECT_EQ(pkg->securityRelay(), c.relay);
    // The own runtime reads the settings after the staging.
    EXPECT_EQ(pkg->Settings().Revision, c.revision);
    EXPECT_EQ(pkg->Settings().SecurityRelay, c.storedAfter);
    ASSERT_FALSE(pkg->Close());
  }
}

TEST_F(LocalPackageTest, AFailedOpenAfterTheVaultClosesItAndKeepsWhatItWrote) {
  auto bad = Config(true);
  bad.InitialSettings = Initial();
  bad.InitialSettings->Revision = 2;
  EXPECT_RESULT_ERROR(OpenLocalPackage(std::move(bad)), ErrInitialSettings);
  EXPECT_TRUE(fs::exists(root + "/data/vault"));
  ASSERT_NO_FATAL_FAILURE(ExpectVaultClosed());

  const std::string remnant = root + "/run/run-" + std::string(32, 'f');
  std::ofstream(remnant) << "x";
  EXPECT_RESULT_ERROR(OpenLocalPackage(Config()), cspcompanionrecords::ErrRunRemnant);
  ASSERT_NO_FATAL_FAILURE(ExpectVaultClosed());
  EXPECT_TRUE(fs::exists(remnant));
  ASSERT_EQ(::unlink(remnant.c_str()), 0);

  // Interrupted status-2 work that cannot be retired: an undecodable record.
  {
    auto vault = ASSERT_VALUE(cspvault::Store::Open(root + "/data/vault", kPassphrase, {}));
    cspvault::Transaction tx;
    tx.Puts.push_back({cspcompanionrecords::status2RecoveryRecordID(
                           cspcompanionrecords::status2_testing::Attachment(1)),
                       cspvault::Purpose(cspcompanionrecords::kStatus2RecoveryPurpose),
                       cspcompanionrecords::kStatus2RecoverySchema,
                       base::SecretBytes(base::Bytes{0xff, 0x00})});
    ASSERT_FALSE(vault.Commit(tx));
    ASSERT_FALSE(vault.Close());
  }
  EXPECT_RESULT_ERROR(OpenLocalPackage(Config()), ErrPackageStatus2Recovery);
  EXPECT_TRUE(RunDirectories(root).empty());
  ASSERT_NO_FATAL_FAILURE(ExpectVaultClosed());
}

TEST_F(LocalPackageTest, AFailedOpenAfterTheRunDirectoryUndoesInReverse) {
  ASSERT_NO_FATAL_FAILURE(CreatePackage());
  // The runtime refuses the gate: the run directory goes, the vault closes.
  cspfeature::Gate other(3);
  auto refused = Config();
  refused.Gate = &other;
  EXPECT_RESULT_ERROR(openLocalPackage(nullptr, std::move(refused), Watched()),
                      cspcompanionruntime::ErrRuntimeGate);
  EXPECT_TRUE(RunDirectories(root).empty());
  ASSERT_NO_FATAL_FAILURE(ExpectVaultClosed());

  // After the runtime: it is closed as well (its lifecycle task let go).
  const std::uint8_t runName[16] = {7};
  const std::uint8_t zeros[32] = {};
  struct Fault {
    std::string name;
    std::function<void(localPackageServices&, base::ScriptedRandom&)> inject;
    base::Error want;
  } faults[] = {
      {"continuous clock",
       [](localPackageServices& s, base::ScriptedRandom&) {
         s.newContinuous = []() -> base::Result<std::shared_ptr<continuous::Clock>> {
           return base::Fail(continuous::ErrSystemClockUnavailable);
         };
       },
       continuous::ErrSystemClockUnavailable},
      {"boot identity", [&](localPackageServices&, base::ScriptedRandom& r) { r.Push(zeros); },
       ErrPackageBootIdentity},
  };
  for (auto& f : faults) {
    SCOPED_TRACE(f.name);
    tickerGone = std::make_shared<base::Signal>();
    auto services = Watched();
    base::ScriptedRandom random(runName);
    services.random = &random;
    f.inject(services, random);
    EXPECT_RESULT_ERROR(openLocalPackage(nullptr, Config(), services), f.want);
    EXPECT_TRUE(tickerGone->Notified());
    EXPECT_TRUE(RunDirectories(root).empty());
    ASSERT_NO_FATAL_FAILURE(ExpectVaultClosed());
  }
}

TEST_F(LocalPackageTest, AnUnreadableRecordFailsTheOpenAndIsUndone) {
  // The settings are read before the run directory is made, the issuance
  // record after the runtime is built.
  struct Case {
    std::string name;
    cspvault::RecordID id;
    std::string_view purpose;
    std::uint64_t schema;
    bool afterRuntime;
  } cases[] = {
      {"settings", cspcompanionrecords::settingsRecordID(), cspcompanionrecords::kSettingsPurpose,
       cspcompanionrecords::kSettingsSchema, false},
      {"issuance", cspcompanionrecords::issuanceRecordID(), cspcompanionrecords::kIssuancePurpose,
       cspcompanionrecords::kIssuanceSchemaVersion, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root + "/data");
    ASSERT_NO_FATAL_FAILURE(CreatePackage());
    {
      auto vault = ASSERT_VALUE(cspvault::Store::Open(root + "/data/vault", kPassphrase, {}));
      cspvault::Transaction tx;
      tx.Puts.push_back({c.id, cspvault::Purpose(c.purpose), c.schema,
                         base::SecretBytes(base::Bytes{0xff, 0x00})});
      ASSERT_FALSE(vault.Commit(tx));
      ASSERT_FALSE(vault.Close());
    }
    tickerGone = std::make_shared<base::Signal>();
    auto opened = openLocalPackage(nullptr, Config(), Watched());
    ASSERT_FALSE(opened);
    // A runtime that was built let go of its lifecycle ticker in its close.
    EXPECT_EQ(tickerGone->Notified(), c.afterRuntime);
    EXPECT_TRUE(RunDirectories(root).empty());
    ASSERT_NO_FATAL_FAILURE(ExpectVaultClosed());
  }
}

TEST_F(LocalPackageTest, StartupRecoveryRunsOnTheSystemClockNotTheOpensClock) {
  ASSERT_NO_FATAL_FAILURE(CreatePackage());
  auto config = Config();
  // A clock at the Unix epoch itself: a time, but none the recovery accepts.
  config.Now = [] { return base::WallTime::FromUnixMillis(0); };
  auto pkg = ASSERT_VALUE(OpenLocalPackage(std::move(config)));
  ASSERT_FALSE(pkg->Close());
}
}  // namespace
}  // namespace csplocalpackage
