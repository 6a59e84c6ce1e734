#include "companion/cspcompanionruntime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/manual_clock.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/cspcompanionrecords/runtime_mobile_detach_streams.h"
#include "companion/cspcompanionrecords/settings_store.h"
#include "companion/cspendpointcatalog/mobile_detach_coordinator_testing.h"
#include "companion/cspendpointcatalog/mobile_detach_testing.h"
#include "companion/cspendpointcatalog/vault_errors.h"
#include "companion/cspendpointcatalog/vault_records.h"
#include "companion/csplocalaccess/policy.h"
#include "companion/cspsessionhosts/local_access_table.h"
#include "companion/cspsessionhosts/product_curl_application.h"
#include "companion/cspsessionhosts/product_curl_host.h"
#include "companion/cspsessionhosts/product_curl_host_testing.h"
#include "companion/cspstartrequest/vault_persistence.h"
#include "companion/cspsupervisor/record_id.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "companion/cspvault/scratch_vault_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_consent_builders.h"
#include "testkit/fake_product_host.h"
#include "testkit/scripted_phone.h"

namespace cspcompanionruntime {
namespace {

using cspsupervisor::testing_util::Filled;

// The lifecycle's ticker as the test drives it: each WaitTick blocks until
// the test releases one tick or the runtime stops the task.
class SteppedTicks {
 public:
  std::unique_ptr<LifecycleTicker> Make() {
    ++made_;
    return std::make_unique<ticker>(this);
  }
  // How many lifecycle tasks asked for a ticker.
  int Made() const { return made_.load(); }

  // Waits until the task waits for a tick, then releases it; false when the
  // task ended instead.
  bool Tick() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return static_cast<bool>(release_) || ended_; });
    if (!release_) return false;
    auto release = std::move(release_);
    release_ = nullptr;
    lock.unlock();
    release();
    return true;
  }
  // Waits until the task has asked for `n` ticks in all.
  void WaitForWaits(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waits_ >= n; });
  }

 private:
  class ticker final : public LifecycleTicker {
   public:
    explicit ticker(SteppedTicks* owner) : owner_(owner) {}
    ~ticker() override {
      {
        std::lock_guard lock(owner_->mu_);
        owner_->ended_ = true;
      }
      owner_->cv_.notify_all();
    }
    bool WaitTick(const base::Signal& stop) override {
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      {
        std::lock_guard lock(owner_->mu_);
        owner_->release_ = [cancel] { cancel(); };
        ++owner_->waits_;
      }
      owner_->cv_.notify_all();
      const bool stopped = !stop.Wait(ctx);
      {
        std::lock_guard lock(owner_->mu_);
        owner_->release_ = nullptr;
      }
      cancel();
      return !stopped;
    }

   private:
    SteppedTicks* owner_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> release_;  // under mu_
  int waits_ = 0;                  // under mu_
  std::atomic<int> made_{0};
  bool ended_ = false;  // under mu_
};

class RecordingOwner final : public cspsessionhosts::RuntimeOwned {
 public:
  explicit RecordingOwner(std::function<void()> onClose) : onClose_(std::move(onClose)) {}
  void closeRuntime() override { onClose_(); }

 private:
  std::function<void()> onClose_;
};

class OpenLoader final : public attachsupervisor::MobileDetachStartupLoader {
 public:
  explicit OpenLoader(attachsupervisor::MobileGateState state) : state_(state) {}
  base::Result<attachsupervisor::MobileDetachStartupSnapshot> LoadMobileDetachStartup() override {
    // Any state but OPEN comes with the attempt that left it.
    const bool open = state_ == attachsupervisor::MobileGateState::kOpen;
    return attachsupervisor::MobileDetachStartupSnapshot{
        state_, open, open ? cspsessionhosts::Hash32{} : Filled<32>(9)};
  }

 private:
  attachsupervisor::MobileGateState state_;
};

class FailingLoader final : public attachsupervisor::MobileDetachStartupLoader {
 public:
  base::Result<attachsupervisor::MobileDetachStartupSnapshot> LoadMobileDetachStartup() override {
    return base::Fail(base::Error::Fixed("test loader unavailable"));
  }
};

class RuntimeTest : public cspvault::ScratchVaultTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(CreateStore()); }
  void TearDown() override {
    if (runtime) (void)runtime->Close("");
    runtime.reset();
    ScratchVaultTest::TearDown();
  }

  RuntimeClocks Clocks() {
    return {.wall = &base::SystemWallClock(),
            .continuous = &base::SystemContinuousClock(),
            .ticker = [this] { return ticks.Make(); }};
  }
  // Writes the settings the next runtime loads.
  void StoreSettings(bool keepWaiting, bool pilot, std::uint64_t maximum) {
    auto settings = ASSERT_VALUE(cspcompanionrecords::NewSettingsStore(store));
    ASSERT_VALUE(settings.stageNextStartWithRelay(0, keepWaiting, pilot, maximum, std::nullopt,
                                                  base::SystemWallClock().Now()));
  }
  void Build(cspstartbridge::ControlTransport* transport = nullptr) {
    runtime = ASSERT_VALUE(newLocalRuntime(&gate, store, nullptr, transport, Clocks()));
  }
  // What a return the previous run left half done leaves in the vault: the
  // state "RETURNING" (cleanup bitmap 15), the return's commitment audited,
  // its opening reserved.
  void WriteHalfFinishedReturn() {
    namespace cat = cspendpointcatalog;
    const auto attempt = cat::testing_util::Attempt(0x5A);
    cat::MobileDetachStateRecord state;
    state.Domain = std::string(cat::kMobileDetachStateDomain);
    state.State = std::string(cat::kMobileDetachReturning);
    state.BootGeneration = Filled<16>(0xB1);  // the previous run's boot
    state.AttemptID = attempt;
    state.TargetDigest = TESTKIT_MUST(cat::MobileDetachTargetDigest({}));
    state.StateGeneration = 1;
    state.CommittedAtMS = static_cast<std::uint64_t>(*base::SystemWallClock().Now().UnixMillis());
    state.CleanupVersion = 1;
    state.CleanupBitmap = 15;
    // The return's commitment is audited, its opening reserved.
    const auto committedID = cat::MobileDetachAuditRecordID(attempt, cat::kReturnCommitted);
    const cat::MobileDetachAuditRecord audit{std::string(cat::kMobileDetachAuditDomain),
                                             attempt,
                                             state.BootGeneration,
                                             std::string(cat::kReturnCommitted),
                                             state.TargetDigest,
                                             state.CommittedAtMS};
    cat::MobileDetachAuditIndex index{std::string(cat::kMobileDetachAuditIndexDomain), 1, {}};
    index.Entries.push_back({committedID, attempt, std::string(cat::kReturnCommitted),
                             std::string(cat::kAuditCommitted), state.CommittedAtMS,
                             state.CommittedAtMS + cat::kMobileDetachRetentionMS});
    index.Entries.push_back({cat::MobileDetachAuditRecordID(attempt, cat::kReturnOpened), attempt,
                             std::string(cat::kReturnOpened), std::string(cat::kAuditReserved), 0,
                             0});
    cat::SortMobileDetachAuditEntries(index.Entries);
    cspvault::Transaction tx;
    tx.Puts.push_back(
        TESTKIT_MUST(cat::testing_util::RawPut(committedID, cat::kPurposeAuditLog, 1, audit)));
    tx.Puts.push_back(TESTKIT_MUST(cat::testing_util::RawPut(cat::MobileDetachAuditIndexRecordID(),
                                                             cat::kPurposeAuditLog, 2, index)));
    tx.Puts.push_back(TESTKIT_MUST(cat::testing_util::RawPut(
        cat::MobileDetachStateRecordID(), cat::kPurposeMobileDetachState, 1, state)));
    ASSERT_FALSE(store.Commit(tx));
  }
  static attachsupervisor::AttachmentProposal Controller(std::uint8_t n) {
    auto p = attachsupervisor::testing_util::SampleProposal();
    p.ControllerIdentity = Filled<32>(n);
    return p;
  }

  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  SteppedTicks ticks;
  cspsupervisor::EffectiveConsent consent = attachsupervisor::testing_util::CompleteConsent();
  std::shared_ptr<Runtime> runtime;
};

TEST_F(RuntimeTest, LocalRuntimeRefusesAGateOtherThanModeTwoBeforeTheVault) {
  cspfeature::Gate off(0), other(3);
  // An absent vault would fail with its own text: the gate is judged first.
  EXPECT_ERROR(
      testkit::ErrorOf(newLocalRuntime(nullptr, cspvault::Store(), nullptr, nullptr, Clocks())),
      ErrRuntimeGate);
  EXPECT_ERROR(
      testkit::ErrorOf(newLocalRuntime(&off, cspvault::Store(), nullptr, nullptr, Clocks())),
      ErrRuntimeGate);
  EXPECT_ERROR(
      testkit::ErrorOf(newLocalRuntime(&other, cspvault::Store(), nullptr, nullptr, Clocks())),
      ErrRuntimeGate);
  EXPECT_ERROR(
      testkit::ErrorOf(newLocalRuntime(&gate, cspvault::Store(), nullptr, nullptr, Clocks())),
      ErrLocalRuntimeVault);
}

TEST_F(RuntimeTest, CompositionChecksComeFirst) {
  auto persistence = std::shared_ptr<cspsupervisor::VaultPersistence>(
      ASSERT_VALUE(cspsupervisor::NewVaultPersistence(store)));
  auto loader = std::make_shared<OpenLoader>(attachsupervisor::MobileGateState::kOpen);
  cspcompanionrecords::Settings invalid = cspcompanionrecords::DefaultSettings();
  invalid.MaximumAttachments = 4;
  cspfeature::Gate off(0);
  struct Row {
    const char* name;
    const cspfeature::Gate* gate;
    std::string origin;
    bool vault, persistence, loader;
    cspcompanionrecords::Settings settings;
  };
  const Row rows[] = {
      {"no gate", nullptr, "local_cli", true, true, true, cspcompanionrecords::DefaultSettings()},
      {"gate off", &off, "local_cli", true, true, true, cspcompanionrecords::DefaultSettings()},
      {"origin", &gate, "remote", true, true, true, cspcompanionrecords::DefaultSettings()},
      {"no vault", &gate, "local_cli", false, true, true, cspcompanionrecords::DefaultSettings()},
      {"no persistence", &gate, "mobile_bootstrap", true, false, true,
       cspcompanionrecords::DefaultSettings()},
      {"no loader", &gate, "local_cli", true, true, false, cspcompanionrecords::DefaultSettings()},
      {"settings", &gate, "local_cli", true, true, true, invalid},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_ERROR(testkit::ErrorOf(newRuntime(
                     row.gate, row.origin, row.vault ? store : cspvault::Store(), true,
                     row.persistence ? persistence : nullptr, row.loader ? loader : nullptr,
                     row.settings, nullptr, nullptr, Clocks())),
                 ErrRuntimeComposition);
  }
}

TEST_F(RuntimeTest, FailedStartsReturnTheirStepsError) {
  auto persistence = std::shared_ptr<cspsupervisor::VaultPersistence>(
      ASSERT_VALUE(cspsupervisor::NewVaultPersistence(store)));
  for (auto state : {attachsupervisor::MobileGateState::kDetached,
                     attachsupervisor::MobileGateState::kCommittedCleanupPending}) {
    auto loader = std::make_shared<OpenLoader>(state);
    EXPECT_ERROR(testkit::ErrorOf(newRuntime(&gate, "local_cli", store, true, persistence, loader,
                                             cspcompanionrecords::DefaultSettings(), nullptr,
                                             nullptr, Clocks())),
                 ErrMobileProductRequired);
  }
  // A start-request record that does not decode stops the build at the
  // broker, before any supervisor exists: the broker's own error.
  {
    const std::uint8_t garbage[] = {0xFF, 0x00};
    ASSERT_FALSE(RawPut(Filled<32>(0x51), cspstartrequest::kStartRecordPurpose,
                        cspstartrequest::kStartRecordSchema, garbage));
    auto broken = newRuntime(&gate, "local_cli", store, true, persistence,
                             std::make_shared<OpenLoader>(attachsupervisor::MobileGateState::kOpen),
                             cspcompanionrecords::DefaultSettings(), nullptr, nullptr, Clocks());
    ASSERT_FALSE(broken);
    EXPECT_FALSE(base::Is(broken.error(), ErrRuntimeComposition));
    cspvault::Transaction tx;
    tx.Deletes.push_back(Filled<32>(0x51));
    ASSERT_FALSE(store.Commit(tx));
  }
  // A start that fails leaves the supervisor faulted: its error is returned.
  EXPECT_ERROR(testkit::ErrorOf(newRuntime(
                   &gate, "local_cli", store, true, persistence, std::make_shared<FailingLoader>(),
                   cspcompanionrecords::DefaultSettings(), nullptr, nullptr, Clocks())),
               attachsupervisor::ErrStartupAuthority);
  // The same vault builds a runtime once the gate is open: the failed builds
  // left no supervisor state or start request behind.
  auto loader = std::make_shared<OpenLoader>(attachsupervisor::MobileGateState::kOpen);
  runtime =
      ASSERT_VALUE(newRuntime(&gate, "local_cli", store, true, persistence, loader,
                              cspcompanionrecords::DefaultSettings(), nullptr, nullptr, Clocks()));
  EXPECT_EQ(runtime->State(), "WAITING");
}

// Steps after the supervisor started, failed through what they read from
// the vault: a record of theirs that does not decode. Each returns its
// step's error; once the record is gone the same vault builds a runtime,
// so the failed build left no boot, lease or start request behind.
TEST_F(RuntimeTest, StepsAfterTheStartFailOnRecordsThatDoNotDecode) {
  auto persistence = std::shared_ptr<cspsupervisor::VaultPersistence>(
      ASSERT_VALUE(cspsupervisor::NewVaultPersistence(store)));
  auto loader = std::make_shared<OpenLoader>(attachsupervisor::MobileGateState::kOpen);
  const std::uint8_t garbage[] = {0xFF, 0x00};
  struct Row {
    const char* name;
    cspvault::RecordID id;
    std::string_view purpose;
    std::uint64_t schema;
    base::Error want;
  };
  const Row rows[] = {
      {"clean-up intents", Filled<32>(0x61), cspsupervisor::kReconciliationCleanupKind.Purpose,
       cspsupervisor::kReconciliationCleanupKind.SchemaVersion, ErrCleanupInventory},
      {"endpoint lifecycle", cspendpointcatalog::lifecycleRecordID(),
       cspendpointcatalog::kPurposeCatalog, cspendpointcatalog::kSchemaLifecycle,
       cspendpointcatalog::ErrLifecycleRecord},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(RawPut(row.id, row.purpose, row.schema, garbage));
    auto broken = newRuntime(&gate, "local_cli", store, true, persistence, loader,
                             cspcompanionrecords::DefaultSettings(), nullptr, nullptr, Clocks());
    ASSERT_FALSE(broken);
    EXPECT_ERROR(broken.error(), row.want);
    cspvault::Transaction tx;
    tx.Deletes.push_back(row.id);
    ASSERT_FALSE(store.Commit(tx));
    auto built = ASSERT_VALUE(newRuntime(&gate, "local_cli", store, true, persistence, loader,
                                         cspcompanionrecords::DefaultSettings(), nullptr, nullptr,
                                         Clocks()));
    EXPECT_EQ(built->State(), "WAITING");
    EXPECT_FALSE(built->Close(""));
  }
}

// The Mobile detach coordinator is built through its own checks: an adapter
// of another clean-up version stops the build with the coordinator's error.
TEST_F(RuntimeTest, AProductAdapterOfAnotherCleanupVersionStopsTheBuild) {
  cspendpointcatalog::testing_util::FakeProductAdapter product;
  product.version = 2;
  EXPECT_ERROR(testkit::ErrorOf(newLocalRuntime(&gate, store, &product, nullptr, Clocks())),
               cspendpointcatalog::ErrCoordinatorConfiguration);
  product.version = 1;
  runtime = ASSERT_VALUE(newLocalRuntime(&gate, store, &product, nullptr, Clocks()));
  EXPECT_EQ(runtime->State(), "WAITING");
  EXPECT_TRUE(product.log.Calls().empty());  // an open gate needs no recovery
}

// A return the previous run left half done (the vault's state "RETURNING")
// is recovered by the product adapter; an adapter that cannot stage the
// return fails the build with the coordinator's error, having been asked
// once, and leaves the vault as it was.
TEST_F(RuntimeTest, AHalfFinishedReturnThatCannotBeRecoveredStopsTheBuild) {
  namespace cat = cspendpointcatalog;
  ASSERT_NO_FATAL_FAILURE(WriteHalfFinishedReturn());

  // Twice: the first failure left no boot, lease or half-made record that
  // would change the second build.
  for (int build = 1; build <= 2; ++build) {
    SCOPED_TRACE(build);
    cat::testing_util::FakeProductAdapter product;
    product.stageFails = true;
    EXPECT_ERROR(testkit::ErrorOf(newLocalRuntime(&gate, store, &product, nullptr, Clocks())),
                 cat::ErrMobileRecoveryReadiness);
    EXPECT_EQ(product.log.Calls(), (std::vector<std::string>{"stage"}));
    EXPECT_EQ(cat::testing_util::PersistentState(store), "RETURNING 15");
  }
  EXPECT_EQ(ticks.Made(), 0) << "a failed build starts no lifecycle task";
}

// The product adapter that recovers a return is given at most 30 s on the
// runtime's continuous clock.
TEST_F(RuntimeTest, TheRecoveryOfAHalfFinishedReturnIsBoundedToThirtySeconds) {
  ASSERT_NO_FATAL_FAILURE(WriteHalfFinishedReturn());
  class deadlineAdapter final : public cspendpointcatalog::MobileDetachProductAdapter {
   public:
    base::Error ApplyMobileDetachCleanup(
        const base::Context*, const cspendpointcatalog::MobileDetachProductCleanup&) override {
      return base::Error::Fixed("no cleanup expected");
    }
    std::uint64_t MobileDetachCleanupVersion() override { return 1; }
    base::Result<std::shared_ptr<cspendpointcatalog::MobileReturnReadinessLease>> StageMobileReturn(
        const base::Context* ctx, const cspendpointcatalog::BootGeneration&) override {
      deadline = ctx->Deadline();
      return base::Fail(base::Error::Fixed("product not ready"));
    }
    std::optional<base::ContinuousTime> deadline;
  } product;
  base::ManualContinuousClock clock(base::ContinuousTime::FromNanos(5'000'000'000));
  RuntimeClocks clocks = Clocks();
  clocks.continuous = &clock;
  EXPECT_ERROR(testkit::ErrorOf(newLocalRuntime(&gate, store, &product, nullptr, clocks)),
               cspendpointcatalog::ErrMobileRecoveryReadiness);
  ASSERT_TRUE(product.deadline.has_value());
  EXPECT_EQ(*product.deadline - clock.Now(), kMobileRecoveryLimit);
  EXPECT_EQ(kMobileRecoveryLimit, std::chrono::seconds(30));
}

TEST_F(RuntimeTest, ASupervisorThatStopsByItselfClosesTheRuntimeWithinOneTick) {
  ASSERT_NO_FATAL_FAILURE(StoreSettings(false, false, 1));
  ASSERT_NO_FATAL_FAILURE(Build());
  auto owned = std::make_shared<std::atomic<int>>(0);
  ASSERT_FALSE(runtime->registerOwned(std::make_shared<RecordingOwner>([owned] { ++*owned; })));
  ASSERT_TRUE(ticks.Tick());  // an idle tick changes nothing
  ticks.WaitForWaits(2);
  EXPECT_FALSE(runtime->Done()->Notified());

  auto a = ASSERT_VALUE(runtime->ProposeAttachment(Controller(1)));
  ASSERT_FALSE(runtime->supervisor()->Revoke(a->ID, "test_end"));
  ASSERT_EQ(runtime->State(), "STOPPED");  // KeepWaiting false: the boot ended

  ASSERT_TRUE(ticks.Tick());
  ASSERT_FALSE(runtime->Done()->Wait(base::Context::Background()));
  EXPECT_EQ(*owned, 1);
  EXPECT_TRUE(runtime->localAccess().closed());
  const base::Error first = runtime->Close("x");
  EXPECT_EQ(static_cast<bool>(first), false);
  EXPECT_EQ(static_cast<bool>(runtime->Close("y")), static_cast<bool>(first));
  EXPECT_EQ(*owned, 1);
}

TEST_F(RuntimeTest, CloseClosesOwnersNewestFirstAndRefusesLateOwners) {
  ASSERT_NO_FATAL_FAILURE(Build());
  std::vector<std::string> seen;
  auto owner = [&](std::string name) {
    return std::make_shared<RecordingOwner>([&seen, name] { seen.push_back(name); });
  };
  auto a = owner("A"), b = owner("B"), c = owner("C"), gone = owner("gone");
  ASSERT_FALSE(runtime->registerOwned(a));
  ASSERT_FALSE(runtime->registerOwned(gone));
  ASSERT_FALSE(runtime->registerOwned(b));
  ASSERT_FALSE(runtime->registerOwned(c));
  runtime->unregisterOwned(gone.get());
  runtime->unregisterOwned(gone.get());  // not found: nothing
  EXPECT_ERROR(runtime->registerOwned(nullptr), cspsessionhosts::ErrRuntimeOwnerRejected);

  EXPECT_FALSE(runtime->Close(""));
  EXPECT_EQ(seen, (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_TRUE(runtime->Done()->Notified());
  EXPECT_EQ(runtime->State(), "STOPPED");
  EXPECT_TRUE(runtime->localAccess().closed());

  EXPECT_ERROR(runtime->registerOwned(owner("late")), cspsessionhosts::ErrRuntimeClosed);
  EXPECT_EQ(seen.back(), "late");
}

// The customer application reads the runtime's own local access records.
TEST_F(RuntimeTest, LocalAccessLookUpsReadTheRuntimesTable) {
  ASSERT_NO_FATAL_FAILURE(Build());
  const base::WallTime now = base::SystemWallClock().Now();
  csploginflow::OfferSummary summary;
  summary.AttachmentID = Filled<32>(0xA1);
  summary.ChannelSlotID = Filled<32>(0xB1);
  summary.Generation = 1;
  summary.ExpiresAt = *now.Add(std::chrono::seconds(60));
  cspsessionhosts::CooperativeCandidateOverview candidate;
  candidate.AttachmentID = summary.AttachmentID;
  candidate.BootGeneration = runtime->supervisor()->BootGeneration().bytes();
  candidate.ConsentRecordHash = Filled<32>(0xC1);
  candidate.EffectiveGrantHash = Filled<32>(0xC2);
  candidate.GrantVersion = 3;
  candidate.AuthorizationExpiry = *now.Add(std::chrono::hours(1));
  const cspcompanionrecords::LocalAccessKey key =
      cspsessionhosts::localAccessKey(summary, candidate);
  EXPECT_FALSE(runtime->LookupLocalAccess(key));

  ASSERT_FALSE(runtime->localAccess().rememberLocalAccess(
      csplocalaccess::Session{{true, "view"}, "ABCDE-23456", false}, summary, candidate, now));
  auto record = runtime->LookupLocalAccess(key);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->committed);
  EXPECT_EQ(record->admission, nullptr);

  EXPECT_FALSE(runtime->Close(""));
  EXPECT_FALSE(runtime->LookupLocalAccess(key));
}

TEST(RuntimeAbsentTest, AnAbsentRuntimeIsStoppedAndDone) {
  EXPECT_EQ(RuntimeState(nullptr), "STOPPED");
  EXPECT_TRUE(RuntimeDone(nullptr)->Notified());
}

TEST_F(RuntimeTest, CooperativeOverviewFollowsTheActiveAttachments) {
  ASSERT_NO_FATAL_FAILURE(StoreSettings(true, true, 2));
  ASSERT_NO_FATAL_FAILURE(Build());
  EXPECT_EQ(runtime->settings().MaximumAttachments, 2);

  auto none = runtime->CooperativeAdmissionOverview();
  EXPECT_TRUE(none.Enabled);
  EXPECT_FALSE(none.SecondControllerWarningRequired);
  EXPECT_EQ(none.WarningCode, "");
  EXPECT_ERROR(testkit::ErrorOf(runtime->PrepareCooperativeAdmission(&consent, Controller(2))),
               cspsessionhosts::ErrCooperativeWarningNotCurrent);

  ASSERT_VALUE(runtime->proposeJoinAttachment(Controller(1), consent));
  auto one = runtime->CooperativeAdmissionOverview();
  EXPECT_TRUE(one.SecondControllerWarningRequired);
  EXPECT_EQ(one.WarningCode, "cooperative_same_user_not_isolated");
  EXPECT_EQ(one.ActiveAttachments.size(), 1u);

  // Without a confirmation the supervisor refuses the second controller.
  EXPECT_FALSE(runtime->proposeJoinAttachment(Controller(2), consent));
  auto prompt = ASSERT_VALUE(runtime->PrepareCooperativeAdmission(&consent, Controller(2)));
  EXPECT_EQ(prompt.Overview.WarningCode, "cooperative_same_user_not_isolated");
  EXPECT_EQ(prompt.Candidate.BootGeneration, runtime->supervisor()->BootGeneration().bytes());
  ASSERT_FALSE(runtime->ConfirmCooperativeAdmission(prompt.Confirmation));
  ASSERT_VALUE(runtime->proposeJoinAttachment(Controller(2), consent));

  auto two = runtime->CooperativeAdmissionOverview();
  EXPECT_FALSE(two.SecondControllerWarningRequired);
  EXPECT_EQ(two.WarningCode, "");
  EXPECT_ERROR(testkit::ErrorOf(runtime->PrepareCooperativeAdmission(&consent, Controller(3))),
               cspsessionhosts::ErrCooperativeWarningNotCurrent);
}

TEST_F(RuntimeTest, CooperativeAdmissionNeedsThePilot) {
  ASSERT_NO_FATAL_FAILURE(Build());  // defaults: pilot off, one attachment
  ASSERT_VALUE(runtime->ProposeAttachment(Controller(1)));
  EXPECT_FALSE(runtime->CooperativeAdmissionOverview().Enabled);
  EXPECT_ERROR(testkit::ErrorOf(runtime->PrepareCooperativeAdmission(&consent, Controller(2))),
               cspsessionhosts::ErrCooperativeNotEnabled);
}

TEST_F(RuntimeTest, PreparedReconciliationRevokesEachActiveAttachmentOnce) {
  ASSERT_NO_FATAL_FAILURE(StoreSettings(true, true, 2));
  ASSERT_NO_FATAL_FAILURE(Build());
  auto a = ASSERT_VALUE(runtime->proposeJoinAttachment(Controller(1), consent));
  auto prompt = ASSERT_VALUE(runtime->PrepareCooperativeAdmission(&consent, Controller(2)));
  ASSERT_FALSE(runtime->ConfirmCooperativeAdmission(prompt.Confirmation));
  auto b = ASSERT_VALUE(runtime->proposeJoinAttachment(Controller(2), consent));

  EXPECT_FALSE(runtime->revokePreparedReconciliationAttachments(
      {a->ID.bytes(), Filled<32>(0x7E), a->ID.bytes()}));
  EXPECT_EQ(a->State(), attachsupervisor::AttachmentState::kRevoked);
  EXPECT_ERROR(runtime->revokePreparedReconciliationAttachments(
                   {cspsupervisor::ReconcileID{}, b->ID.bytes()}),
               cspsessionhosts::ErrReconciliationCleanupRejected);
  EXPECT_EQ(b->State(), attachsupervisor::AttachmentState::kProposed);
}

TEST(RuntimeCleanupTest, ReplayNeedsSupervisorPersistenceAndTime) {
  EXPECT_ERROR(replayPreparedReconciliationCleanup(nullptr, nullptr, base::SystemWallClock().Now()),
               ErrCleanupReplayUnavailable);
  EXPECT_ERROR(revokePreparedReconciliationAttachments(nullptr, {}),
               cspsessionhosts::ErrReconciliationCleanupUnavailable);
}

TEST_F(RuntimeTest, CurlManagerIsBuiltOnceAndKeptAfterClose) {
  ASSERT_NO_FATAL_FAILURE(Build());
  auto first = ASSERT_VALUE(runtime->NewCurlManager());
  auto second = ASSERT_VALUE(runtime->NewCurlManager());
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(first->Boot(), runtime->supervisor()->BootGeneration());
  ASSERT_FALSE(runtime->Close(""));
  // Kept: a manager built before close is handed out again.
  EXPECT_EQ(ASSERT_VALUE(runtime->NewCurlManager()).get(), first.get());
}

TEST_F(RuntimeTest, CurlManagerAfterCloseWithoutOneIsUnavailable) {
  ASSERT_NO_FATAL_FAILURE(Build());
  ASSERT_FALSE(runtime->Close(""));
  EXPECT_ERROR(testkit::ErrorOf(runtime->NewCurlManager()), ErrCurlManagerUnavailable);
}

TEST_F(RuntimeTest, MobileOperationsNeedTheProductAdapter) {
  ASSERT_NO_FATAL_FAILURE(Build());
  EXPECT_ERROR(testkit::ErrorOf(runtime->PrepareMobileDetach()), ErrMobileDetachControlUnavailable);
  EXPECT_ERROR(runtime->DetachMobile(base::Context::Background(), {}),
               ErrMobileDetachControlUnavailable);
  EXPECT_ERROR(testkit::ErrorOf(runtime->PrepareMobileReturn()), ErrMobileReturnControlUnavailable);
  EXPECT_ERROR(runtime->ReturnMobile(base::Context::Background(), {}),
               ErrMobileReturnControlUnavailable);
}

TEST_F(RuntimeTest, DetachStreamsRefuseAnEarlierBoot) {
  ASSERT_NO_FATAL_FAILURE(Build());
  auto earlier = runtime->supervisor()->BootGeneration().bytes();
  earlier[0] ^= 1;
  EXPECT_ERROR(testkit::ErrorOf(runtime->mobileDetachStreams().CurrentMobileDetachStreams(earlier)),
               cspcompanionrecords::ErrCurrentMobileDetachStreamAuthority);
}

TEST_F(RuntimeTest, StartServicesOnlyWithAControlTransport) {
  ASSERT_NO_FATAL_FAILURE(Build());
  EXPECT_EQ(runtime->startLink(), nullptr);
  ASSERT_FALSE(runtime->Close(""));
  runtime.reset();

  testkit::ScriptedPhone phone;
  ASSERT_NO_FATAL_FAILURE(Build(&phone));
  EXPECT_NE(runtime->startLink(), nullptr);
  EXPECT_NE(runtime->endpointAPI(), nullptr);
  ASSERT_FALSE(runtime->Close(""));  // closes the start endpoint's task
}

TEST_F(RuntimeTest, AProductCurlHostOverTheRuntimeIsClosedWithIt) {
  using namespace std::chrono_literals;
  ASSERT_NO_FATAL_FAILURE(Build());
  testkit::FakeConsentBuilders builders;
  testkit::FakeLocalGUI gui;
  cspsessionhosts::testing_util::RecordingCallers callers;
  testkit::FakeProductCurlFronts fronts;
  const cspcurl::Instant now(
      std::chrono::milliseconds(*base::SystemWallClock().Now().UnixMillis()));
  auto config = ASSERT_VALUE(cspsessionhosts::NewMaintenanceProductCurlConfig(
      builders, now, now + 1h, "lan", gui.Consent(), "127.0.0.1:0", "192.168.1.20", "", "",
      gui.Cooperative(), callers.Factory()));
  cspsupervisor::ConsentRequest consent = config.consent();
  consent.CompanionName = "Workstation";
  cspsessionhosts::productCurlTarget target{"companion",
                                            "companion:123456789",
                                            "quorvel-stack-companion",
                                            cspidentity::Realm("example.test"),
                                            consent,
                                            config.consent().EffectiveCapabilities,
                                            cspsessionhosts::productCurlNativeCategories};
  auto host = ASSERT_VALUE(cspsessionhosts::ProductCurlHost::startProductCurlHost(
      base::Context::Background(), runtime, target, config, fronts.Factory()));
  {
    std::lock_guard lock(fronts.Mu);
    ASSERT_EQ(fronts.Configs.size(), 1u);
    EXPECT_EQ(fronts.Configs[0].Manager, ASSERT_VALUE(runtime->NewCurlManager()));
  }
  EXPECT_FALSE(host->Done()->Notified());
  ASSERT_FALSE(runtime->Close(""));
  EXPECT_TRUE(host->Done()->Notified());
  gui.EndSession();
}

// The release is read from the package's source on every call, at the time
// asked, and its error is passed as is; without a source it is unavailable.
TEST_F(RuntimeTest, PackagedReleaseIsReadAfreshFromThePackagesSource) {
  ASSERT_NO_FATAL_FAILURE(Build());
  const base::WallTime t1 = base::WallTime::FromUnixMillis(1'700'000'000'000);
  const base::WallTime t2 = base::WallTime::FromUnixMillis(1'700'000'060'000);
  EXPECT_ERROR(testkit::ErrorOf(runtime->packagedProductRelease(t1)),
               ErrPackagedReleaseUnavailable);

  const base::Error trustDown = base::Error::Fixed("embedded Companion package trust unavailable");
  std::vector<base::WallTime> asked;
  bool fail = false;
  runtime->setPackagedProductRelease(
      [&](base::WallTime now) -> base::Result<cspsessionhosts::PackagedProductRelease> {
        asked.push_back(now);
        if (fail) return base::Fail(trustDown);
        return cspsessionhosts::PackagedProductRelease{
            {}, {base::Bytes(32, static_cast<std::uint8_t>(asked.size()))}};
      });
  auto first = ASSERT_VALUE(runtime->packagedProductRelease(t1));
  auto second = ASSERT_VALUE(runtime->packagedProductRelease(t2));
  EXPECT_EQ(first.Roots, std::vector<base::Bytes>{base::Bytes(32, 1)});
  EXPECT_EQ(second.Roots, std::vector<base::Bytes>{base::Bytes(32, 2)});
  fail = true;
  auto failed = runtime->packagedProductRelease(t2);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(trustDown)) << failed.error();
  EXPECT_EQ(asked, (std::vector<base::WallTime>{t1, t2, t2}));

  runtime->setPackagedProductRelease(nullptr);
  EXPECT_ERROR(testkit::ErrorOf(runtime->packagedProductRelease(t1)),
               ErrPackagedReleaseUnavailable);
}

TEST_F(RuntimeTest, CurrentTimeFollowsTheOwnerClock) {
  ASSERT_NO_FATAL_FAILURE(Build());
  const auto fixed = base::WallTime::FromUnixMillis(1760000000123);
  runtime->setOwnerClock([fixed] { return fixed; });
  EXPECT_EQ(runtime->currentTime(), fixed);
  runtime->setOwnerClock({});
  EXPECT_NE(runtime->currentTime(), fixed);
}

TEST_F(RuntimeTest, ConcurrentClosesRaceOwnersAndTicks) {
  ASSERT_NO_FATAL_FAILURE(Build());
  constexpr int kThreads = 4;
  std::atomic<int> registered{0}, closedOwners{0};
  std::vector<base::Error> results(kThreads);
  std::latch start(2 * kThreads + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = runtime->Close(i % 2 ? "" : "racing_close");
    });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int k = 0; k < 8; ++k) {
        auto o = std::make_shared<RecordingOwner>([&] { ++closedOwners; });
        ++registered;
        (void)runtime->registerOwned(o);
      }
    });
  }
  std::thread ticker([&] {
    start.arrive_and_wait();
    // Ticks until a close has stopped the task.
    while (ticks.Tick()) {
    }
  });
  for (auto& t : threads) t.join();
  ticker.join();
  EXPECT_EQ(closedOwners.load(), registered.load());  // every owner closed, once
  for (const auto& r : results) EXPECT_EQ(static_cast<bool>(r), static_cast<bool>(results[0]));
  EXPECT_TRUE(runtime->Done()->Notified());
}

}  // namespace
}  // namespace cspcompanionruntime
