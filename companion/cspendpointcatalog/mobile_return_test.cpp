// The return effect and the return completion on the vault alone: what each
// commit writes, its refusals (nothing written), the completion authority's
// modes, and the completion of a returning state after a restart rotated the
// lifecycle registry.
#include "companion/cspendpointcatalog/mobile_return.h"

#include <gtest/gtest.h>

#include "companion/cspendpointcatalog/mobile_detach_testing.h"
#include "companion/cspendpointcatalog/mobile_detach_writes.h"
#include "companion/cspvault/store_errors.h"
#include "testkit/error_assert.h"

namespace cspendpointcatalog {
namespace {

using namespace testing_util;
using attachsupervisor::MobileDetachFinalizationTarget;

const base::Error ErrNotReady = base::Error::Fixed("product not ready");
BootGeneration boot0() { return Boot(0xB1); }
const base::Context kBackground = base::Context::Background();

class MobileReturn : public MobileDetachTest {
 protected:
  // Detached under kDetach at kT0 + 100 and cleaned up (DETACHED at
  // kT0 + 104), then confirmed again as the returning controller does.
  void Detached(std::vector<VaultStream*> set) {
    ASSERT_TRUE(Detach(set, kDetach, kT0 + 100));
    for (MobileDetachProductCleanupStep s = 0; s < 4; ++s)
      ASSERT_FALSE(AdvanceMobileDetachCleanup(store, s, At(kT0 + 101 + s), kDetach));
    for (VaultStream* s : set) MakeDetachReady(*s, At(kT0 + 105));
  }

  // `during` runs in the lease entry, the last moment before the commit.
  base::Result<std::vector<MobileDetachTarget>> Return(std::vector<VaultStream*> set,
                                                       std::int64_t atMS, base::Error notReady = {},
                                                       std::function<void()> during = {}) {
    return commitMobileReturnEffect(
        store, set, At(atMS), [notReady] { return notReady; },
        [this, during](const std::vector<MobileDetachFinalizationTarget>& t, const Digest& d) {
          returnEntered.push_back(t);
          returnDigest = d;
          if (during) during();
          return base::Error();
        },
        kReturn);
  }

  base::Error Complete(std::int64_t atMS, const BootGeneration& current,
                       std::function<void()> during = {}) {
    return completeMobileReturn(
        store, At(atMS),
        [this, during](const std::vector<MobileDetachFinalizationTarget>& t, const Digest& d) {
          completionEntered.push_back(t);
          completionDigest = d;
          if (during) during();
          return base::Error();
        },
        kReturn, current);
  }

  // A fresh vault for the next case of a table.
  void Reset() {
    TearDown();
    io = std::make_shared<cspvault::MemoryRootIO>();
    returnEntered.clear();
    completionEntered.clear();
    SetUp();
  }

  // What `change` of record `id` leaves: the commit refused on its
  // expectations and no other record touched.
  void ExpectConflict(const cspvault::RecordID& id,
                      const std::function<base::Error(std::function<void()>)>& commit) {
    const auto before = Generations();
    const base::Error err =
        commit([&] { ASSERT_FALSE(PutRaw(store, id, "settings", 1, base::ToBytes("changed"))); });
    EXPECT_TRUE(base::Is(err, cspvault::ErrExpectationConflict)) << err;
    auto after = Generations();
    after.erase(id);
    auto expected = before;
    expected.erase(id);
    EXPECT_EQ(after, expected);
  }

  static inline const MobileDetachAttemptID kDetach = Attempt(0x31);
  static inline const MobileDetachAttemptID kReturn = Attempt(0x51);
  std::vector<std::vector<MobileDetachFinalizationTarget>> returnEntered, completionEntered;
  Digest returnDigest{}, completionDigest{};
};

TEST_F(MobileReturn, EffectAndCompletionWriteTheReturn) {
  VaultStream* low = Add(0xA1);
  VaultStream* high = Add(0xA2);
  Detached({low, high});
  auto targets = Return({high, low}, kT0 + 200);
  ASSERT_TRUE(targets) << targets.error();
  ASSERT_EQ(targets->size(), 2u);
  EXPECT_EQ((*targets)[0].AttachmentID, Attachment(0xA1));
  ASSERT_EQ(returnEntered.size(), 1u);
  ASSERT_EQ(returnEntered[0].size(), 2u);
  EXPECT_EQ(returnEntered[0][0].AttachmentID.bytes(), Attachment(0xA1));
  EXPECT_EQ(returnDigest, TESTKIT_MUST(MobileDetachTargetDigest(*targets)));

  auto s = Snapshot();
  EXPECT_EQ(s.StateRecord->State, kMobileDetachReturning);
  EXPECT_EQ(s.StateRecord->AttemptID, kReturn);
  EXPECT_EQ(s.StateRecord->CleanupBitmap, 15u);
  EXPECT_EQ(s.StateRecord->CommittedAtMS, static_cast<std::uint64_t>(kT0 + 200));
  EXPECT_EQ(s.AuditIndex->Entries.size(), 4u);
  for (VaultStream* v : {low, high}) {
    auto graph = TESTKIT_MUST(loadGraph(store, v->attachment(), boot));
    for (const Entry& e : graph.state.Entries)
      if (e.Endpoint == "mobile") {
        EXPECT_EQ(e.State, kStateAvailable);
        EXPECT_EQ(e.Reason, kReasonTransportRestored);
      }
  }

  ASSERT_FALSE(Complete(kT0 + 300, boot));
  ASSERT_EQ(completionEntered.size(), 1u);
  EXPECT_EQ(completionEntered[0], returnEntered[0]);
  s = Snapshot();
  EXPECT_EQ(s.StateRecord->State, kMobileDetachOpen);
  EXPECT_EQ(s.StateRecord->CleanupBitmap, 0u);
  EXPECT_EQ(s.StateRecord->Targets, *targets);
  const auto opened = MobileDetachAuditRecordID(kReturn, kReturnOpened);
  ASSERT_TRUE(s.Audits.contains(opened));
  EXPECT_EQ(s.Audits.at(opened).CommittedAtMS, static_cast<std::uint64_t>(kT0 + 300));
  // A second completion finds OPEN.
  EXPECT_ERROR(Complete(kT0 + 400, boot), ErrCompletionState);
}

TEST_F(MobileReturn, EffectRefusalsWriteNothing) {
  VaultStream* a = Add(0xA1);
  VaultStream* b = Add(0xA2);
  Detached({a, b});
  auto other =
      TESTKIT_MUST(CreateVault("/memory/other", std::make_shared<cspvault::MemoryRootIO>()));
  auto foreign = TESTKIT_MUST(NewVaultStream(other, Attachment(0xA3), boot, At(kT0)));
  VaultStream* c = Add(0xA4);  // joins the registry after the detach
  const auto before = Generations();
  struct Case {
    std::string name;
    std::vector<VaultStream*> set;
    std::int64_t atMS;
    base::Error notReady;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"three streams", {a, b, c}, kT0 + 200, {}, ErrReturnEffect},
      {"zero time", {a, b}, 0, {}, ErrReturnEffect},
      {"same stream twice", {a, a}, kT0 + 200, {}, ErrReturnStreamSet},
      {"missing stream", {a, nullptr}, kT0 + 200, {}, ErrReturnStreamSet},
      {"stream of another vault", {a, foreign.get()}, kT0 + 200, {}, ErrReturnStreamSet},
      {"active attachment omitted", {a, b}, kT0 + 200, {}, ErrReturnOmitted},
      {"catalog not detached", {a, c}, kT0 + 200, {}, ErrMobileTransition},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_RESULT_ERROR(Return(k.set, k.atMS, k.notReady), k.want);
    // No stream is left locked.
    for (VaultStream* s : {a, b, c}) {
      std::mutex& mu = mobileDetachStreams::Mutex(*s);
      ASSERT_TRUE(mu.try_lock());
      mu.unlock();
    }
  }
  ASSERT_FALSE(VaultStreamTestPeer::RetireUnstrict(*c, At(kT0 + 150)));
  const auto retired = Generations();
  EXPECT_RESULT_ERROR(Return({a, b}, kT0 + 200, ErrNotReady), ErrReturnEffectReadiness);
  EXPECT_TRUE(returnEntered.empty());
  EXPECT_EQ(Generations(), retired);
  EXPECT_NE(before, retired);
  // A retired identity of the return's attempt.
  EXPECT_FALSE(PutRaw(store, MobileDetachAuditRecordID(kReturn, kReturnOpened), "settings", 1,
                      base::ToBytes("x")));
  cspvault::Transaction tx;
  tx.Deletes.push_back(MobileDetachAuditRecordID(kReturn, kReturnOpened));
  ASSERT_FALSE(store.Commit(tx));
  EXPECT_RESULT_ERROR(Return({a, b}, kT0 + 200), ErrReturnAttemptRetired);
  EXPECT_RESULT_ERROR(
      commitMobileReturnEffect(
          store, std::vector<VaultStream*>{a, b}, At(kT0 + 200), [] { return base::Error(); },
          [](const auto&, const auto&) { return base::Error(); }, MobileDetachAttemptID{}),
      ErrReturnEffect);
  (void)other.Close();
}

TEST_F(MobileReturn, EffectNeedsDetached) {
  VaultStream* a = Add(0xA1);
  EXPECT_RESULT_ERROR(Return({a}, kT0 + 50), ErrReturnNotDetached);  // no records
  ASSERT_TRUE(Detach({a}, kDetach, kT0 + 100));
  EXPECT_RESULT_ERROR(Return({a}, kT0 + 150), ErrReturnNotDetached);  // clean-up pending
  for (MobileDetachProductCleanupStep s = 0; s < 4; ++s)
    ASSERT_FALSE(AdvanceMobileDetachCleanup(store, s, At(kT0 + 101 + s), kDetach));
  MakeDetachReady(*a, At(kT0 + 105));
  ASSERT_TRUE(Return({a}, kT0 + 200));
  EXPECT_RESULT_ERROR(Return({a}, kT0 + 250), ErrReturnNotDetached);  // returning
  ASSERT_FALSE(Complete(kT0 + 300, boot));
  EXPECT_RESULT_ERROR(Return({a}, kT0 + 350), ErrReturnNotDetached);  // open
}

// With the clock behind the DETACHED record, the return is dated one past it.
TEST_F(MobileReturn, ClockBehindTheDetachedRecord) {
  VaultStream* a = Add(0xA1);
  Detached({a});
  ASSERT_TRUE(Return({a}, kT0 + 10));
  const auto s = Snapshot();
  const std::uint64_t want = kT0 + 104 + 1;
  EXPECT_EQ(s.StateRecord->CommittedAtMS, want);
  const auto id = MobileDetachAuditRecordID(kReturn, kReturnCommitted);
  EXPECT_EQ(s.Audits.at(id).CommittedAtMS, want);
  for (const auto& e : s.AuditIndex->Entries)
    if (e.RecordID == id) {
      EXPECT_EQ(e.CommittedAtMS, want);
    }
}

TEST_F(MobileReturn, AuditCapacity) {
  for (std::size_t extra : {58u, 59u}) {
    SCOPED_TRACE(extra);
    TearDown();
    io = std::make_shared<cspvault::MemoryRootIO>();
    SetUp();
    VaultStream* a = Add(0xA1);
    CompleteReturn(store, {}, Attempt(0x41), kT0 + 50, extra);
    Detached({a});
    ASSERT_EQ(Snapshot().AuditIndex->Entries.size(), 4 + extra);
    auto result = Return({a}, kT0 + 200);
    if (extra == 58) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(Snapshot().AuditIndex->Entries.size(), 64u);
    } else {
      EXPECT_RESULT_ERROR(result, ErrReturnAuditCapacity);
    }
  }
}

// Every record the effect rests on is expected: a change of any of them
// between the reads and the commit fails it and writes nothing.
TEST_F(MobileReturn, EveryEffectExpectationHolds) {
  const std::pair<const char*, cspvault::RecordID> cases[] = {
      {"state record", MobileDetachStateRecordID()},
      {"first catalog", catalogRecordID(Attachment(0xA1), boot)},
      {"first chunk slot", chunkRecordID(Attachment(0xA1), boot, 0)},
      {"first journal", journalRecordID(Attachment(0xA1), boot)},
      {"second catalog", catalogRecordID(Attachment(0xA2), boot)},
      {"second journal", journalRecordID(Attachment(0xA2), boot)},
      {"lifecycle registry", lifecycleRecordID()},
      {"audit index", MobileDetachAuditIndexRecordID()},
      {"return audit", MobileDetachAuditRecordID(kReturn, kReturnCommitted)},
      {"open audit", MobileDetachAuditRecordID(kReturn, kReturnOpened)},
  };
  for (const auto& [name, id] : cases) {
    SCOPED_TRACE(name);
    Reset();
    VaultStream* a = Add(0xA1);
    VaultStream* b = Add(0xA2);
    Detached({a, b});
    ExpectConflict(id, [&](std::function<void()> during) {
      return testkit::ErrorOf(Return({a, b}, kT0 + 200, {}, during));
    });
    EXPECT_EQ(returnEntered.size(), 1u);
  }
}

// The same for the completion, which holds no stream lock and relies on its
// expectations alone.
TEST_F(MobileReturn, EveryCompletionExpectationHolds) {
  const std::pair<const char*, cspvault::RecordID> cases[] = {
      {"state record", MobileDetachStateRecordID()},
      {"audit index", MobileDetachAuditIndexRecordID()},
      {"lifecycle registry", lifecycleRecordID()},
      {"first catalog", catalogRecordID(Attachment(0xA1), boot)},
      {"first journal", journalRecordID(Attachment(0xA1), boot)},
      {"second catalog", catalogRecordID(Attachment(0xA2), boot)},
      {"second journal", journalRecordID(Attachment(0xA2), boot)},
      {"open audit", MobileDetachAuditRecordID(kReturn, kReturnOpened)},
  };
  for (const auto& [name, id] : cases) {
    SCOPED_TRACE(name);
    Reset();
    VaultStream* a = Add(0xA1);
    VaultStream* b = Add(0xA2);
    Detached({a, b});
    ASSERT_TRUE(Return({a, b}, kT0 + 200));
    ExpectConflict(id,
                   [&](std::function<void()> during) { return Complete(kT0 + 300, boot, during); });
    EXPECT_EQ(completionEntered.size(), 1u);
  }
}

// Without streams a return commits only once every registry entry is
// retired; its record keeps the DETACHED record's boot and no catalog moves.
TEST_F(MobileReturn, WithoutStreams) {
  VaultStream* a = Add(0xA1);
  Detached({a});
  EXPECT_RESULT_ERROR(Return({}, kT0 + 200), ErrReturnOmitted);
  ASSERT_FALSE(VaultStreamTestPeer::RetireUnstrict(*a, At(kT0 + 150)));
  auto targets = Return({}, kT0 + 200);
  ASSERT_TRUE(targets) << targets.error();
  EXPECT_TRUE(targets->empty());
  ASSERT_EQ(returnEntered.size(), 1u);
  EXPECT_TRUE(returnEntered[0].empty());
  const auto s = Snapshot();
  EXPECT_EQ(s.StateRecord->State, kMobileDetachReturning);
  EXPECT_TRUE(s.StateRecord->Targets.empty());
  EXPECT_EQ(s.StateRecord->BootGeneration, boot);
  ASSERT_FALSE(Complete(kT0 + 300, boot));
  EXPECT_EQ(Snapshot().StateRecord->State, kMobileDetachOpen);
}

TEST_F(MobileReturn, CompletionChecksWhatTheReturnReliedOn) {
  struct Case {
    std::string name;
    std::function<void(MobileReturn&, VaultStream&)> change;
    base::Error want;  // none: the completion succeeds
  };
  const std::vector<Case> cases = {
      {"mobile degraded",
       [](MobileReturn&, VaultStream& s) {
         ASSERT_TRUE(s.Publish("mobile", kStateDegraded, kReasonTransportLost, At(kT0 + 250)));
       },
       {}},
      {"mobile detached",
       [](MobileReturn&, VaultStream& s) {
         ASSERT_TRUE(s.Publish("mobile", kStateDetached, kReasonUserPutAway, At(kT0 + 250)));
       },
       ErrCompletionCatalog},
      {"companion degraded",
       [](MobileReturn&, VaultStream& s) {
         ASSERT_TRUE(s.Publish("companion", kStateDegraded, kReasonTransportLost, At(kT0 + 250)));
       },
       ErrCompletionCatalog},
      {"stream retired",
       [](MobileReturn&, VaultStream& s) {
         ASSERT_FALSE(VaultStreamTestPeer::RetireUnstrict(s, At(kT0 + 250)));
       },
       ErrCompletionLifecycleTarget},
      {"new attachment", [](MobileReturn& t, VaultStream&) { t.Add(0xA7); }, ErrCompletionOmitted},
      {"journal of another epoch",
       [](MobileReturn& t, VaultStream& s) {
         auto loaded =
             TESTKIT_MUST(loadConfirmationJournal(t.store, s.attachment(), boot0(), At(kT0 + 250)));
         loaded.journal.ConfirmationEpoch.fill(0xEE);
         auto bytes = TESTKIT_MUST(cspwire::Marshal(loaded.journal));
         ASSERT_FALSE(PutRaw(t.store, journalRecordID(s.attachment(), boot0()), kPurposeCatalog,
                             kSchemaJournal, bytes));
       },
       ErrCompletionEpoch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    io = std::make_shared<cspvault::MemoryRootIO>();
    returnEntered.clear();
    completionEntered.clear();
    SetUp();
    VaultStream* a = Add(0xA1);
    Detached({a});
    ASSERT_TRUE(Return({a}, kT0 + 200));
    c.change(*this, *a);
    if (c.want) {
      EXPECT_ERROR(Complete(kT0 + 300, boot), c.want);
      EXPECT_TRUE(completionEntered.empty());
      EXPECT_EQ(Snapshot().StateRecord->State, kMobileDetachReturning);
    } else {
      EXPECT_FALSE(Complete(kT0 + 300, boot));
      EXPECT_EQ(Snapshot().StateRecord->State, kMobileDetachOpen);
    }
  }
}

// After a restart the registry names the new boot, the previous boot's
// streams are retired, and the completion of the returning state of the
// previous boot commits with no target to check.
TEST_F(MobileReturn, CompletionAfterTheRegistryMovedToANewBoot) {
  VaultStream* a = Add(0xA1);
  Detached({a});
  ASSERT_TRUE(Return({a}, kT0 + 200));
  const BootGeneration next = Boot(0xB2);
  ASSERT_FALSE(RecoverVaultLifecycleAfterExclusiveRestart(store, At(kT0 + 250), next));
  const auto before = Generations();
  // Neither the record's boot nor the one the completion runs in.
  EXPECT_ERROR(Complete(kT0 + 300, Boot(0xB3)), ErrCompletionLifecycle);
  EXPECT_EQ(Generations(), before);

  ASSERT_FALSE(Complete(kT0 + 300, next));
  ASSERT_EQ(completionEntered.size(), 1u);
  EXPECT_TRUE(completionEntered[0].empty());
  const auto s = Snapshot();
  EXPECT_EQ(s.StateRecord->State, kMobileDetachOpen);
  EXPECT_EQ(s.StateRecord->BootGeneration, boot);
  EXPECT_EQ(s.StateRecord->Targets.size(), 1u);
}

TEST_F(MobileReturn, ANewBootsLiveAttachmentBlocksTheRecoveredCompletion) {
  VaultStream* a = Add(0xA1);
  Detached({a});
  ASSERT_TRUE(Return({a}, kT0 + 200));
  const BootGeneration next = Boot(0xB2);
  ASSERT_FALSE(RecoverVaultLifecycleAfterExclusiveRestart(store, At(kT0 + 250), next));
  auto fresh = TESTKIT_MUST(NewVaultStream(store, Attachment(0xA1), next, At(kT0 + 260)));
  EXPECT_ERROR(Complete(kT0 + 300, next), ErrCompletionOmitted);
  EXPECT_EQ(Snapshot().StateRecord->State, kMobileDetachReturning);
}

// ---- The completion authority ----------------------------------------------------------

class Readiness final : public MobileReturnReadinessLease {
 public:
  void Commit() override {}
  void Release() override {}
  base::Error Revalidate(const base::Context*, const BootGeneration&) override { return fail; }
  base::Error fail;
};

std::shared_ptr<attachsupervisor::MobileReturnCompletionLease> LiveLease() {
  return std::make_shared<attachsupervisor::MobileReturnCompletionLease>(
      std::weak_ptr<attachsupervisor::CompanionSupervisor>(),
      attachsupervisor::MobileReturnGateToken(), std::vector<MobileDetachFinalizationTarget>{},
      Digest{}, Digest{},
      std::vector<std::shared_ptr<attachsupervisor::ChannelFinalizationLease>>{});
}

std::shared_ptr<attachsupervisor::RecoveredMobileReturnCompletionLease> RecoveredLease(
    std::uint8_t boot) {
  return std::make_shared<attachsupervisor::RecoveredMobileReturnCompletionLease>(
      std::weak_ptr<attachsupervisor::CompanionSupervisor>(), Attempt(0x51),
      attachsupervisor::BootGeneration(Boot(boot)), 1, Attempt(0x77));
}

TEST_F(MobileReturn, AuthorityConstructionAndModes) {
  Readiness ready;
  auto [ended, cancel] = base::WithCancel(kBackground);
  cancel();
  EXPECT_RESULT_ERROR(newLiveMobileReturnCompletionAuthority(nullptr, &ready, &kBackground, boot),
                      ErrCompletionAuthority);
  EXPECT_RESULT_ERROR(
      newLiveMobileReturnCompletionAuthority(LiveLease(), nullptr, &kBackground, boot),
      ErrCompletionAuthority);
  EXPECT_RESULT_ERROR(newLiveMobileReturnCompletionAuthority(LiveLease(), &ready, &ended, boot),
                      ErrCompletionAuthority);
  EXPECT_RESULT_ERROR(
      newLiveMobileReturnCompletionAuthority(LiveLease(), &ready, &kBackground, BootGeneration{}),
      ErrCompletionAuthority);
  EXPECT_TRUE(newLiveMobileReturnCompletionAuthority(LiveLease(), &ready, &kBackground, boot));
  EXPECT_RESULT_ERROR(
      newRecoveredMobileReturnCompletionAuthority(RecoveredLease(0xB2), &ready, &kBackground, boot),
      ErrRecoveredCompletionAuthority);
  auto recovered = ASSERT_VALUE(newRecoveredMobileReturnCompletionAuthority(
      RecoveredLease(0xB1), &ready, &kBackground, boot));
  EXPECT_EQ(recovered.attempt(), Attempt(0x51));

  // Both leases or none: an all-zero attempt, and no mode to enter.
  for (bool both : {true, false}) {
    SCOPED_TRACE(both ? "both" : "none");
    mobileReturnCompletionAuthority odd{both ? LiveLease() : nullptr,
                                        both ? RecoveredLease(0xB1) : nullptr, &ready, &kBackground,
                                        boot};
    EXPECT_EQ(odd.attempt(), MobileDetachAttemptID{});
    EXPECT_ERROR(completeAuthorizedMobileReturn(store, &odd, At(kT0 + 300)), ErrCompletion);
    EXPECT_ERROR(odd.enter({}, Attempt(0x77)), ErrCompletionMode);
    odd.finish();
  }
  EXPECT_ERROR(completeAuthorizedMobileReturn(store, nullptr, At(kT0 + 300)),
               ErrCompletionAuthority);

  // Readiness is asked before the lease; the lease's own error comes back.
  ready.fail = ErrNotReady;
  EXPECT_ERROR(recovered.enter({}, Attempt(0x77)), ErrCompletionReadiness);
  ready.fail = base::Error();
  EXPECT_ERROR(recovered.enter({}, Attempt(0x77)),
               attachsupervisor::ErrRecoveredReturnLeaseRejected);
  recovered.ctx = &ended;
  EXPECT_ERROR(recovered.enter({}, Attempt(0x77)), ErrCompletionAuthority);
}

TEST_F(MobileReturn, TheEffectLeasesOwnErrorComesBack) {
  VaultStream* a = Add(0xA1);
  Detached({a});
  Readiness ready;
  attachsupervisor::MobileReturnEffectLease lease(
      std::weak_ptr<attachsupervisor::CompanionSupervisor>(),
      attachsupervisor::MobileReturnGateToken(), {}, Digest{}, Digest{}, {});
  // The lease's attempt is the (all-zero) token's: refused before any read.
  EXPECT_RESULT_ERROR(CommitMobileReturnEffect(store, std::vector<VaultStream*>{a}, &lease, &ready,
                                               &kBackground, boot, At(kT0 + 200)),
                      ErrReturnEffect);
  EXPECT_RESULT_ERROR(CommitMobileReturnEffect(store, std::vector<VaultStream*>{a}, nullptr, &ready,
                                               &kBackground, boot, At(kT0 + 200)),
                      ErrReturnEffectAuthority);
  EXPECT_RESULT_ERROR(CommitMobileReturnEffect(store, std::vector<VaultStream*>{a}, &lease, &ready,
                                               &kBackground, BootGeneration{}, At(kT0 + 200)),
                      ErrReturnEffectBoot);
  // A lease that enters with an error: nothing written, the error unchanged.
  const auto before = Generations();
  auto refused = commitMobileReturnEffect(
      store, std::vector<VaultStream*>{a}, At(kT0 + 200), [] { return base::Error(); },
      [](const auto&, const auto&) { return attachsupervisor::ErrReturnEffectLeaseConsumed; },
      kReturn);
  EXPECT_RESULT_ERROR(refused, attachsupervisor::ErrReturnEffectLeaseConsumed);
  EXPECT_EQ(Generations(), before);
}

}  // namespace
}  // namespace cspendpointcatalog
