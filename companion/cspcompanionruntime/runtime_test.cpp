#include "companion/cspcompanionruntime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/attachsupervisor/mobile_detach_startup.h"
#include "companion/cspcompanionrecords/runtime_mobile_detach_streams.h"
#include "companion/cspcompanionrecords/settings_store.h"
#include "companion/cspcompanionruntime/runtime_fixture_testing.h"
#include "companion/cspcurlruntime/manager.h"
#include "companion/cspendpointcatalog/vault_errors.h"
#include "companion/cspendpointcatalog/vault_records.h"
#include "companion/csplocalaccess/policy.h"
#include "companion/cspsessionhosts/local_access_table.h"
#include "companion/cspstartrequest/vault_persistence.h"
#include "companion/cspsupervisor/record_id.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"
#include "testkit/scripted_phone.h"

namespace cspcompanionruntime {
namespace {

using cspsupervisor::testing_util::Filled;
using runtime_test::RuntimeTest;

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
