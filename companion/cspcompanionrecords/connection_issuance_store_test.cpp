#include "companion/cspcompanionrecords/connection_issuance_store.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "base/testing/manual_clock.h"
#include "companion/cspcompanionrecords/connection_issuance_testing.h"
#include "companion/cspvault/scratch_vault_testing.h"
#include "companion/cspvault/store_errors.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"
#include "testkit/killed_child.h"
#include "testkit/python_peer.h"

namespace cspcompanionrecords {
namespace {

using namespace issuancetesting;
namespace cci = cspconnectioninfo;

constexpr const char* kKillEnv = "QS_ISSUANCE_KILL_VAULT";

// Draws nothing but zeros, so no token is ever usable.
class ZeroRandom : public base::Random {
 public:
  void Fill(base::MutableByteView buf) override { std::fill(buf.begin(), buf.end(), 0); }
};

class IssuanceStoreTest : public cspvault::ScratchVaultTest {
 protected:
  void SetUp() override { CreateStore(); }

  // A store of boot `boot` over the current vault, on the fixture's clocks.
  std::unique_ptr<connectionIssuanceStore> NewStore(std::uint8_t boot,
                                                    base::Random* random = nullptr) {
    return ASSERT_VALUE(newConnectionIssuanceStore(
        store, lock, random, continuousClock, [this] { return Wall(); }, BootID(boot)));
  }
  // Each reading of the wall clock moves it on by `stepMS`.
  base::WallTime Wall() {
    const base::WallTime t = now.Now();
    if (stepMS) now.Advance(std::chrono::milliseconds(stepMS.load()));
    return t;
  }
  void SetWallMS(std::uint64_t ms) { now.Set(AtMS(ms)); }
  std::uint64_t WallMS() { return std::uint64_t(issuanceUnixMS(now.Now())); }

  // What the produced issuance does under the lock.
  base::Result<issuedEnvelope> Issue(connectionIssuanceStore& s, const cci::IssuanceSnapshot& p) {
    std::lock_guard g(*lock);
    auto active = s.hasActiveIssuanceLocked();
    if (!active) return base::Fail(active.error());
    return *active ? s.adoptActiveAfterRestartLocked() : s.prepareProjectedIssuanceLocked(p);
  }
  connectionIssuanceRecord Stored(connectionIssuanceStore& s) {
    std::lock_guard g(*lock);
    auto loaded = ASSERT_VALUE(s.load());
    EXPECT_TRUE(loaded.exists);
    return loaded.record;
  }
  void PutRecord(const connectionIssuanceRecord& r) {
    ASSERT_FALSE(
        RawPut(issuanceRecordID(), kIssuancePurpose, 2, ASSERT_VALUE(cspwire::Marshal(r))));
  }
  // Reopens the vault, as a restarted process finds it.
  void Restart() { ReopenStore(); }

  IssuanceFactory factory;
  cci::IssuanceSnapshot projection = factory.Project(0x11, 0x22);
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<continuous::ManualClock> continuousClock =
      std::make_shared<continuous::ManualClock>(kContinuous);
  base::ManualWallClock now{AtMS(kIssuedMS + 10)};
  std::atomic<std::int64_t> stepMS{0};
};

TEST_F(IssuanceStoreTest, IssueRequireTerminalizeThenRefuse) {
  auto s = NewStore(0xB1);
  ASSERT_FALSE(s->reconcileStartup());
  const issuedEnvelope issued = ASSERT_VALUE(Issue(*s, projection));
  EXPECT_EQ(issued.envelopeBytes, projection.EnvelopeBytes);
  const auto r = Stored(*s);
  EXPECT_EQ(r.State, kIssuanceStateActiveUnpaired);
  EXPECT_EQ(r.Revision, 1u);
  EXPECT_EQ(r.OwnerEpoch, 1u);
  EXPECT_EQ(r.EffectiveContinuousDeadline,
            std::uint64_t(kContinuous) + (projection.ExpiresAtMS - WallMS()) * 1000000);

  EXPECT_FALSE(s->requireActiveProjection(issued.lease, projection));
  // The same record revision hands out the same lease again.
  {
    std::lock_guard g(*lock);
    const issuedEnvelope again = ASSERT_VALUE(s->adoptActiveAfterRestartLocked());
    EXPECT_EQ(again.lease.token, issued.lease.token);
  }
  auto other = projection;
  other.RelayEndpointID = base::Bytes(32, 0x63);
  EXPECT_ERROR(s->requireActiveProjection(issued.lease, other), ErrIssuanceAuthorityUnavailable);

  now.Advance(std::chrono::milliseconds(5));
  ASSERT_FALSE(s->terminalizeOpenedRelay(issued.lease, projection));
  const auto t = Stored(*s);
  EXPECT_EQ(t.State, kIssuanceStateTerminal);
  EXPECT_EQ(t.TerminalReason, kIssuanceReasonRelayOpened);
  EXPECT_EQ(t.Revision, 2u);
  EXPECT_EQ(t.TerminalAtMS, WallMS());
  EXPECT_ERROR(s->requireActiveProjection(issued.lease, projection),
               ErrIssuanceAuthorityUnavailable);
  EXPECT_ERROR(s->terminalizeOpenedRelay(issued.lease, projection),
               ErrOpenedRelayAuthorityUnavailable);
}

TEST_F(IssuanceStoreTest, StoredRecordReadByAnOutsideDecoder) {
  TESTKIT_REQUIRE_PYTHON3("cbor2");
  auto s = NewStore(0xB1);
  const issuedEnvelope issued = ASSERT_VALUE(Issue(*s, projection));
  ASSERT_FALSE(s->terminalizeOpenedRelay(issued.lease, projection));
  const auto [stored, found] = store.Get(issuanceRecordID());
  ASSERT_TRUE(found);
  EXPECT_EQ(stored.AAD.Purpose.text(), kIssuancePurpose);
  EXPECT_EQ(stored.AAD.SchemaVersion, 2u);
  const std::string script = std::string(QS_SOURCE_ROOT) +
                             "/companion/cspcompanionrecords/testdata/issuance_record_keys.py";
  auto lines = testkit::RunPythonLines(script + " " + base::ToHex(stored.Plaintext.view()));
  EXPECT_EQ(lines["exit"], "0");
  EXPECT_EQ(lines["keys"], "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22");
  EXPECT_EQ(lines["nulls"], "13");
  EXPECT_EQ(lines["authority_keys"], "1,2,3,4,5,6,7,8,9,10,11,12,13,14");
  EXPECT_EQ(lines["stop_keys"], "1,2,3,4,5,6,7,8");
  EXPECT_EQ(lines["stop_nulls"], "2,3,4,5");
  EXPECT_EQ(lines["paired_keys"], "1,2,3,4,5,6");
  EXPECT_EQ(lines["paired_nulls"], "1,2,3,4");
  EXPECT_EQ(lines["state"], "terminal");
  EXPECT_EQ(lines["reason"], "'relay_opened'");
}

TEST_F(IssuanceStoreTest, LeaseUnknownAfterAnyCommit) {
  auto s = NewStore(0xB1);
  const issuedEnvelope first = ASSERT_VALUE(Issue(*s, projection));
  now.Advance(std::chrono::milliseconds(100));  // raises the high-water: a commit
  issuedEnvelope second;
  {
    std::lock_guard g(*lock);
    second = ASSERT_VALUE(s->prepareProjectedIssuanceLocked(projection));
  }
  EXPECT_NE(second.lease.token, first.lease.token);
  EXPECT_EQ(second.envelopeBytes, first.envelopeBytes);
  const auto r = Stored(*s);
  EXPECT_EQ(r.Revision, 2u);
  EXPECT_EQ(r.GreatestSeenWallMS, WallMS());
  EXPECT_ERROR(s->requireActiveProjection(first.lease, projection),
               ErrIssuanceAuthorityUnavailable);
  EXPECT_FALSE(s->requireActiveProjection(second.lease, projection));
}

TEST_F(IssuanceStoreTest, ZeroLeaseRefusedWithoutTheLock) {
  auto s = NewStore(0xB1);
  std::lock_guard g(*lock);  // held: taking it would never return
  auto call = std::async(std::launch::async, [&] {
    return std::pair{s->requireActiveProjection({}, projection),
                     s->terminalizeOpenedRelay({}, projection)};
  });
  auto [require, opened] = call.get();
  EXPECT_ERROR(require, ErrIssuanceAuthorityUnavailable);
  EXPECT_ERROR(opened, ErrOpenedRelayAuthorityUnavailable);
}

TEST_F(IssuanceStoreTest, OneNanosecondPastTheDeadlineIsNotCurrent) {
  auto s = NewStore(0xB1);
  const issuedEnvelope issued = ASSERT_VALUE(Issue(*s, projection));
  const auto r = Stored(*s);
  continuousClock->Set(std::int64_t(r.EffectiveContinuousDeadline));
  EXPECT_FALSE(s->requireActiveProjection(issued.lease, projection));
  continuousClock->Set(std::int64_t(r.EffectiveContinuousDeadline) + 1);
  ASSERT_LT(WallMS(), r.ExpiresAtMS);
  EXPECT_ERROR(s->requireActiveProjection(issued.lease, projection),
               ErrIssuanceAuthorityUnavailable);
}

TEST_F(IssuanceStoreTest, AnotherBootAdoptsAnUnexpiredRecord) {
  auto a = NewStore(0xB1);
  ASSERT_VALUE(Issue(*a, projection));
  const auto before = Stored(*a);
  a.reset();
  Restart();
  now.Advance(std::chrono::milliseconds(1000));
  continuousClock->Advance(std::chrono::seconds(1));

  auto b = NewStore(0xB2);
  ASSERT_FALSE(b->reconcileStartup());
  EXPECT_EQ(Stored(*b), before);  // left for adoption
  const issuedEnvelope adopted = ASSERT_VALUE(Issue(*b, projection));
  EXPECT_EQ(adopted.envelopeBytes,
            base::Bytes(before.EnvelopeBytes.begin(), before.EnvelopeBytes.end()));
  const auto after = Stored(*b);
  EXPECT_EQ(after.OwnerEpoch, before.OwnerEpoch + 1);
  EXPECT_EQ(after.Revision, before.Revision + 1);
  EXPECT_EQ(after.ProcessBootID, base::NullableBytes(BootID(0xB2)));
  EXPECT_EQ(after.EffectiveContinuousDeadline,
            std::uint64_t(continuousClock->Peek()) + (after.ExpiresAtMS - WallMS()) * 1000000);
  EXPECT_FALSE(b->requireActiveProjection(adopted.lease, projection));
}

TEST_F(IssuanceStoreTest, StartSettlesForeignRecordsByState) {
  const auto active = ActiveRecord(projection, BootID(0xB1));
  struct Case {
    std::string state;
    bool expired;
    std::string reason;  // empty: left unchanged
  };
  const std::vector<Case> cases = {
      {std::string(kIssuanceStateActiveUnpaired), true,
       std::string(kIssuanceReasonExpiredAfterRestart)},
      {std::string(kIssuanceStateActiveUnpaired), false, ""},
      {std::string(kIssuanceStatePaired), false,
       std::string(kIssuanceReasonPairedProcessRestarted)},
      {std::string(kIssuanceStateStopPrepared), true,
       std::string(kIssuanceReasonExpiredAfterRestart)},
      {std::string(kIssuanceStateStopOutcomeUnknown), true,
       std::string(kIssuanceReasonExpiredAfterRestart)},
      {std::string(kIssuanceStateStopOutcomeUnknown), false, ""},
      {std::string(kIssuanceStateStopConflict), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + (c.expired ? " expired" : ""));
    const auto r = InState(active, c.state);
    PutRecord(r);
    SetWallMS(c.expired ? r.ExpiresAtMS + 1 : r.ExpiresAtMS - 1000);
    stepMS = 1;  // the second sample reads one millisecond later
    auto s = NewStore(0xB2);
    ASSERT_FALSE(s->reconcileStartup());
    const std::uint64_t secondSample = WallMS() - 1;
    stepMS = 0;
    const auto after = Stored(*s);
    if (c.reason.empty()) {
      EXPECT_EQ(after, r);
      continue;
    }
    EXPECT_EQ(after.State, kIssuanceStateTerminal);
    EXPECT_EQ(after.TerminalReason, c.reason);
    EXPECT_EQ(after.Revision, r.Revision + 1);
    EXPECT_EQ(after.TerminalAtMS, std::max(secondSample, r.GreatestSeenWallMS));
  }
}

TEST_F(IssuanceStoreTest, ExpiredAtStartEndsAtTheHighWaterWhenTheClockIsBehind) {
  auto r = ActiveRecord(projection, BootID(0xB1));
  r.GreatestSeenWallMS = r.ExpiresAtMS + 60000;  // seen later than the expiry
  PutRecord(r);
  SetWallMS(r.ExpiresAtMS + 1);  // 59999 ms behind the high-water
  auto s = NewStore(0xB2);
  ASSERT_FALSE(s->reconcileStartup());
  const auto after = Stored(*s);
  EXPECT_EQ(after.TerminalReason, kIssuanceReasonExpiredAfterRestart);
  EXPECT_EQ(after.TerminalAtMS, r.GreatestSeenWallMS);
}

TEST_F(IssuanceStoreTest, StopConflictStaysAndBlocksIssuance) {
  PutRecord(InState(ActiveRecord(projection, BootID(0xB1)), kIssuanceStateStopConflict));
  auto s = NewStore(0xB2);
  ASSERT_FALSE(s->reconcileStartup());
  EXPECT_RESULT_ERROR(Issue(*s, factory.Project(0x33, 0x44)), ErrIssuanceStateBlocksReplacement);
}

TEST_F(IssuanceStoreTest, WallRollbackAtStart) {
  const auto active = ActiveRecord(projection, BootID(0xB1));
  auto r = active;
  r.GreatestSeenWallMS = r.IssuedAtMS + 200000;
  PutRecord(r);
  SetWallMS(r.GreatestSeenWallMS - 120000);
  EXPECT_FALSE(NewStore(0xB2)->reconcileStartup());
  SetWallMS(r.GreatestSeenWallMS - 120001);
  EXPECT_ERROR(NewStore(0xB2)->reconcileStartup(), ErrIssuanceWallRollback);
  PutRecord(terminalIssuance(AtMS(r.GreatestSeenWallMS), "relay_opened", r));
  EXPECT_FALSE(NewStore(0xB2)->reconcileStartup());
}

TEST_F(IssuanceStoreTest, RefusedProjectionsLeaveTheRecord) {
  auto s = NewStore(0xB1);
  const issuedEnvelope issued = ASSERT_VALUE(Issue(*s, projection));
  ASSERT_FALSE(s->terminalizeOpenedRelay(issued.lease, projection));
  const auto terminal = Stored(*s);

  auto longer = factory.Project(0x33, 0x44);
  longer.ExpiresAtMS = longer.IssuedAtMS + 300001;
  auto expired = factory.Project(0x35, 0x46);
  SetWallMS(expired.ExpiresAtMS + 1);
  auto sameID = factory.Project(0x11, 0x48);
  auto sameRoute = factory.Project(0x37, 0x22);
  struct Case {
    const char* name;
    cci::IssuanceSnapshot p;
    std::uint64_t atMS;
    base::Error want;
  };
  for (const Case& c :
       {Case{"over 300000 ms", longer, kIssuedMS + 20, ErrIssuancePrecommitProjection},
        Case{"already expired", expired, expired.ExpiresAtMS + 1, ErrIssuancePrecommitProjection},
        Case{"terminal id", sameID, kIssuedMS + 20, ErrIssuanceReusedTerminalIdentity},
        Case{"terminal route", sameRoute, kIssuedMS + 20, ErrIssuanceReusedTerminalIdentity}}) {
    SCOPED_TRACE(c.name);
    SetWallMS(c.atMS);
    EXPECT_RESULT_ERROR(Issue(*s, c.p), c.want);
    EXPECT_EQ(Stored(*s), terminal);
  }
  SetWallMS(kIssuedMS + 20);
  EXPECT_TRUE(Issue(*s, factory.Project(0x39, 0x4A)));
}

TEST_F(IssuanceStoreTest, LoadRefusesForeignLayouts) {
  const auto good = ASSERT_VALUE(cspwire::Marshal(ActiveRecord(projection, BootID(0xB1))));
  cspvault::RecordID otherID{};
  otherID.fill(0x5A);
  struct Case {
    const char* name;
    std::function<base::Error()> put;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"schema 1", [&] { return RawPut(issuanceRecordID(), kIssuancePurpose, 1, good); },
       cspvault::ErrResetRequired},
      {"another identifier", [&] { return RawPut(otherID, kIssuancePurpose, 2, good); },
       ErrIssuanceNamespace},
      {"tombstone",
       [&] {
         if (auto err = RawPut(otherID, kIssuancePurpose, 2, good)) return err;
         cspvault::Transaction tx;
         tx.Deletes.push_back(otherID);
         return store.Commit(tx);
       },
       ErrIssuanceTombstone},
      {"not a record",
       [&] { return RawPut(issuanceRecordID(), kIssuancePurpose, 2, base::Bytes{0xA0}); },
       ErrIssuanceRecord},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(store.Close());
    root = scratch / ("vault-" + std::to_string(++n));  // a fresh vault per case
    CreateStore();
    ASSERT_FALSE(c.put());
    auto s = NewStore(0xB2);
    {
      std::lock_guard g(*lock);
      EXPECT_RESULT_ERROR(s->load(), c.want);
    }
    EXPECT_ERROR(s->reconcileStartup(), c.want);
  }
}

TEST_F(IssuanceStoreTest, CapabilityLimitAndCollision) {
  auto r = ActiveRecord(projection, BootID(0xB1));
  auto s = NewStore(0xB1);
  std::lock_guard g(*lock);
  for (std::uint64_t i = 1; i <= kMaxIssuanceCapabilities; ++i) {
    r.Revision = i;
    ASSERT_TRUE(s->issueCapability(issuanceCapabilityKind::activeIssuance, r));
  }
  r.Revision = 1;
  EXPECT_TRUE(s->issueCapability(issuanceCapabilityKind::activeIssuance, r));  // known: same token
  r.Revision = kMaxIssuanceCapabilities + 1;
  EXPECT_RESULT_ERROR(s->issueCapability(issuanceCapabilityKind::activeIssuance, r),
                      ErrIssuanceCapabilityLimit);
  ZeroRandom zeros;
  auto z = NewStore(0xB1, &zeros);
  EXPECT_RESULT_ERROR(z->issueCapability(issuanceCapabilityKind::activeIssuance, r),
                      ErrIssuanceCapabilityCollision);
}

TEST_F(IssuanceStoreTest, StoreAndSampleInputs) {
  EXPECT_RESULT_ERROR(
      newConnectionIssuanceStore(
          store, lock, nullptr, continuousClock, [this] { return Wall(); }, base::Bytes(32, 0)),
      ErrIssuanceStore);
  EXPECT_RESULT_ERROR(
      newConnectionIssuanceStore(
          store, nullptr, nullptr, continuousClock, [this] { return Wall(); }, BootID(1)),
      ErrIssuanceStore);
  auto s = NewStore(0xB1);
  const issuanceSample got = ASSERT_VALUE(s->sample());
  EXPECT_EQ(got.wall, now.Now());
  EXPECT_EQ(got.continuous, kContinuous);
  continuousClock->SetFailing(true);
  EXPECT_RESULT_ERROR(s->sample(), ErrIssuanceClock);
  continuousClock->SetFailing(false);
  s->replaceWallClock([] { return base::WallTime(); });
  EXPECT_RESULT_ERROR(s->sample(), ErrIssuanceClock);
}

// A wall reading a little behind the latest one (the Registry time's upper
// bound tightened) is taken as the latest; a longer step back is followed,
// and a replaced clock is judged afresh.
TEST_F(IssuanceStoreTest, SamplesDoNotStepBackByTheSettleTime) {
  auto s = NewStore(0xB1);
  const std::uint64_t t0 = WallMS();
  struct Row {
    std::int64_t setMS;   // the wall clock, relative to t0
    std::int64_t wantMS;  // the sample's wall, relative to t0
  };
  for (const Row& row : {Row{0, 0}, Row{-12, 0}, Row{-3000, 0}, Row{5, 5},
                         Row{-3001 + 5, -3001 + 5}, Row{-2990, -2990}, Row{-2995, -2990}}) {
    SetWallMS(std::uint64_t(std::int64_t(t0) + row.setMS));
    const issuanceSample got = ASSERT_VALUE(s->sample());
    EXPECT_EQ(issuanceUnixMS(got.wall), std::int64_t(t0) + row.wantMS) << row.setMS;
  }
  s->replaceWallClock([this] { return Wall(); });
  SetWallMS(t0 - 10010);
  EXPECT_EQ(issuanceUnixMS(ASSERT_VALUE(s->sample()).wall), std::int64_t(t0) - 10010);
}

// A reboot restarts the continuous clock: a foreign record's continuous marks
// say nothing about this boot's readings.
TEST_F(IssuanceStoreTest, ForeignRecordFromAnEarlierBootIsAdopted) {
  auto a = NewStore(0xB1);
  ASSERT_VALUE(Issue(*a, projection));
  a.reset();
  Restart();
  continuousClock->Set(kContinuous / 100);  // the computer booted again
  now.Advance(std::chrono::milliseconds(30000));
  auto b = NewStore(0xB2);
  ASSERT_FALSE(b->reconcileStartup());
  const issuedEnvelope adopted = ASSERT_VALUE(Issue(*b, projection));
  EXPECT_EQ(adopted.envelopeBytes, projection.EnvelopeBytes);
  const auto after = Stored(*b);
  EXPECT_EQ(after.GreatestSeenContinuous, std::uint64_t(kContinuous / 100));
  EXPECT_FALSE(b->requireActiveProjection(adopted.lease, projection));
}

// Not expired at the start, expired before the first issuance: ended, and the
// next issuance goes ahead.
TEST_F(IssuanceStoreTest, ForeignRecordExpiredAfterStartNoLongerBlocks) {
  auto a = NewStore(0xB1);
  ASSERT_VALUE(Issue(*a, projection));
  const auto before = Stored(*a);
  a.reset();
  Restart();
  auto b = NewStore(0xB2);
  ASSERT_FALSE(b->reconcileStartup());
  SetWallMS(before.ExpiresAtMS + 5);
  {
    std::lock_guard g(*lock);
    EXPECT_FALSE(ASSERT_VALUE(b->hasActiveIssuanceLocked()));
  }
  const auto ended = Stored(*b);
  EXPECT_EQ(ended.State, kIssuanceStateTerminal);
  EXPECT_EQ(ended.TerminalReason, kIssuanceReasonExpiredAfterRestart);
  EXPECT_EQ(ended.Revision, before.Revision + 1);
  EXPECT_EQ(ended.TerminalAtMS, before.ExpiresAtMS + 5);
  auto next = factory.Project(0x33, 0x44, before.ExpiresAtMS);
  EXPECT_TRUE(Issue(*b, next));
}

TEST_F(IssuanceStoreTest, ExpiredOwnRecordEndsBeforeRefresh) {
  auto s = NewStore(0xB1);
  ASSERT_VALUE(Issue(*s, projection));
  continuousClock->Set(std::int64_t(Stored(*s).EffectiveContinuousDeadline) + 1);
  std::lock_guard g(*lock);
  EXPECT_FALSE(ASSERT_VALUE(s->hasActiveIssuanceLocked()));
  auto loaded = ASSERT_VALUE(s->load());
  EXPECT_EQ(loaded.record.TerminalReason, kIssuanceReasonExpiredBeforeRefresh);
}

// The child issues and is killed by the wall clock read that follows the
// issuance commit, before any lease exists.
TEST_F(IssuanceStoreTest, KilledAfterIssuanceCommitChild) {
  const char* path = std::getenv(kKillEnv);
  if (!path) GTEST_SKIP() << "runs in the child of KilledAfterIssuanceCommit";
  ASSERT_FALSE(store.Close());
  store = ASSERT_VALUE(cspvault::Store::Open(path, kVaultPassphrase, {}, Options()));
  int reads = 0;
  auto s = ASSERT_VALUE(newConnectionIssuanceStore(
      store, lock, nullptr, continuousClock,
      [&] {
        if (++reads == 3) ::raise(SIGKILL);
        return now.Now();
      },
      BootID(0xB1)));
  std::lock_guard g(*lock);
  (void)s->prepareProjectedIssuanceLocked(projection);
  FAIL() << "not killed";
}

TEST_F(IssuanceStoreTest, KilledAfterIssuanceCommit) {
  ASSERT_FALSE(store.Close());
  ASSERT_TRUE(testkit::RunTestKilledInChild("IssuanceStoreTest.KilledAfterIssuanceCommitChild",
                                            kKillEnv, root));
  Restart();
  now.Advance(std::chrono::milliseconds(500));
  auto b = NewStore(0xB2);
  ASSERT_FALSE(b->reconcileStartup());
  const auto left = Stored(*b);
  EXPECT_EQ(left.ProcessBootID, base::NullableBytes(BootID(0xB1)));
  const issuedEnvelope adopted = ASSERT_VALUE(Issue(*b, projection));
  EXPECT_EQ(adopted.envelopeBytes, projection.EnvelopeBytes);
  EXPECT_EQ(Stored(*b).OwnerEpoch, 2u);
}

// Every success of requireActiveProjection is ordered before the terminal
// commit; after it, every call refuses.
TEST_F(IssuanceStoreTest, RequireRacingTerminalize) {
  auto s = NewStore(0xB1);
  const issuedEnvelope issued = ASSERT_VALUE(Issue(*s, projection));
  constexpr int kThreads = 4;
  std::latch start(kThreads + 1);
  std::atomic<bool> terminated{false};
  std::atomic<int> lateSuccesses{0}, successAfterRefusal{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      bool refused = false;
      for (int refusedAfterEnd = 0; refusedAfterEnd < 20;) {
        const bool ended = terminated.load();
        const bool ok = !s->requireActiveProjection(issued.lease, projection);
        if (ok && ended) ++lateSuccesses;
        if (ok && refused) ++successAfterRefusal;
        if (!ok) refused = true;
        if (ended) ++refusedAfterEnd;
      }
    });
  start.arrive_and_wait();
  const base::Error ended = s->terminalizeOpenedRelay(issued.lease, projection);
  terminated = true;  // before any assertion, so the readers always stop
  threads.clear();
  ASSERT_FALSE(ended) << ended;
  EXPECT_EQ(lateSuccesses.load(), 0);
  EXPECT_EQ(successAfterRefusal.load(), 0);
}

}  // namespace
}  // namespace cspcompanionrecords
