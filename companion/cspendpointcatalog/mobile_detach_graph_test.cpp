// The coherent read of the mobile detach graph, its checks, the start-up
// loader, the catalog inventory and the target resolution.
#include <gtest/gtest.h>

#include "companion/cspendpointcatalog/mobile_detach_testing.h"

namespace cspendpointcatalog {
namespace {

using namespace testing_util;
using attachsupervisor::MobileGateState;

// A supervisor audit: its own domain in key 1, another layout after it.
base::Error PutSupervisorAudit(cspvault::Store store, std::uint32_t i) {
  std::map<std::uint64_t, std::string> audit{{1, "QS consent audit v1"},
                                             {2, "denied " + std::to_string(i)}};
  cspvault::RecordID id{};
  id[0] = 0x5A;
  id[1] = static_cast<std::uint8_t>(i >> 8);
  id[2] = static_cast<std::uint8_t>(i);
  return PutRaw(store, id, kPurposeAuditLog, 1, TESTKIT_MUST(cspwire::Marshal(audit)));
}

class MobileDetachGraph : public MobileDetachTest {
 protected:
  // One committed detach of attachment 0xA1 by attempt 0x31, cleaned up
  // through `steps` steps.
  void Detached(int steps = 4) {
    Add(0xA1);
    ASSERT_TRUE(Detach({streams[0].get()}, Attempt(0x31), kT0 + 100));
    for (int s = 0; s < steps; ++s)
      ASSERT_FALSE(AdvanceMobileDetachCleanup(store, s, At(kT0 + 200 + s), Attempt(0x31)));
  }

  // Rewrites one stored record of the graph with `change` applied.
  template <typename R>
  void Rewrite(const cspvault::RecordID& id, std::function<void(R&)> change) {
    auto [loaded, found] = store.Get(id);
    ASSERT_TRUE(found);
    R record;
    ASSERT_FALSE(cspwire::UnmarshalExact(loaded.Plaintext.view(), record));
    change(record);
    ASSERT_FALSE(PutRaw(store, id, loaded.AAD.Purpose.text(), loaded.AAD.SchemaVersion,
                        TESTKIT_MUST(cspwire::Marshal(record))));
  }
};

TEST_F(MobileDetachGraph, EmptyVaultIsOpenWithoutHistory) {
  const auto snapshot = Snapshot();
  EXPECT_FALSE(snapshot.StateRecord);
  EXPECT_FALSE(snapshot.AuditIndex);
  EXPECT_TRUE(snapshot.Audits.empty());
  EXPECT_TRUE(snapshot.Consumptions.empty());
  auto startup = SupervisorMobileDetachStartupLoader(store).LoadMobileDetachStartup();
  ASSERT_TRUE(startup) << startup.error();
  EXPECT_EQ(startup->State, MobileGateState::kOpen);
  EXPECT_TRUE(startup->Historyless);
  EXPECT_EQ(startup->AttemptID, MobileDetachAttemptID{});
  EXPECT_RESULT_ERROR(LoadMobileDetachVaultSnapshot(cspvault::Store()), ErrMobileVaultUnavailable);
}

TEST_F(MobileDetachGraph, LoaderFollowsTheDetach) {
  Detached(0);
  SupervisorMobileDetachStartupLoader loader(store);
  auto pending = loader.LoadMobileDetachStartup();
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(pending->State, MobileGateState::kCommittedCleanupPending);
  EXPECT_FALSE(pending->Historyless);
  EXPECT_EQ(pending->AttemptID, Attempt(0x31));
  for (int s = 0; s < 4; ++s)
    ASSERT_FALSE(AdvanceMobileDetachCleanup(store, s, At(kT0 + 200 + s), Attempt(0x31)));
  auto detached = loader.LoadMobileDetachStartup();
  ASSERT_TRUE(detached) << detached.error();
  EXPECT_EQ(detached->State, MobileGateState::kDetached);
  EXPECT_EQ(detached->AttemptID, Attempt(0x31));

  // A rejected graph is the loader's error, never a state.
  Rewrite<MobileDetachStateRecord>(MobileDetachStateRecordID(),
                                   [](auto& s) { s.StateGeneration = 1; });
  EXPECT_RESULT_ERROR(loader.LoadMobileDetachStartup(), ErrMobileStateGeneration);
}

// The return side's two writes, as raw records: RETURNING and then OPEN, each
// with the history of the detach before it. The loader reports both with the
// return's attempt; an OPEN with history is never historyless.
TEST_F(MobileDetachGraph, LoaderReportsTheReturnStates) {
  Detached();
  const auto r = Attempt(0x41);
  auto write = [&](std::string_view stateText, std::uint64_t bitmap, std::uint64_t atMS,
                   std::string_view transition, std::optional<std::string_view> reserve) {
    const auto snapshot = Snapshot();
    MobileDetachStateRecord state{std::string(kMobileDetachStateDomain),
                                  std::string(stateText),
                                  boot,
                                  r,
                                  {},
                                  TESTKIT_MUST(MobileDetachTargetDigest({})),
                                  snapshot.StateLoaded.AAD.RecordGeneration + 1,
                                  atMS,
                                  1,
                                  bitmap};
    MobileDetachAuditIndex index = *snapshot.AuditIndex;
    index.IndexGeneration = snapshot.AuditIndexLoaded.AAD.RecordGeneration + 1;
    const auto auditID = MobileDetachAuditRecordID(r, transition);
    std::erase_if(index.Entries, [&](const auto& e) { return e.RecordID == auditID; });
    index.Entries.push_back({auditID, r, std::string(transition), std::string(kAuditCommitted),
                             atMS, atMS + kMobileDetachRetentionMS});
    if (reserve)
      index.Entries.push_back({MobileDetachAuditRecordID(r, *reserve), r, std::string(*reserve),
                               std::string(kAuditReserved), 0, 0});
    SortMobileDetachAuditEntries(index.Entries);
    const MobileDetachAuditRecord audit{std::string(kMobileDetachAuditDomain),
                                        r,
                                        boot,
                                        std::string(transition),
                                        state.TargetDigest,
                                        atMS};
    cspvault::Transaction tx;
    tx.Puts.push_back(TESTKIT_MUST(RawPut(auditID, kPurposeAuditLog, 1, audit)));
    tx.Puts.push_back(
        TESTKIT_MUST(RawPut(MobileDetachAuditIndexRecordID(), kPurposeAuditLog, 2, index)));
    tx.Puts.push_back(
        TESTKIT_MUST(RawPut(MobileDetachStateRecordID(), kPurposeMobileDetachState, 1, state)));
    ASSERT_FALSE(store.Commit(tx));
  };
  SupervisorMobileDetachStartupLoader loader(store);

  write(kMobileDetachReturning, 15, kT0 + 300, kReturnCommitted, kReturnOpened);
  auto returning = loader.LoadMobileDetachStartup();
  ASSERT_TRUE(returning) << returning.error();
  EXPECT_EQ(returning->State, MobileGateState::kReturning);
  EXPECT_FALSE(returning->Historyless);
  EXPECT_EQ(returning->AttemptID, r);

  write(kMobileDetachOpen, 0, kT0 + 400, kReturnOpened, std::nullopt);
  auto open = loader.LoadMobileDetachStartup();
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(open->State, MobileGateState::kOpen);
  EXPECT_FALSE(open->Historyless);
  EXPECT_EQ(open->AttemptID, r);
}

TEST_F(MobileDetachGraph, RecordsWithoutStateLackAuthority) {
  const auto attempt = Attempt(0x31);
  const MobileDetachConsumptionRecord c{std::string(kMobileDetachConsumptionDomain),
                                        Attachment(0xA1),
                                        boot,
                                        3,
                                        attempt,
                                        Attempt(0x77),
                                        kT0};
  const MobileDetachAuditRecord a{std::string(kMobileDetachAuditDomain), attempt,       boot,
                                  std::string(kDetachCommitted),         Attempt(0x77), kT0};
  const MobileDetachAuditIndex i{std::string(kMobileDetachAuditIndexDomain), 1, {}};
  struct Case {
    const char* name;
    cspvault::RecordID id;
    std::string_view purpose;
    std::uint64_t schema;
    base::Bytes bytes;
  } cases[] = {
      {"consumption", MobileDetachConsumptionRecordID(Attachment(0xA1), boot),
       kPurposeMobileDetachConsumption, 1, TESTKIT_MUST(cspwire::Marshal(c))},
      {"audit", MobileDetachAuditRecordID(attempt, kDetachCommitted), kPurposeAuditLog, 1,
       TESTKIT_MUST(cspwire::Marshal(a))},
      {"index", MobileDetachAuditIndexRecordID(), kPurposeAuditLog, 2,
       TESTKIT_MUST(cspwire::Marshal(i))},
  };
  for (const Case& k : cases) {
    auto vault = TESTKIT_MUST(CreateVault(root, std::make_shared<cspvault::MemoryRootIO>()));
    ASSERT_FALSE(PutRaw(vault, k.id, k.purpose, k.schema, k.bytes));
    EXPECT_RESULT_ERROR(LoadMobileDetachVaultSnapshot(vault), ErrMobileNoState) << k.name;
    (void)vault.Close();
  }
}

// Supervisor audits share "audit_log" schema 1 and accumulate: they must
// neither fill the coherent read's bound nor hide an unindexed detach audit.
TEST_F(MobileDetachGraph, SupervisorAuditsNeitherCountNorHide) {
  Detached();
  for (std::uint32_t i = 0; i < 200; ++i) ASSERT_FALSE(PutSupervisorAudit(store, i));
  const auto snapshot = Snapshot();
  ASSERT_TRUE(snapshot.StateRecord);
  EXPECT_EQ(snapshot.StateRecord->State, kMobileDetachDetached);
  EXPECT_EQ(snapshot.Audits.size(), 2u);
  EXPECT_TRUE(SupervisorMobileDetachStartupLoader(store).LoadMobileDetachStartup());

  const MobileDetachAuditRecord stray{std::string(kMobileDetachAuditDomain), Attempt(0x99), boot,
                                      std::string(kDetachCommitted),         Attempt(0x77), kT0};
  ASSERT_FALSE(PutRaw(store, MobileDetachAuditRecordID(Attempt(0x99), kDetachCommitted),
                      kPurposeAuditLog, 1, TESTKIT_MUST(cspwire::Marshal(stray))));
  EXPECT_RESULT_ERROR(LoadMobileDetachVaultSnapshot(store), ErrMobileUnindexedAudit);

  // A record naming the detach domain is read as a detach audit, whatever
  // else it holds.
  ASSERT_FALSE(PutRaw(store, MobileDetachAuditRecordID(Attempt(0x99), kDetachCommitted),
                      kPurposeAuditLog, 1,
                      TESTKIT_MUST(cspwire::Marshal(std::map<std::uint64_t, std::string>{
                          {1, std::string(kMobileDetachAuditDomain)}, {2, "x"}}))));
  EXPECT_RESULT_ERROR(LoadMobileDetachVaultSnapshot(store), ErrMobileAuditRecord);
}

TEST_F(MobileDetachGraph, GraphRows) {
  const auto a = Attempt(0x31);
  const auto detachID = MobileDetachAuditRecordID(a, kDetachCommitted);
  const auto cleanupID = MobileDetachAuditRecordID(a, kCleanupCompleted);
  const auto consumptionID = MobileDetachConsumptionRecordID(Attachment(0xA1), boot);
  struct Case {
    const char* name;
    int steps;
    std::function<void()> tamper;
    base::Error want;
  } cases[] = {
      {"state generation differs from the record's", 0,
       [&] {
         Rewrite<MobileDetachStateRecord>(MobileDetachStateRecordID(),
                                          [](auto& s) { s.StateGeneration = 7; });
       },
       ErrMobileStateGeneration},
      {"reserved entry whose audit exists", 0,
       [&] {
         MobileDetachAuditRecord audit{
             std::string(kMobileDetachAuditDomain), a,        boot, std::string(kCleanupCompleted),
             Snapshot().StateRecord->TargetDigest,  kT0 + 100};
         ASSERT_FALSE(
             PutRaw(store, cleanupID, kPurposeAuditLog, 1, TESTKIT_MUST(cspwire::Marshal(audit))));
       },
       ErrMobileReservedExists},
      {"committed entry whose audit time differs", 0,
       [&] { Rewrite<MobileDetachAuditRecord>(detachID, [](auto& r) { r.CommittedAtMS -= 1; }); },
       ErrMobileCommittedMismatch},
      {"consumption of another sequence", 0,
       [&] {
         Rewrite<MobileDetachConsumptionRecord>(consumptionID,
                                                [](auto& c) { c.DetachConsumedThrough += 1; });
       },
       ErrMobileConsumptionMismatch},
      {"consumption missing", 0,
       [&] {
         cspvault::Transaction tx;
         tx.Deletes.push_back(consumptionID);
         ASSERT_FALSE(store.Commit(tx));
       },
       ErrMobileConsumptionMismatch},
      {"effect later than the pending state", 1,
       [&] {
         Rewrite<MobileDetachStateRecord>(MobileDetachStateRecordID(), [](auto& s) {
           s.CommittedAtMS = kT0 + 50;
           s.StateGeneration += 1;
         });
       },
       ErrMobileEffectTime},
      {"cleanup audit of another time than the state", 4,
       [&] {
         Rewrite<MobileDetachStateRecord>(MobileDetachStateRecordID(), [](auto& s) {
           s.CommittedAtMS += 1;
           s.StateGeneration += 1;
         });
       },
       ErrMobileAuditTime},
      {"index entry of the state's attempt missing", 0,
       [&] {
         Rewrite<MobileDetachAuditIndex>(MobileDetachAuditIndexRecordID(), [&](auto& i) {
           std::erase_if(i.Entries, [&](const auto& e) { return e.RecordID == cleanupID; });
           i.IndexGeneration += 1;
         });
       },
       ErrMobileAuditMissing},
      {"index entry tombstoned", 0,
       [&] {
         // An earlier attempt's committed entry whose record was deleted.
         const auto old = Attempt(0x21);
         const auto oldID = MobileDetachAuditRecordID(old, kReturnOpened);
         ASSERT_FALSE(PutRaw(store, oldID, "settings", 1, base::ToBytes("x")));
         cspvault::Transaction tx;
         tx.Deletes.push_back(oldID);
         ASSERT_FALSE(store.Commit(tx));
         Rewrite<MobileDetachAuditIndex>(MobileDetachAuditIndexRecordID(), [&](auto& i) {
           i.Entries.push_back(
               {oldID, old, std::string(kReturnOpened), std::string(kAuditReserved), 0, 0});
           SortMobileDetachAuditEntries(i.Entries);
           i.IndexGeneration += 1;
         });
       },
       ErrMobileIndexTombstoned},
      {"state record of another schema", 0,
       [&] {
         auto [loaded, found] = store.Get(MobileDetachStateRecordID());
         ASSERT_FALSE(PutRaw(store, MobileDetachStateRecordID(), kPurposeMobileDetachState, 2,
                             loaded.Plaintext.view()));
       },
       ErrMobileStateBinding},
      {"consumption of another schema", 0,
       [&] {
         auto [loaded, found] = store.Get(consumptionID);
         ASSERT_FALSE(PutRaw(store, consumptionID, kPurposeMobileDetachConsumption, 2,
                             loaded.Plaintext.view()));
       },
       ErrMobileConsumptionSchema},
      {"index under another purpose", 0,
       [&] {
         auto [loaded, found] = store.Get(MobileDetachAuditIndexRecordID());
         ASSERT_FALSE(PutRaw(store, MobileDetachAuditIndexRecordID(), "settings", 2,
                             loaded.Plaintext.view()));
       },
       ErrMobileFixedPurpose},
  };
  for (const Case& c : cases) {
    TearDown();
    io = std::make_shared<cspvault::MemoryRootIO>();
    SetUp();
    Detached(c.steps);
    ASSERT_TRUE(LoadMobileDetachVaultSnapshot(store)) << c.name;
    c.tamper();
    EXPECT_RESULT_ERROR(LoadMobileDetachVaultSnapshot(store), c.want) << c.name;
  }
}

TEST_F(MobileDetachGraph, ConsumptionLimit) {
  Detached();
  cspvault::Transaction tx;
  for (int i = 0; i < 64; ++i) {
    const AttachmentID a = Attachment(static_cast<std::uint8_t>(0x10 + i));
    MobileDetachConsumptionRecord c{
        std::string(kMobileDetachConsumptionDomain), a, Boot(0x0F), 0, {}, {}, kT0};
    tx.Puts.push_back(TESTKIT_MUST(RawPut(MobileDetachConsumptionRecordID(a, Boot(0x0F)),
                                          kPurposeMobileDetachConsumption, 1, c)));
  }
  ASSERT_FALSE(store.Commit(tx));  // 65 with the detach's own
  EXPECT_RESULT_ERROR(LoadMobileDetachVaultSnapshot(store), ErrMobileConsumptionLimit);
}

TEST_F(MobileDetachGraph, InventoryCountsOnlyLiveCatalogsShowingThePhone) {
  EXPECT_TRUE(TESTKIT_MUST(CurrentMobileDetachCatalogAttachments(store, boot)).empty());
  Add(0xA3);
  Add(0xA1, kStateDegraded);
  Add(0xA2, kStateDetached);
  EXPECT_EQ(TESTKIT_MUST(CurrentMobileDetachCatalogAttachments(store, boot)),
            (std::vector<AttachmentID>{Attachment(0xA1), Attachment(0xA3)}));  // registry order
  Add(0xA4);
  EXPECT_RESULT_ERROR(CurrentMobileDetachCatalogAttachments(store, boot), ErrMobileInventoryPilot);
  ASSERT_FALSE(VaultStreamTestPeer::RetireUnstrict(*streams.back(), At(kT0 + 1)));
  EXPECT_EQ(TESTKIT_MUST(CurrentMobileDetachCatalogAttachments(store, boot)).size(), 2u);

  EXPECT_RESULT_ERROR(CurrentMobileDetachCatalogAttachments(store, Boot(0xB2)),
                      ErrMobileInventoryBoot);
  EXPECT_RESULT_ERROR(CurrentMobileDetachCatalogAttachments(store, BootGeneration{}),
                      ErrMobileInventory);
  EXPECT_RESULT_ERROR(CurrentMobileDetachCatalogAttachments(cspvault::Store(), boot),
                      ErrMobileInventory);
  // A live entry without its catalog.
  ASSERT_FALSE(activateVaultLifecycle(store, At(kT0), Attachment(0xA5), boot));
  EXPECT_RESULT_ERROR(CurrentMobileDetachCatalogAttachments(store, boot),
                      ErrMobileInventoryIncomplete);
}

TEST_F(MobileDetachGraph, TargetResolution) {
  VaultStream* s = Add(0xA1);
  auto target = s->ResolveMobileDetachTarget(At(kT0 + 1));
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->AttachmentID, Attachment(0xA1));
  EXPECT_EQ(target->BootGeneration, boot);
  EXPECT_EQ(target->ConfirmationSequence, 1u);
  EXPECT_EQ(target->ConfirmationEpoch, confirmationEpoch(Attachment(0xA1), boot));
  EXPECT_EQ(target->CatalogDigest, TESTKIT_MUST(s->Snapshot()).CatalogDigest);

  EXPECT_RESULT_ERROR(s->ResolveMobileDetachTarget(At(0)), ErrMobileResolution);
  EXPECT_RESULT_ERROR(s->ResolveMobileDetachTarget(At(-5)), ErrMobileResolution);
  EXPECT_RESULT_ERROR(s->ResolveMobileDetachTarget(base::WallTime()), ErrMobileResolution);

  // The catalog moved on since the confirmation: stale.
  ASSERT_TRUE(s->Publish("mobile", kStateDegraded, kReasonBackgroundRestricted, At(kT0 + 2)));
  EXPECT_RESULT_ERROR(s->ResolveMobileDetachTarget(At(kT0 + 3)), ErrMobileStaleAuthority);
  MakeDetachReady(*s, At(kT0 + 3));
  EXPECT_EQ(TESTKIT_MUST(s->ResolveMobileDetachTarget(At(kT0 + 4))).ConfirmationSequence, 2u);

  VaultStream* degraded = Add(0xA2, kStateAvailable, kStateDegraded);
  EXPECT_RESULT_ERROR(degraded->ResolveMobileDetachTarget(At(kT0 + 1)), ErrMobileCatalogAuthority);
  auto fresh = TESTKIT_MUST(NewVaultStream(store, Attachment(0xA3), boot, At(kT0)));
  ASSERT_TRUE(fresh->Publish("companion", kStateAvailable, kReasonTransportRestored, At(kT0)));
  EXPECT_RESULT_ERROR(fresh->ResolveMobileDetachTarget(At(kT0 + 1)),
                      ErrMobileConfirmationAuthority);
}

}  // namespace
}  // namespace cspendpointcatalog
