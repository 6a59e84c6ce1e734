// Opening and closing the portable package in a scratch root on a local
// disk: the vault and settings, the relay choice, the undo of failed opens,
// the close order and a shared runtime.
#include "companion/csplocalpackage/local_package.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/scripted_random.h"
#include "companion/accountnative/installation_testing.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/connection_issuance_record.h"
#include "companion/cspcompanionrecords/installation_target_grant.h"
#include "companion/cspcompanionrecords/package_producer_services.h"
#include "companion/cspcompanionrecords/package_registry_time.h"
#include "companion/cspcompanionrecords/portable_root.h"
#include "companion/cspcompanionrecords/security_relay_choice.h"
#include "companion/cspcompanionrecords/status2_recovery_record.h"
#include "companion/cspcompanionrecords/status2_recovery_testing.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/local_package_open.h"
#include "companion/cspregistryv2/authenticated_client.h"
#include "companion/cspregistryv2/authenticated_testing.h"
#include "companion/cspsessionhosts/product_curl_host.h"
#include "companion/cspvault/unfinished_create.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/killed_child.h"

namespace csplocalpackage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPassphrase = "correct horse battery staple";
constexpr const char* kKillEnv = "QS_LOCAL_PACKAGE_KILL";

// The run directories inside the package's "run".
std::vector<std::string> RunDirectories(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root + "/run"))
    if (cspcompanionrecords::isRunDirectoryName(e.path().filename().string()))
      out.push_back(e.path().string());
  return out;
}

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

// A lifecycle ticker that tells when the runtime's lifecycle task let go of
// it, which the runtime's close does first.
class WatchedTicker final : public cspcompanionruntime::LifecycleTicker {
 public:
  explicit WatchedTicker(std::shared_ptr<base::Signal> gone) : gone_(std::move(gone)) {}
  ~WatchedTicker() override { gone_->Notify(); }
  bool WaitTick(const base::Signal& stop) override {
    (void)stop.Wait(base::Context::Background());
    return false;
  }

 private:
  std::shared_ptr<base::Signal> gone_;
};

// Records, when the runtime closes it, what was still there.
class RecordingOwner final : public cspsessionhosts::RuntimeOwned {
 public:
  RecordingOwner(const LocalPackage* pkg, std::string runRoot)
      : pkg_(pkg), runRoot_(std::move(runRoot)) {}
  void closeRuntime() override {
    ++closes;
    if (pkg_ != nullptr) {
      vaultOpen = pkg_->vault().GetChecked(cspcompanionrecords::settingsRecordID()).has_value();
      runRootPresent = fs::exists(runRoot_);
    }
  }
  std::atomic<int> closes{0};
  bool vaultOpen = false;
  bool runRootPresent = false;

 private:
  const LocalPackage* pkg_;
  std::string runRoot_;
};

// The installation authority's inputs alone: an installation store of the
// test's and a target transport that is never used here.
class AuthorityInputs final : public cspcompanionrecords::InstallationGrantServices {
 public:
  base::Result<ProducerUse> BeginProducerUse(const base::Context&) const override {
    return base::Fail(kUnused);
  }
  base::Result<cspcompanionrecords::CompanionIdentityMaterial> CompanionIdentity() const override {
    return base::Fail(kUnused);
  }
  std::optional<cspcompanionrecords::EndpointProofContext> PostJoinContext(
      const cspcompanionrecords::ProductConnection&) const override {
    return std::nullopt;
  }
  base::WallTime RegistryTime() const override { return {}; }
  cspconnectioninfo::GrantBootstrapRef RegistryBootstrap(
      const cspcompanionrecords::ProductConnection&) const override {
    return nullptr;
  }
  base::Result<base::Bytes> ServiceManifestEncoding(
      const cspcompanionrecords::ProductConnection&) const override {
    return base::Fail(kUnused);
  }
  base::Result<base::Bytes> PackagedRelease(base::WallTime) const override {
    return base::Fail(kUnused);
  }
  base::Bytes ConnectionRelease(const cspcompanionrecords::ProductConnection&) const override {
    return {};
  }
  base::Result<std::uint64_t> ReleaseAuthorityExpiryMS() const override {
    return base::Fail(kUnused);
  }
  base::Result<accountapi::InstallationTargetTransport> NewTargetTransport() const override {
    return accountapi::InstallationTargetTransport();
  }
  std::shared_ptr<accountnative::InstallationProvider> InstallationProvider() const override {
    return provider;
  }

  std::shared_ptr<accountnative::testing_util::FakeProvider> provider =
      std::make_shared<accountnative::testing_util::FakeProvider>();

 private:
  inline static const base::Error kUnused = base::Error::Fixed("not used by the authority");
};

LocalPackageConfig Make(const cspfeature::Gate* gate, std::string root, std::string passphrase,
                        bool create = false) {
  LocalPackageConfig config;
  config.Gate = gate;
  config.Root = std::move(root);
  config.Passphrase = std::move(passphrase);
  config.CreateVault = create;
  return config;
}

class LocalPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    root = scratch.path();
  }
  LocalPackageConfig Config(bool create = false) {
    return Make(&gate, root, std::string(kPassphrase), create);
  }
  static cspcompanionrecords::Settings Initial(std::string relay = "") {
    cspcompanionrecords::Settings s = cspcompanionrecords::DefaultSettings();
    s.KeepWaiting = true;
    s.SecurityRelay = std::move(relay);
    return s;
  }
  localPackageServices Watched() {
    localPackageServices services;
    services.runtimeClocks.ticker = [gone = tickerGone] {
      return std::make_unique<WatchedTicker>(gone);
    };
    return services;
  }
  // The vault's lock is free again: a new open of the same vault succeeds.
  void ExpectVaultClosed() {
    auto reopened = cspvault::Store::Open(root + "/data/vault", kPassphrase, {});
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_FALSE(reopened->Close());
  }
  void CreatePackage(std::string relay = "") {
    auto config = Config(true);
    config.InitialSettings = Initial(std::move(relay));
    auto pkg = ASSERT_VALUE(OpenLocalPackage(std::move(config)));
    ASSERT_FALSE(pkg->Close());
  }

  platform::ScratchDir scratch;
  std::string root;
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  std::shared_ptr<base::Signal> tickerGone = std::make_shared<base::Signal>();
};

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

TEST_F(LocalPackageTest, CloseStopsTheRuntimeBeforeTheVaultAndTheRunDirectory) {
  ASSERT_NO_FATAL_FAILURE(CreatePackage());
  auto pkg = ASSERT_VALUE(openLocalPackage(nullptr, Config(), Watched()));
  auto owner = std::make_shared<RecordingOwner>(pkg.get(), pkg->RunRoot());
  ASSERT_FALSE(pkg->runtime()->registerOwned(owner));
  EXPECT_RESULT_ERROR(pkg->RegistryTime(), cspcompanionrecords::ErrRegistryTimeNotAcquired);
  // An own runtime runs on Registry time, here still the coarse time.
  EXPECT_EQ(ASSERT_VALUE(pkg->MaintenanceTime()).IsZero(), false);
  const std::string runRoot = pkg->RunRoot();
  ASSERT_FALSE(pkg->Close());
  EXPECT_EQ(owner->closes.load(), 1);
  EXPECT_TRUE(owner->vaultOpen);
  EXPECT_TRUE(owner->runRootPresent);
  EXPECT_TRUE(tickerGone->Notified());
  EXPECT_FALSE(pkg->vault().GetChecked(cspcompanionrecords::settingsRecordID()).has_value());
  EXPECT_FALSE(fs::exists(runRoot));
  EXPECT_RESULT_ERROR(pkg->MaintenanceTime(), cspsessionhosts::ErrMaintenanceTime);
  EXPECT_RESULT_ERROR(pkg->RegistryTime(), cspcompanionrecords::ErrRegistryTimeNotAcquired);
}

TEST_F(LocalPackageTest, CloseClosesTheInstallationSigner) {
  ASSERT_NO_FATAL_FAILURE(CreatePackage());
  auto pkg = ASSERT_VALUE(OpenLocalPackage(Config()));
  AuthorityInputs inputs;
  auto authority =
      ASSERT_VALUE(pkg->installationAuthority().Get(base::Context::Background(), inputs));
  ASSERT_EQ(authority->signer->PublicKey().size(), 32u);
  ASSERT_FALSE(pkg->Close());
  EXPECT_TRUE(authority->signer->PublicKey().empty());
}

TEST_F(LocalPackageTest, CloseCancelsProducerWorkAndWaitsForIt) {
  ASSERT_NO_FATAL_FAILURE(CreatePackage());
  auto pkg = ASSERT_VALUE(OpenLocalPackage(Config()));
  auto use = ASSERT_VALUE(pkg->beginProducerUse(base::Context::Background()));
  std::atomic<bool> released{false};
  // The producer task: it runs until its use context ends, then lets go.
  std::thread producer([&] {
    (void)base::Signal().Wait(use.ctx);
    released = true;
    use.release();
    use.release();  // a second release changes nothing
  });
  ASSERT_FALSE(pkg->Close());
  EXPECT_TRUE(released.load());  // close returned only after the release
  producer.join();
  EXPECT_RESULT_ERROR(pkg->beginProducerUse(base::Context::Background()), ErrProducerUnavailable);

  auto again = ASSERT_VALUE(OpenLocalPackage(Config()));
  auto caller = base::WithCancel(base::Context::Background());
  auto mine = ASSERT_VALUE(again->beginProducerUse(caller.ctx));
  caller.cancel();
  EXPECT_TRUE(mine.ctx.Done());  // the caller's end reaches the use
  mine.release();
  caller.cancel();
  EXPECT_RESULT_ERROR(again->beginProducerUse(caller.ctx), ErrProducerUnavailable);
  ASSERT_FALSE(again->Close());
}

TEST_F(LocalPackageTest, CloseDuringAStalledRegistryExchangeCancelsIt) {
  cspregistryv2::authenticatedWorld world;
  ASSERT_FALSE(world.Start());
  world.registry.SetFault({testkit::RegistryFault::kStall});
  ASSERT_NO_FATAL_FAILURE(CreatePackage());
  auto pkg = ASSERT_VALUE(OpenLocalPackage(Config()));
  auto client = ASSERT_VALUE(
      cspregistryv2::NewAuthenticatedProducerClient(world.trustStore, world.producer.Trust));
  const cspidentity::Binding& companion = world.producer.Companion;
  auto prepared = ASSERT_VALUE(
      cspregistryv2::PrepareOwnedChallenge(*client, companion.Realm, cspregistryv2::kActionLookup,
                                           companion.PublicID, world.CompanionKey(), companion));
  auto use = ASSERT_VALUE(pkg->beginProducerUse(base::Context::Background()));
  EXPECT_EQ(pkg->producer().producerUseCount(), 1);
  base::Result<cspregistryv2::IdentityChallenge> got = base::Fail("not run");
  std::thread exchange([&] {
    got = cspcompanionrecords::executeProducerChallengeResult(use.ctx, client.get(), &prepared);
    use.release();
  });
  ASSERT_TRUE(world.registry.WaitForRequests(1));  // the fake holds the request unanswered
  ASSERT_FALSE(pkg->Close());                      // returns once the stalled exchange has ended
  exchange.join();
  EXPECT_FALSE(got);
  EXPECT_TRUE(use.ctx.Done());
  EXPECT_EQ(pkg->producer().producerUseCount(), 0);
  EXPECT_RESULT_ERROR(pkg->beginProducerUse(base::Context::Background()),
                      cspcompanionrecords::ErrProducerRegistrationUnavailable);
}

TEST_F(LocalPackageTest, ProducerIdentityIsTheStoredCompanionIdentity) {
  ASSERT_NO_FATAL_FAILURE(CreatePackage());
  auto pkg = ASSERT_VALUE(OpenLocalPackage(Config()));
  const cspcompanionrecords::producerRegistrationServices services =
      cspcompanionrecords::packageProducerServices(pkg->vault(), pkg->trustStore(),
                                                   pkg->authority(), &pkg->issuance(), nullptr);
  {
    std::lock_guard lock(*pkg->authority());
    EXPECT_RESULT_ERROR(services.readIdentity(),
                        cspcompanionrecords::ErrProducerIdentityUnavailable);
  }
  const cspidentity::Binding binding = ASSERT_VALUE(cspcompanionrecords::EnsureCompanionIdentity(
      pkg->vault(), pkg->authority().get(), cspidentity::Realm{"test.realm"},
      cspidentity::PublicID(), "Front desk"));
  base::Result<cspcompanionrecords::CompanionIdentityMaterial> read = base::Fail("not read");
  {
    std::lock_guard lock(*pkg->authority());
    read = services.readIdentity();
  }
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->Binding.Equal(binding));
  const auto stored = ASSERT_VALUE(
      cspcompanionrecords::companionIdentityMaterial(pkg->vault(), pkg->authority().get()));
  EXPECT_TRUE(read->PrivateKey.view().size() == 64 &&
              std::equal(read->PrivateKey.view().begin(), read->PrivateKey.view().end(),
                         stored.PrivateKey.view().begin()));
  ASSERT_FALSE(pkg->Close());
  // A vault that cannot be read holds no identity for the producer.
  std::lock_guard lock(*pkg->authority());
  EXPECT_RESULT_ERROR(services.readIdentity(), cspcompanionrecords::ErrProducerIdentityUnavailable);
}

TEST_F(LocalPackageTest, ASecondCloseReturnsTheFirstsError) {
  ASSERT_NO_FATAL_FAILURE(CreatePackage());
  auto pkg = ASSERT_VALUE(OpenLocalPackage(Config()));
  // Something put a file where the run directory was.
  fs::remove_all(pkg->RunRoot());
  std::ofstream(pkg->RunRoot()) << "x";
  base::Error first = pkg->Close();
  EXPECT_ERROR(first, cspcompanionrecords::ErrRunCleanupTarget);
  EXPECT_ERROR(pkg->Close(), cspcompanionrecords::ErrRunCleanupTarget);
  ASSERT_NO_FATAL_FAILURE(ExpectVaultClosed());  // every step still ran
}

TEST_F(LocalPackageTest, AnOwnRuntimeReadsTheEmbeddedRelease) {
  ASSERT_NO_FATAL_FAILURE(CreatePackage());
  auto pkg = ASSERT_VALUE(OpenLocalPackage(Config()));
  // The test build's embedded release, at the trust factory's issue time.
  const auto issued = base::WallTime::FromUnixMillis(1767225600000);
  auto release = ASSERT_VALUE(pkg->runtime()->packagedProductRelease(issued));
  EXPECT_EQ(release.Release.Product(), "qs-companion");
  ASSERT_EQ(release.Roots.size(), 1u);
  EXPECT_EQ(release.Roots[0].size(), 32u);
  EXPECT_FALSE(pkg->runtime()->packagedProductRelease(base::WallTime()));
  ASSERT_FALSE(pkg->Close());
}

TEST_F(LocalPackageTest, APackageOnASharedRuntimeLeavesItOpen) {
  ASSERT_NO_FATAL_FAILURE(CreatePackage());
  auto parent = ASSERT_VALUE(OpenLocalPackage(Config()));
  platform::ScratchDir other;
  auto childConfig = Config(true);
  childConfig.Root = other.path();
  auto child = ASSERT_VALUE(openLocalPackage(parent->runtime(), std::move(childConfig)));
  EXPECT_TRUE(child->sharedRuntime());
  EXPECT_EQ(child->runtime(), parent->runtime());
  ASSERT_FALSE(child->Close());
  // The child neither closed nor re-clocked it: it still runs on the
  // parent's Registry time, not on the child's stopped one.
  EXPECT_FALSE(ASSERT_VALUE(parent->MaintenanceTime()).IsZero());
  auto owner = std::make_shared<RecordingOwner>(nullptr, "");
  EXPECT_FALSE(parent->runtime()->registerOwned(owner));
  EXPECT_EQ(owner->closes.load(), 0);
  ASSERT_FALSE(parent->Close());
  EXPECT_EQ(owner->closes.load(), 1);
}

[[noreturn]] void Die() {
  std::fflush(nullptr);
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

// The child's half: opens the package given by the environment and dies
// with it open.
TEST(LocalPackageKill, Child) {
  const char* root = std::getenv(kKillEnv);
  if (root == nullptr)
    GTEST_SKIP() << "run by LocalPackageTest.ARunDirectoryLeftByAKilledProcessGoesAtTheNextOpen";
  cspfeature::Gate gate(cspfeature::kMutationModeLocal);
  auto pkg = OpenLocalPackage(Make(&gate, root, std::string(kPassphrase)));
  if (!pkg) std::_Exit(3);
  Die();
}

TEST_F(LocalPackageTest, ARunDirectoryLeftByAKilledProcessGoesAtTheNextOpen) {
  ASSERT_NO_FATAL_FAILURE(CreatePackage());
  ASSERT_TRUE(testkit::RunTestKilledInChild("LocalPackageKill.Child", kKillEnv, root));
  const auto left = RunDirectories(root);
  ASSERT_EQ(left.size(), 1u);
  auto pkg = ASSERT_VALUE(OpenLocalPackage(Config()));
  EXPECT_EQ(RunDirectories(root), std::vector<std::string>{pkg->RunRoot()});
  EXPECT_NE(pkg->RunRoot(), left.front());
  ASSERT_FALSE(pkg->Close());
}

#if defined(QS_CAN_KILL_AT_FILE_CALL)
constexpr const char* kFirstStartKillEnv = "QS_LOCAL_PACKAGE_FIRST_START_KILL";

// A first start as the programs make it: creation allowed, and the first
// start's settings while the package holds no finished vault.
LocalPackageConfig FirstStart(const cspfeature::Gate* gate, const std::string& root) {
  LocalPackageConfig config = Make(gate, root, std::string(kPassphrase), true);
  const std::string vault = root + "/data/vault";
  if (!fs::exists(vault) || cspvault::CreateUnfinished(vault)) {
    cspcompanionrecords::Settings initial = cspcompanionrecords::DefaultSettings();
    initial.KeepWaiting = true;
    config.InitialSettings = initial;
  }
  return config;
}

// Every staging file below `dir`.
std::vector<std::string> StagingFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().starts_with(".qs-stage-")) out.push_back(e.path().string());
  return out;
}

// Every file below `dir`, by its path relative to `dir` with the record and
// manifest names (which carry the package's keys) reduced to their directory.
std::multiset<std::string> Shape(const std::string& dir) {
  std::multiset<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string parent = e.path().parent_path().filename().string();
    if (parent == "records" || parent == "manifests")
      out.insert(parent + "/*");
    else
      out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

// The child's half: "<root>:<n>"; a first start that dies before the n-th
// file call, or exits with 0 once the package opened and closed before it.
TEST(LocalPackageFirstStartKill, Child) {
  const char* spec = std::getenv(kFirstStartKillEnv);
  if (spec == nullptr)
    GTEST_SKIP() << "run by LocalPackageTest.AFirstStartKilledAnywhereStartsAgain";
  const std::string s(spec);
  const std::size_t colon = s.rfind(':');
  cspfeature::Gate gate(cspfeature::kMutationModeLocal);
  auto config = FirstStart(&gate, s.substr(0, colon));
  ASSERT_TRUE(testkit::KillAtFileCall(std::stol(s.substr(colon + 1))));
  auto pkg = OpenLocalPackage(std::move(config));
  if (!pkg) std::_Exit(3);
  std::_Exit((*pkg)->Close() ? 4 : 0);
}

// The first start killed before each of its file calls in turn (the
// directories, the vault's header, its key derivation, the header check, the
// first manifest, the head, the settings, the run directory, ...): the next
// start opens the package every time, and of a vault the killed start did not
// finish nothing is left: a new one with the first start's settings stands
// in its place, shaped as an undisturbed first start's.
TEST_F(LocalPackageTest, AFirstStartKilledAnywhereStartsAgain) {
  std::multiset<std::string> clean;
  {
    const std::string reference = root + "/reference";
    ASSERT_EQ(::mkdir(reference.c_str(), 0700), 0);
    auto pkg = ASSERT_VALUE(OpenLocalPackage(FirstStart(&gate, reference)));
    ASSERT_FALSE(pkg->Close());
    clean = Shape(reference + "/data/vault");
  }
  long kills = 0, unfinished = 0;
  bool completed = false;
  for (long n = 1; n < 2000 && !completed; ++n) {
    SCOPED_TRACE(::testing::Message() << "killed before file call " << n);
    const std::string package = root + "/p" + std::to_string(n);
    ASSERT_EQ(::mkdir(package.c_str(), 0700), 0);
    auto end = testkit::RunTestInChild("LocalPackageFirstStartKill.Child", kFirstStartKillEnv,
                                       package + ":" + std::to_string(n));
    ASSERT_TRUE(end.has_value());
    if (!end->killed) {
      ASSERT_EQ(end->exitCode, 0) << end->status;
      completed = true;
    } else {
      ++kills;
    }
    const std::string vault = package + "/data/vault";
    const bool headPlaced = fs::exists(vault + "/heads/vault-head.cbor");
    std::string killedHeader;
    if (std::ifstream in(vault + "/vault-header.cbor", std::ios::binary); in)
      killedHeader.assign(std::istreambuf_iterator<char>(in), {});

    auto pkg = ASSERT_VALUE(OpenLocalPackage(FirstStart(&gate, package)));
    EXPECT_EQ(RunDirectories(package), std::vector<std::string>{pkg->RunRoot()});
    if (!headPlaced) {
      ++unfinished;
      EXPECT_EQ(pkg->Settings().Revision, 1u);
      EXPECT_TRUE(pkg->Settings().KeepWaiting);
    }
    ASSERT_FALSE(pkg->Close());
    EXPECT_EQ(StagingFiles(vault), std::vector<std::string>{});
    if (!headPlaced) {
      EXPECT_EQ(Shape(vault), clean);
      std::ifstream in(vault + "/vault-header.cbor", std::ios::binary);
      EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}), killedHeader)
          << "the killed start's package was kept";
    }
    if (!headPlaced) {
      // The new vault opens again as any package does.
      auto again = ASSERT_VALUE(OpenLocalPackage(Make(&gate, package, std::string(kPassphrase))));
      ASSERT_FALSE(again->Close());
    }
    fs::remove_all(package);
  }
  EXPECT_TRUE(completed);
  // The vault alone publishes four files, each in several calls.
  EXPECT_GE(unfinished, 16);
  EXPECT_GT(kills, unfinished);
}
#endif

}  // namespace
}  // namespace csplocalpackage
