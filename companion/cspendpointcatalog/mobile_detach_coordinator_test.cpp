// The coordinator with the real supervisor and a fake product: a whole
// detach and return with the gate and the records checked at every step, the
// refusals before a commit (nothing written, gate reopened), what a restart
// finds and how Recover finishes it.
#include "companion/cspendpointcatalog/mobile_detach_coordinator.h"

#include <gtest/gtest.h>

#include <future>

#include "companion/cspendpointcatalog/mobile_detach_coordinator_testing.h"
#include "companion/cspvault/store_errors.h"
#include "companion/cspvault/store_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"

namespace cspendpointcatalog {
namespace {

using namespace testing_util;

const base::Context kBackground = base::Context::Background();
const base::Context* const kCtx = &kBackground;

class MobileCoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override { store = TESTKIT_MUST(CreateVault(root, io)); }
  void TearDown() override {
    run.reset();
    (void)store.Close();
  }

  // A new run of the companion over the same vault (the previous one ended).
  CoordinatorRun& Restart() {
    run.reset();
    run = std::make_unique<CoordinatorRun>(store);
    EXPECT_FALSE(run->startError) << run->startError;
    return *run;
  }

  std::shared_ptr<cspvault::MemoryRootIO> io = std::make_shared<cspvault::MemoryRootIO>();
  std::string root = "/memory/vault";
  cspvault::Store store;
  std::unique_ptr<CoordinatorRun> run;
};

TEST_F(MobileCoordinatorTest, ConfigurationIsChecked) {
  CoordinatorRun& r = Restart();
  FakeProductAdapter other;
  other.version = 2;
  EXPECT_RESULT_ERROR(NewMobileDetachCoordinator(r.sup, store, &r.source, &other),
                      ErrCoordinatorConfiguration);
  EXPECT_RESULT_ERROR(NewMobileDetachCoordinator(nullptr, store, &r.source, &r.product),
                      ErrCoordinatorConfiguration);
  EXPECT_RESULT_ERROR(NewMobileDetachCoordinator(r.sup, cspvault::Store(), &r.source, &r.product),
                      ErrCoordinatorConfiguration);
  EXPECT_RESULT_ERROR(NewMobileDetachCoordinator(r.sup, store, nullptr, &r.product),
                      ErrCoordinatorConfiguration);
  EXPECT_RESULT_ERROR(NewMobileDetachCoordinator(r.sup, store, &r.source, nullptr),
                      ErrCoordinatorConfiguration);
}

// The gate and the records at every point the coordinator hands control to
// the stream source or the product, and the gate at the moment each of its
// vault commits lands, through a detach and a return of two attachments
// (served in descending order).
TEST(MobileCoordinatorLockstep, DetachAndReturnMoveGateAndRecordsInLockstep) {
  platform::ScratchDir scratch;
  const std::string root = scratch / "vault";
  auto hooked = std::make_shared<cspvault::store_testing::HookedRootIO>(root);
  auto created = cspvault::createWithRootIO(root, hooked, kPassphrase, At(kT0), {});
  ASSERT_TRUE(created) << created.error();
  cspvault::Store store = *created;
  {
    CoordinatorRun r(store);
    r.Serve(0xA2);
    r.Serve(0xA1);
    const std::uint64_t generation = r.GateGeneration();
    std::vector<std::string> seen;
    auto note = [&](const std::string& point) {
      seen.push_back(point + ": " + r.Gate() + " / " + PersistentState(store));
    };
    // The head is replaced: that commit is durable. The vault cannot be read
    // from inside its own commit; the next point shows what it wrote.
    hooked->onPublish = [&](int, bool after, std::string_view dir, std::string_view) {
      if (after && dir == cspvault::kHeadsDirectory) seen.push_back("commit: " + r.Gate());
      return base::Error();
    };
    r.source.onCall = [&] { note("resolve"); };
    r.product.onCleanup = [&](const MobileDetachProductCleanup& c) {
      note("cleanup " + std::to_string(c.Step));
    };
    r.product.onStage = [&] { note("stage"); };
    r.product.revalidate = [&](int n) {
      note(n == 1 ? "effect readiness" : "completion readiness");
      return base::Error();
    };

    ASSERT_FALSE(r.DetachNow(kCtx));
    note("detached");
    EXPECT_EQ(r.GateGeneration(), generation);
    for (const auto& s : r.streams)
      EXPECT_EQ(MobileEndpoint(store, s->attachment(), r.boot), "detached");
    hooked->onPublish = nullptr;
    r.ConfirmAll();
    hooked->onPublish = [&](int, bool after, std::string_view dir, std::string_view) {
      if (after && dir == cspvault::kHeadsDirectory) seen.push_back("commit: " + r.Gate());
      return base::Error();
    };
    ASSERT_FALSE(r.ReturnNow(kCtx));
    note("returned");
    hooked->onPublish = nullptr;

    const std::vector<std::string> want = {
        "resolve: CLOSING / none",
        "commit: CLOSING",  // the detach effect
        "cleanup 0: COMMITTED_CLEANUP_PENDING / COMMITTED_CLEANUP_PENDING 0",
        "commit: COMMITTED_CLEANUP_PENDING",
        "cleanup 1: COMMITTED_CLEANUP_PENDING / COMMITTED_CLEANUP_PENDING 1",
        "commit: COMMITTED_CLEANUP_PENDING",
        "cleanup 2: COMMITTED_CLEANUP_PENDING / COMMITTED_CLEANUP_PENDING 3",
        "commit: COMMITTED_CLEANUP_PENDING",
        "cleanup 3: COMMITTED_CLEANUP_PENDING / COMMITTED_CLEANUP_PENDING 7",
        "commit: COMMITTED_CLEANUP_PENDING",
        "detached: DETACHED / DETACHED 15",
        "stage: DETACHED / DETACHED 15",
        "resolve: DETACHED / DETACHED 15",
        "effect readiness: DETACHED / DETACHED 15",
        "commit: DETACHED",  // the return effect
        "completion readiness: RETURNING / RETURNING 15",
        "commit: RETURNING",  // the completion
        "returned: OPEN / OPEN 0",
    };
    EXPECT_EQ(seen, want);
    EXPECT_EQ(r.GateGeneration(), generation + 1);
    for (const auto& s : r.streams)
      EXPECT_EQ(MobileEndpoint(store, s->attachment(), r.boot), "available");
    EXPECT_EQ(r.product.log.Count("commit"), 1);
    EXPECT_EQ(r.product.log.Count("release"), 0);
    EXPECT_EQ(r.product.stagedBoot, r.boot);

    const auto snapshot = TESTKIT_MUST(LoadMobileDetachVaultSnapshot(store));
    ASSERT_EQ(snapshot.StateRecord->Targets.size(), 2u);
    EXPECT_EQ(snapshot.StateRecord->Targets[0].AttachmentID, Attachment(0xA1));
    EXPECT_EQ(snapshot.AuditIndex->Entries.size(), 4u);
    // Another round runs on the same records.
    r.source.onCall = nullptr;
    r.product.onCleanup = nullptr;
    r.ConfirmAll();
    ASSERT_FALSE(r.DetachNow(kCtx));
    EXPECT_EQ(PersistentState(store), "DETACHED 15");
  }
  ASSERT_FALSE(store.Close());
}

// Failures before the effect commits: the gate reopens with the next
// generation, nothing is written, and the product is never asked.
TEST_F(MobileCoordinatorTest, DetachFailuresBeforeTheCommitRollBack) {
  struct Case {
    std::string name;
    std::function<void(CoordinatorRun&)> arrange;
    base::Error want;
  };
  // Runs `change` at the journal check made once the channels are held, that
  // is after the targets were resolved and before the effect.
  auto afterResolution = [](CoordinatorRun& r, std::function<void(CoordinatorRun&)> change) {
    r.blocker.during = [&r, change, calls = std::make_shared<int>(0)] {
      if (++*calls == 2) change(r);
    };
  };
  const std::vector<Case> cases = {
      {"durable blocker", [](CoordinatorRun& r) { r.blocker.blocked = true; },
       attachsupervisor::ErrDetachSpecializedNotDrained},
      {"stream source fails",
       [](CoordinatorRun& r) { r.source.fail = base::Error::Fixed("no streams here"); },
       ErrDetachStreamAuthority},
      {"no stream", [](CoordinatorRun& r) { r.source.streams.clear(); }, ErrDetachStreamAuthority},
      {"stream twice",
       [](CoordinatorRun& r) { r.source.streams.push_back(r.source.streams.front()); },
       ErrDetachStreamDuplicated},
      {"catalog change after resolution",
       [&](CoordinatorRun& r) {
         afterResolution(r, [](CoordinatorRun& run) {
           VaultStream& s = *run.streams.front();
           ASSERT_TRUE(s.Publish("companion", kStateDegraded, kReasonTransportLost, run.Time()));
           ASSERT_TRUE(
               s.Publish("companion", kStateAvailable, kReasonTransportRestored, run.Time()));
         });
       },
       ErrMobileStaleAuthority},
      {"confirmation change after resolution",
       [&](CoordinatorRun& r) {
         afterResolution(
             r, [](CoordinatorRun& run) { ConfirmOnSlot(*run.streams.front(), 0xA1, run.Time()); });
       },
       attachsupervisor::ErrDetachLeaseTargetChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run.reset();
    (void)store.Close();
    io = std::make_shared<cspvault::MemoryRootIO>();
    store = TESTKIT_MUST(CreateVault(root, io));
    CoordinatorRun& r = Restart();
    r.Serve(0xA1);
    const std::uint64_t generation = r.GateGeneration();
    c.arrange(r);
    EXPECT_ERROR(r.DetachNow(kCtx), c.want);
    EXPECT_EQ(r.Gate(), "OPEN");
    EXPECT_EQ(r.GateGeneration(), generation + 1);
    EXPECT_EQ(PersistentState(store), "none");
    EXPECT_EQ(MobileEndpoint(store, Attachment(0xA1), r.boot), "available");
    EXPECT_TRUE(r.product.log.Calls().empty());
  }
}

// The context ends while the detach waits for a running "mobile_only"
// operation: rolled back, the gate OPEN with the next generation.
TEST_F(MobileCoordinatorTest, TheContextEndingDuringTheDrainRollsBack) {
  CoordinatorRun& r = Restart();
  r.Serve(0xA1);
  auto admission = ASSERT_VALUE(
      r.sup->AcquireOperationAdmission({r.served.front().Attachment->ID, r.sup->BootGeneration(),
                                        attachsupervisor::EndpointDependency::kMobileOnly, true}));
  const std::uint64_t generation = r.GateGeneration();
  auto [ctx, cancel] = base::WithCancel(kBackground);
  auto detach = std::async(std::launch::async, [&, ctx = &ctx] { return r.DetachNow(ctx); });
  // Confirmed (the gate is CLOSING) and waiting, or about to wait, for the
  // admission; cancelling either way ends the wait.
  ASSERT_TRUE(
      attachsupervisor::testing_util::EventuallyTrue([&] { return r.Gate() == "CLOSING"; }));
  cancel();
  EXPECT_ERROR(attachsupervisor::testing_util::Watchdog(detach, "the detach"),
               attachsupervisor::ErrDetachDrainCancelled);
  EXPECT_EQ(r.Gate(), "OPEN");
  EXPECT_EQ(r.GateGeneration(), generation + 1);
  EXPECT_EQ(PersistentState(store), "none");
  admission->Release();
}

// The effect's commit reaches the disk but its outcome is reported unknown
// (the head's directory flush failed): the gate is not reopened, since the
// records may say COMMITTED_CLEANUP_PENDING, and the next start recovers from
// what is on disk.
TEST(MobileCoordinatorOutcome, AnUnknownCommitOutcomeIsNotRolledBack) {
  platform::ScratchDir scratch;
  const std::string root = scratch / "vault";
  auto hooked = std::make_shared<cspvault::store_testing::HookedRootIO>(root);
  auto created = cspvault::createWithRootIO(root, hooked, kPassphrase, At(kT0), {});
  ASSERT_TRUE(created) << created.error();
  cspvault::Store vault = *created;
  {
    CoordinatorRun r(vault);
    r.Serve(0xA1);
    // The third durable blocker question is the effect lease's entry, just
    // before the commit.
    r.blocker.during = [&, calls = std::make_shared<int>(0)] {
      if (++*calls != 3) return;
      hooked->onPublish = [](int, bool after, std::string_view dir, std::string_view) {
        if (after && dir == cspvault::kHeadsDirectory)
          return cspvault::store_testing::UnflushedError();
        return base::Error();
      };
    };
    const base::Error err = r.DetachNow(kCtx);
    EXPECT_TRUE(base::Is(err, cspvault::ErrPublicationOutcomeUnknown)) << err;
    EXPECT_EQ(r.Gate(), "CLOSING");
    EXPECT_TRUE(r.product.log.Calls().empty());
    EXPECT_FALSE(r.coordinator->PrepareLocalAction());
  }
  (void)vault.Close();
  cspvault::Store again = ASSERT_VALUE(OpenVault(root, nullptr));
  EXPECT_EQ(PersistentState(again), "COMMITTED_CLEANUP_PENDING 0");
  {
    CoordinatorRun next(again);
    EXPECT_EQ(next.Gate(), "COMMITTED_CLEANUP_PENDING");
    ASSERT_FALSE(next.coordinator->Recover(kCtx));
    EXPECT_EQ(next.Gate(), "DETACHED");
  }
  ASSERT_FALSE(again.Close());
}

// The same for the return effect: the return is not cleared.
TEST(MobileCoordinatorOutcome, AnUnknownReturnOutcomeIsNotCleared) {
  platform::ScratchDir scratch;
  const std::string root = scratch / "vault";
  auto hooked = std::make_shared<cspvault::store_testing::HookedRootIO>(root);
  auto created = cspvault::createWithRootIO(root, hooked, kPassphrase, At(kT0), {});
  ASSERT_TRUE(created) << created.error();
  cspvault::Store vault = *created;
  {
    CoordinatorRun r(vault);
    r.Serve(0xA1);
    ASSERT_FALSE(r.DetachNow(kCtx));
    r.ConfirmAll();
    r.product.revalidate = [&](int n) {
      if (n == 1) {
        hooked->onPublish = [](int, bool after, std::string_view dir, std::string_view) {
          if (after && dir == cspvault::kHeadsDirectory)
            return cspvault::store_testing::UnflushedError();
          return base::Error();
        };
      }
      return base::Error();
    };
    const base::Error err = r.ReturnNow(kCtx);
    EXPECT_TRUE(base::Is(err, cspvault::ErrPublicationOutcomeUnknown)) << err;
    EXPECT_EQ(r.Gate(), "DETACHED");
    EXPECT_EQ(r.product.log.Count("release"), 1);
    EXPECT_FALSE(r.coordinator->PrepareLocalReturn());  // the return is still active
  }
  (void)vault.Close();
  cspvault::Store again = ASSERT_VALUE(OpenVault(root, nullptr));
  EXPECT_EQ(PersistentState(again), "RETURNING 15");
  {
    CoordinatorRun next(again);
    ASSERT_FALSE(next.coordinator->Recover(kCtx));
    EXPECT_EQ(next.Gate(), "OPEN");
  }
  ASSERT_FALSE(again.Close());
}

TEST_F(MobileCoordinatorTest, AHandleConfirmsOnce) {
  CoordinatorRun& r = Restart();
  r.Serve(0xA1);
  auto handle = ASSERT_VALUE(r.coordinator->PrepareLocalAction());
  ASSERT_FALSE(r.coordinator->Detach(kCtx, handle));
  EXPECT_ERROR(r.coordinator->Detach(kCtx, handle),
               attachsupervisor::ErrDetachConfirmationUnavailable);
  EXPECT_EQ(r.Gate(), "DETACHED");
  r.ConfirmAll();
  auto back = ASSERT_VALUE(r.coordinator->PrepareLocalReturn());
  ASSERT_FALSE(r.coordinator->Return(kCtx, back));
  EXPECT_ERROR(r.coordinator->Return(kCtx, back),
               attachsupervisor::ErrReturnConfirmationUnavailable);
  EXPECT_EQ(r.Gate(), "OPEN");
}

TEST_F(MobileCoordinatorTest, AnEndedContextIsRefusedBeforeTheGateMoves) {
  CoordinatorRun& r = Restart();
  r.Serve(0xA1);
  auto [ended, cancel] = base::WithCancel(kBackground);
  cancel();
  const std::uint64_t generation = r.GateGeneration();
  auto handle = ASSERT_VALUE(r.coordinator->PrepareLocalAction());
  EXPECT_ERROR(r.coordinator->Detach(&ended, handle), ErrDetachAction);
  EXPECT_ERROR(r.coordinator->Recover(&ended), ErrMobileRecoveryRejected);
  EXPECT_EQ(r.Gate(), "OPEN");
  EXPECT_EQ(r.GateGeneration(), generation);
}

// A return with no stream commits an empty target set only when every
// lifecycle entry is retired; otherwise it is refused and cleared.
TEST_F(MobileCoordinatorTest, ReturnWithoutStreams) {
  for (bool retired : {true, false}) {
    SCOPED_TRACE(retired ? "entry retired" : "entry live");
    run.reset();
    (void)store.Close();
    io = std::make_shared<cspvault::MemoryRootIO>();
    store = TESTKIT_MUST(CreateVault(root, io));
    CoordinatorRun& r = Restart();
    r.Serve(0xA1);
    ASSERT_FALSE(r.DetachNow(kCtx));
    // The attachment ends while the phone is away.
    ASSERT_FALSE(r.sup->Revoke(r.served.front().Attachment->ID, "revoked"));
    if (retired) {
      ASSERT_FALSE(VaultStreamTestPeer::RetireUnstrict(*r.streams.front(), r.Time()));
    }
    r.source.streams.clear();
    const base::Error done = r.ReturnNow(kCtx);
    if (retired) {
      ASSERT_FALSE(done) << done;
      EXPECT_EQ(r.Gate(), "OPEN");
      const auto snapshot = TESTKIT_MUST(LoadMobileDetachVaultSnapshot(store));
      EXPECT_EQ(snapshot.StateRecord->State, kMobileDetachOpen);
      EXPECT_TRUE(snapshot.StateRecord->Targets.empty());
      EXPECT_EQ(snapshot.StateRecord->BootGeneration, r.boot);
    } else {
      EXPECT_ERROR(done, ErrReturnOmitted);
      EXPECT_EQ(r.Gate(), "DETACHED");
      EXPECT_EQ(PersistentState(store), "DETACHED 15");
      EXPECT_EQ(r.product.log.Count("release"), 1);
      // The return was cleared: a new one can be prepared.
      EXPECT_TRUE(r.coordinator->PrepareLocalReturn());
    }
  }
}

// The product's readiness: staging refused, or readiness lost before the
// effect enters the supervisor's lease; both leave DETACHED and clear the
// return.
TEST_F(MobileCoordinatorTest, ReturnReadinessRefusals) {
  CoordinatorRun& r = Restart();
  r.Serve(0xA1);
  ASSERT_FALSE(r.DetachNow(kCtx));
  r.ConfirmAll();

  r.product.stageFails = true;
  EXPECT_ERROR(r.ReturnNow(kCtx), ErrReturnReadiness);
  r.product.stageFails = false;
  r.product.stageNothing = true;
  EXPECT_ERROR(r.ReturnNow(kCtx), ErrReturnReadiness);
  r.product.stageNothing = false;
  EXPECT_EQ(r.product.log.Count("release"), 0);  // nothing was staged

  r.product.revalidate = [](int n) { return n == 1 ? ErrFakeReadiness : base::Error(); };
  EXPECT_ERROR(r.ReturnNow(kCtx), ErrReturnEffectReadiness);
  EXPECT_EQ(r.product.log.Count("release"), 1);
  EXPECT_EQ(r.Gate(), "DETACHED");
  EXPECT_EQ(PersistentState(store), "DETACHED 15");
  EXPECT_EQ(MobileEndpoint(store, Attachment(0xA1), r.boot), "detached");

  r.product.revalidate = nullptr;
  ASSERT_FALSE(r.ReturnNow(kCtx));
  EXPECT_EQ(r.Gate(), "OPEN");
}

// A record the return effect read changes after the targets were resolved
// and before the commit (here the journal, written by someone else while the
// effect revalidates readiness): the commit fails, nothing is written, the
// return is cleared with its finalization leases and readiness given back,
// and a new return goes through.
TEST_F(MobileCoordinatorTest, AReturnRollsBackWhenARecordChangesBeforeItsCommit) {
  CoordinatorRun& r = Restart();
  r.Serve(0xA1);
  ASSERT_FALSE(r.DetachNow(kCtx));
  r.ConfirmAll();
  const std::uint64_t generation = r.GateGeneration();
  r.product.revalidate = [&](int n) {
    if (n == 1) {
      auto loaded =
          TESTKIT_MUST(loadConfirmationJournal(store, Attachment(0xA1), r.boot, r.Time()));
      auto bytes = TESTKIT_MUST(cspwire::Marshal(loaded.journal));
      EXPECT_FALSE(PutRaw(store, journalRecordID(Attachment(0xA1), r.boot), kPurposeCatalog,
                          kSchemaJournal, bytes));
    }
    return base::Error();
  };
  const base::Error err = r.ReturnNow(kCtx);
  EXPECT_TRUE(base::Is(err, cspvault::ErrExpectationConflict)) << err;
  EXPECT_EQ(r.Gate(), "DETACHED");
  EXPECT_EQ(r.GateGeneration(), generation);
  EXPECT_EQ(PersistentState(store), "DETACHED 15");
  EXPECT_EQ(MobileEndpoint(store, Attachment(0xA1), r.boot), "detached");
  EXPECT_EQ(r.product.log.Count("release"), 1);

  r.product.revalidate = nullptr;
  ASSERT_FALSE(r.ReturnNow(kCtx));
  EXPECT_EQ(r.Gate(), "OPEN");
}

// What Recover does at the next start for each state a run can leave.
TEST_F(MobileCoordinatorTest, RecoverFinishesEachPersistentState) {
  struct Case {
    std::string name;
    std::function<void(CoordinatorRun&)> leave;  // the first run
    std::string gateAtStart, persistentAtStart;
    std::vector<std::string> asked;  // of the product by Recover
    std::string gateAfter, persistentAfter;
  };
  const std::vector<Case> cases = {
      {"no records", [](CoordinatorRun&) {}, "OPEN", "none", {}, "OPEN", "none"},
      {"clean-up pending",
       [](CoordinatorRun& r) {
         r.product.failCalls = {1};
         EXPECT_ERROR(r.DetachNow(kCtx), ErrFakeCleanup);
       },
       "COMMITTED_CLEANUP_PENDING",
       "COMMITTED_CLEANUP_PENDING 0",
       {"cleanup 0", "cleanup 1", "cleanup 2", "cleanup 3"},
       "DETACHED",
       "DETACHED 15"},
      {"detached",
       [](CoordinatorRun& r) { ASSERT_FALSE(r.DetachNow(kCtx)); },
       "DETACHED",
       "DETACHED 15",
       {},
       "DETACHED",
       "DETACHED 15"},
      {"returning",
       [](CoordinatorRun& r) {
         ASSERT_FALSE(r.DetachNow(kCtx));
         r.ConfirmAll();
         r.product.revalidate = [](int n) { return n == 2 ? ErrFakeReadiness : base::Error(); };
         EXPECT_ERROR(r.ReturnNow(kCtx), ErrCompletionReadiness);
       },
       "RETURNING",
       "RETURNING 15",
       {"stage", "revalidate", "commit"},
       "OPEN",
       "OPEN 0"},
      {"open",
       [](CoordinatorRun& r) {
         ASSERT_FALSE(r.DetachNow(kCtx));
         r.ConfirmAll();
         ASSERT_FALSE(r.ReturnNow(kCtx));
       },
       "OPEN",
       "OPEN 0",
       {},
       "OPEN",
       "OPEN 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run.reset();
    (void)store.Close();
    io = std::make_shared<cspvault::MemoryRootIO>();
    store = TESTKIT_MUST(CreateVault(root, io));
    {
      CoordinatorRun& first = Restart();
      first.Serve(0xA1);
      c.leave(first);
    }
    CoordinatorRun& next = Restart();
    EXPECT_EQ(next.Gate(), c.gateAtStart);
    EXPECT_EQ(PersistentState(store), c.persistentAtStart);
    const std::uint64_t generation = next.GateGeneration();
    ASSERT_FALSE(next.coordinator->Recover(kCtx));
    EXPECT_EQ(next.product.log.Calls(), c.asked);
    EXPECT_EQ(next.Gate(), c.gateAfter);
    EXPECT_EQ(PersistentState(store), c.persistentAfter);
    if (c.name == "returning") {
      EXPECT_EQ(next.GateGeneration(), generation + 1);
      EXPECT_EQ(next.product.stagedBoot, next.boot);
      // The phone can be put away again in the new boot.
      next.Serve(0xA1);
      ASSERT_FALSE(next.DetachNow(kCtx));
      EXPECT_EQ(PersistentState(store), "DETACHED 15");
    }
  }
}

// A clean-up step that fails after the commit leaves the gate
// COMMITTED_CLEANUP_PENDING for the rest of the run; the next start asks the
// failed step again and publishes DETACHED.
TEST_F(MobileCoordinatorTest, ACleanupFailureIsResumedAtRestart) {
  {
    CoordinatorRun& r = Restart();
    r.Serve(0xA1);
    r.product.failCalls = {3};
    EXPECT_ERROR(r.DetachNow(kCtx), ErrFakeCleanup);
    EXPECT_EQ(r.Gate(), "COMMITTED_CLEANUP_PENDING");
    EXPECT_EQ(PersistentState(store), "COMMITTED_CLEANUP_PENDING 3");
    EXPECT_EQ(r.product.log.Calls(),
              (std::vector<std::string>{"cleanup 0", "cleanup 1", "cleanup 2"}));
    // No new transition in this run.
    EXPECT_FALSE(r.coordinator->PrepareLocalAction());
    EXPECT_FALSE(r.coordinator->PrepareLocalReturn());
  }
  CoordinatorRun& next = Restart();
  ASSERT_FALSE(next.coordinator->Recover(kCtx));
  EXPECT_EQ(next.product.log.Calls(), (std::vector<std::string>{"cleanup 2", "cleanup 3"}));
  EXPECT_EQ(next.Gate(), "DETACHED");
  EXPECT_EQ(PersistentState(store), "DETACHED 15");
}

// A completion that failed leaves RETURNING; after the restart the registry
// has moved to the new boot and the previous boot's streams are retired, and
// the recovered completion still opens the gate and the records.
TEST_F(MobileCoordinatorTest, AReturningStateIsCompletedAfterARestart) {
  BootGeneration firstBoot{};
  {
    CoordinatorRun& r = Restart();
    r.Serve(0xA1);
    r.Serve(0xA2);
    firstBoot = r.boot;
    ASSERT_FALSE(r.DetachNow(kCtx));
    r.ConfirmAll();
    r.product.revalidate = [](int n) { return n == 2 ? ErrFakeReadiness : base::Error(); };
    EXPECT_ERROR(r.ReturnNow(kCtx), ErrCompletionReadiness);
    EXPECT_EQ(r.Gate(), "RETURNING");
    EXPECT_EQ(r.product.log.Count("release"), 1);
  }
  CoordinatorRun& next = Restart();
  ASSERT_NE(next.boot, firstBoot);
  EXPECT_EQ(next.Gate(), "RETURNING");
  const base::Error recovered = next.coordinator->Recover(kCtx);
  ASSERT_FALSE(recovered) << recovered;
  EXPECT_EQ(next.Gate(), "OPEN");
  const auto snapshot = TESTKIT_MUST(LoadMobileDetachVaultSnapshot(store));
  EXPECT_EQ(snapshot.StateRecord->State, kMobileDetachOpen);
  EXPECT_EQ(snapshot.StateRecord->BootGeneration, firstBoot);  // the return's record, kept
  EXPECT_EQ(snapshot.StateRecord->Targets.size(), 2u);
  EXPECT_EQ(next.product.log.Count("commit"), 1);
  EXPECT_EQ(next.product.log.Count("release"), 0);
}

// Detached in one run, returned in the next before any attachment came: the
// return has no stream, its record keeps the previous boot, and its
// completion runs against the new boot's registry.
TEST_F(MobileCoordinatorTest, AReturnWithoutStreamsInTheNextBoot) {
  BootGeneration firstBoot{};
  {
    CoordinatorRun& r = Restart();
    r.Serve(0xA1);
    firstBoot = r.boot;
    ASSERT_FALSE(r.DetachNow(kCtx));
  }
  CoordinatorRun& next = Restart();
  ASSERT_FALSE(next.coordinator->Recover(kCtx));
  EXPECT_EQ(next.Gate(), "DETACHED");
  const base::Error returned = next.ReturnNow(kCtx);
  ASSERT_FALSE(returned) << returned;
  EXPECT_EQ(next.Gate(), "OPEN");
  const auto snapshot = TESTKIT_MUST(LoadMobileDetachVaultSnapshot(store));
  EXPECT_EQ(snapshot.StateRecord->State, kMobileDetachOpen);
  EXPECT_TRUE(snapshot.StateRecord->Targets.empty());
  EXPECT_EQ(snapshot.StateRecord->BootGeneration, firstBoot);
}

TEST_F(MobileCoordinatorTest, RecoveringAReturnNeedsTheProductReady) {
  {
    CoordinatorRun& r = Restart();
    r.Serve(0xA1);
    ASSERT_FALSE(r.DetachNow(kCtx));
    r.ConfirmAll();
    r.product.revalidate = [](int n) { return n == 2 ? ErrFakeReadiness : base::Error(); };
    EXPECT_ERROR(r.ReturnNow(kCtx), ErrCompletionReadiness);
  }
  {
    CoordinatorRun& next = Restart();
    next.product.stageFails = true;
    EXPECT_ERROR(next.coordinator->Recover(kCtx), ErrMobileRecoveryReadiness);
    EXPECT_EQ(next.Gate(), "RETURNING");
  }
  // Readiness lost during the recovered completion: released, still RETURNING.
  {
    CoordinatorRun& next = Restart();
    next.product.revalidate = [](int) { return ErrFakeReadiness; };
    EXPECT_ERROR(next.coordinator->Recover(kCtx), ErrCompletionReadiness);
    EXPECT_EQ(next.product.log.Calls(),
              (std::vector<std::string>{"stage", "revalidate", "release"}));
    EXPECT_EQ(PersistentState(store), "RETURNING 15");
  }
  CoordinatorRun& last = Restart();
  ASSERT_FALSE(last.coordinator->Recover(kCtx));
  EXPECT_EQ(PersistentState(store), "OPEN 0");
}

}  // namespace
}  // namespace cspendpointcatalog
