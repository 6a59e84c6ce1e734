// Channel commits over real vault-backed enrollments.
#include <gtest/gtest.h>

#include "companion/cspsupervisor/vault_login_store_testing.h"
#include "testkit/error_assert.h"

namespace cspsupervisor {
namespace {

using csplogin::Bytes32;

class ChannelCommitTest : public testing_util::LoginVaultTest {
 public:
  csplogin::Resolution MustResolve(const csplogin::LoginIntentBody& i, base::WallTime at) {
    auto r = Resolve(i, at);
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : csplogin::Resolution{};
  }
  vaultChannelSlot Slot(const Bytes32& id) { return ASSERT_VALUE(loadSlot(store, id)); }
  bool Exists(const cspvault::RecordID& id) const { return store.Get(id).second; }
  std::size_t Tombstones() const {
    auto m = store.Manifest();
    return m.Tombstones ? m.Tombstones->size() : 0;
  }
  // The store again over `rng`, on the same persistence or, with `reopen`, on
  // the vault closed and opened again as a restart would.
  void Rebuild(base::Random& rng, bool reopen) {
    if (reopen) {
      shared.reset();
      ASSERT_NO_FATAL_FAILURE(ReopenStore());
      auto p = NewVaultPersistence(store);
      ASSERT_TRUE(p) << p.error();
      shared = std::move(*p);
    }
    auto made = NewVaultLoginStore(shared, e.fx.companionKey.privateKey.view(), rng, clock);
    ASSERT_TRUE(made) << made.error();
    login = std::move(*made);
  }
};

TEST_F(ChannelCommitTest, NewSlotActivatesThePendingGraphOnce) {
  Enroll();
  const auto r = MustResolve(e.LoginIntent(), At(2000));
  const csplogin::DurableCommit commit = CommitFor(r);
  ASSERT_FALSE(login.CommitChannel(commit));

  const vaultChannelSlot slot = Slot(r.Plan.ChannelSlotID);
  EXPECT_EQ(slot.ChannelGeneration, 1u);
  EXPECT_EQ(slot.AttachmentID, base::NullableBytes(Attachment()));
  EXPECT_EQ(slot.CommittedAtMS, static_cast<std::uint64_t>(ASSERT_VALUE(e.now.UnixMillis())));
  const LoadedHead head = Head();
  EXPECT_EQ(head.Head.Active.Generation, 1u);
  EXPECT_EQ(head.Head.Active.ChannelSlotID,
            base::NullableBytes(base::ByteView(r.Plan.ChannelSlotID)));
  EXPECT_EQ(head.Head.Pending.Generation, 0u);
  EXPECT_EQ(head.Head.Retired.Generation, 0u);
  EXPECT_TRUE(Exists(StateID()));  // nothing retired

  EXPECT_TRUE(base::Is(login.CommitChannel(commit), ErrSlotCAS));
}

TEST_F(ChannelCommitTest, RekeyWritesTheSlotOnly) {
  Enroll();
  ASSERT_FALSE(login.CommitChannel(CommitFor(MustResolve(e.LoginIntent(), At(2000)))));
  const auto before = Stored(HeadID()).Digest;
  auto intent = e.LoginIntent();
  const LoadedHead head = Head();
  ASSERT_EQ(head.Head.Active.ChannelSlotID.size(), 32u);
  Bytes32 slotID{};
  std::copy_n(head.Head.Active.ChannelSlotID.begin(), 32, slotID.begin());
  intent.AttachmentHint = base::NullableBytes(Attachment());
  intent.ChannelSlotHint = base::NullableBytes(base::ByteView(slotID));
  const auto r = MustResolve(intent, At(3000));
  ASSERT_EQ(r.Plan.ChannelGeneration, 2u);
  const csplogin::DurableCommit commit = CommitFor(r);
  ASSERT_FALSE(login.CommitChannel(commit));
  EXPECT_EQ(Slot(slotID).ChannelGeneration, 2u);
  EXPECT_EQ(Stored(HeadID()).Digest, before);
  EXPECT_TRUE(base::Is(login.CommitChannel(commit), ErrSlotCAS));

  // A rekey whose slot belongs to another login handle.
  auto other = CommitFor(MustResolve(intent, At(4000)));
  other.LoginHandle.fill(0x61);
  EXPECT_TRUE(base::Is(login.CommitChannel(other), ErrSlotCAS));
}

TEST_F(ChannelCommitTest, FreshSlotForTheActiveGraphDeletesThePreviousSlot) {
  Enroll();
  const auto first = MustResolve(e.LoginIntent(), At(2000));
  ASSERT_FALSE(login.CommitChannel(CommitFor(first)));
  const auto second = MustResolve(e.LoginIntent(), At(3000));
  ASSERT_FALSE(login.CommitChannel(CommitFor(second)));
  EXPECT_FALSE(loadSlot(store, first.Plan.ChannelSlotID));
  EXPECT_TRUE(loadSlot(store, second.Plan.ChannelSlotID));
  EXPECT_EQ(Head().Head.Active.ChannelSlotID,
            base::NullableBytes(base::ByteView(second.Plan.ChannelSlotID)));
}

// Thousands of commits: the vault in memory, so that they take seconds.
class ManyChannelCommitsTest : public ChannelCommitTest {
 public:
  ManyChannelCommitsTest() { memoryRoot = std::make_shared<cspvault::MemoryRootIO>(); }
};

TEST_F(ManyChannelCommitsTest, FreshSlotLoginsAndRestartsKeepTheTombstonesBounded) {
  // Each fresh slot deletes the previous one; 2000 of them are four times
  // what the manifest's tombstone bound could hold uncollected.
  Enroll();
  base::Random& fresh = base::SystemRandom();  // a new slot identifier every time
  ASSERT_NO_FATAL_FAILURE(Rebuild(fresh, false));
  ASSERT_FALSE(login.CommitChannel(CommitFor(MustResolve(e.LoginIntent(), At(2000)))));
  const std::size_t bound = Tombstones();
  constexpr int kLogins = 2000;
  static_assert(kLogins > 2 * cspvault::kMaxManifestTombstones);
  for (int i = 1; i <= kLogins; ++i) {
    if (i % 200 == 0) {
      ASSERT_NO_FATAL_FAILURE(Rebuild(fresh, true));
    }
    const auto r = MustResolve(e.LoginIntent(), At(2000 + i));
    ASSERT_EQ(r.Plan.ExpectedChannelGeneration, 0u) << "login " << i;
    base::Error err = login.CommitChannel(CommitFor(r));
    ASSERT_FALSE(err) << "login " << i << ": " << err;
    ASSERT_LE(Tombstones(), bound) << "login " << i;
  }
  EXPECT_EQ(Head().Head.Active.Generation, 1u);
}

TEST_F(ChannelCommitTest, HeadChangedAfterResolution) {
  Enroll();
  const auto a = MustResolve(e.LoginIntent(), At(2000));
  const auto b = MustResolve(e.LoginIntent(), At(2000));
  ASSERT_NE(a.Plan.ChannelSlotID, b.Plan.ChannelSlotID);
  ASSERT_FALSE(login.CommitChannel(CommitFor(b)));
  EXPECT_TRUE(base::Is(login.CommitChannel(CommitFor(a)), ErrHeadChanged));
  EXPECT_FALSE(loadSlot(store, a.Plan.ChannelSlotID));  // nothing written
}

TEST_F(ChannelCommitTest, CommitFieldsAndRecoveryRules) {
  Enroll(Until::kReceipt);
  clock.Set(Deadline());
  const auto recovered = MustResolve(e.RecoveryIntent(), Deadline());
  ASSERT_EQ(recovered.Plan.RecoveryStatus, 1u);
  struct Case {
    const char* name;
    std::function<void(csplogin::DurableCommit&)> change;
    base::Error want;
  } cases[] = {
      {"generation 0", [](auto& c) { c.ChannelGeneration = 0; }, ErrSlotCommit},
      {"generation not one more", [](auto& c) { c.ChannelGeneration = 2; }, ErrSlotCommit},
      {"zero transcript", [](auto& c) { c.TranscriptHash = {}; }, ErrSlotCommit},
      {"status 1 without a retired attachment", [](auto& c) { c.RetiredAttachmentID = {}; },
       ErrChannelEnrollment},
      {"retired attachment equal to the attachment",
       [](auto& c) { c.AttachmentID = c.RetiredAttachmentID; }, ErrChannelEnrollment},
      {"status 0 while the window is live",
       [](auto& c) {
         c.RecoveryStatus = 0;
         c.RetiredAttachmentID = {};
       },
       ErrChannelEnrollment},
      {"status 2", [](auto& c) { c.RecoveryStatus = 2; }, ErrChannelEnrollment},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    csplogin::DurableCommit commit = CommitFor(recovered);
    c.change(commit);
    EXPECT_TRUE(base::Is(login.CommitChannel(commit), c.want));
  }
}

TEST_F(ChannelCommitTest, Status1CommitRetiresTheEnrollment) {
  Enroll(Until::kReceipt);
  clock.Set(Deadline());
  const std::size_t tombstones = Tombstones();
  const auto r = MustResolve(e.RecoveryIntent(), Deadline());
  ASSERT_EQ(r.Plan.RecoveryStatus, 1u);
  ASSERT_FALSE(login.CommitChannel(CommitFor(r)));
  EXPECT_FALSE(Exists(StateID()));
  EXPECT_FALSE(Exists(ReceiptID()));
  EXPECT_EQ(Tombstones(), tombstones);  // collected with the commit
  const LoadedHead head = Head();
  EXPECT_EQ(head.Head.Active.AttachmentID,
            base::NullableBytes(base::ByteView(r.Plan.AttachmentID)));
  EXPECT_TRUE(head.Head.Active.AttachmentStateID.empty());
  EXPECT_TRUE(head.Head.Active.ReceiptRecordID.empty());
}

TEST_F(ChannelCommitTest, Status2CommitIsRefused) {
  Enroll(Until::kReceipt);
  const base::WallTime late =
      base::WallTime::FromUnixMillis(ASSERT_VALUE(Deadline().UnixMillis()) + 1);
  clock.Set(late);
  const auto r = MustResolve(e.RecoveryIntent(), late);
  ASSERT_EQ(r.Plan.RecoveryStatus, 2u);
  const auto generation = store.Manifest().TransactionGeneration;
  EXPECT_TRUE(base::Is(login.CommitChannel(CommitFor(r)), ErrChannelEnrollment));
  EXPECT_EQ(store.Manifest().TransactionGeneration, generation);
}

TEST_F(ChannelCommitTest, LegacyBindingWithoutAHeadGetsOne) {
  Enroll();
  // A vault from before credential heads: no head, and no tombstone of one.
  ASSERT_FALSE(RawDelete(HeadID()));
  const cspvault::TombstoneEligibility gone{HeadID(), cspvault::Purpose("credential_head"),
                                            kImmediateRetention};
  ASSERT_FALSE(store.CollectGarbage({&gone, 1}, e.now));
  const auto r = MustResolve(e.LoginIntent(), At(2000));
  EXPECT_EQ(r.Plan.CredentialHeadRecordGeneration, 0u);
  base::Error err = login.CommitChannel(CommitFor(r));
  ASSERT_FALSE(err) << err;
  const LoadedHead head = Head();
  ASSERT_TRUE(head.Exists);
  EXPECT_EQ(head.Head.Active.Generation, 1u);
  EXPECT_EQ(head.Head.Active.ChannelSlotID,
            base::NullableBytes(base::ByteView(r.Plan.ChannelSlotID)));
  EXPECT_EQ(head.Head.Active.ConsentRecordID, base::NullableBytes(base::ByteView(ConsentID())));
  EXPECT_FALSE(head.Head.Active.AuditRecordID.empty());
}

TEST_F(ChannelCommitTest, LegacyBindingOfALaterGenerationIsRefused) {
  Enroll();
  ASSERT_FALSE(login.CommitChannel(CommitFor(MustResolve(e.LoginIntent(), At(2000)))));
  e.attachment.fill(0xB8);
  e.generation = 2;
  base::Error err = e.Enroll(*shared);
  ASSERT_FALSE(err) << err;
  ASSERT_FALSE(RawDelete(HeadID()));
  const cspvault::TombstoneEligibility gone{HeadID(), cspvault::Purpose("credential_head"),
                                            kImmediateRetention};
  ASSERT_FALSE(store.CollectGarbage({&gone, 1}, e.now));
  const auto r = MustResolve(e.LoginIntent(), At(3000));
  EXPECT_TRUE(base::Is(login.CommitChannel(CommitFor(r)), ErrLegacyGeneration));
}

TEST_F(ChannelCommitTest, PendingGenerationReplacesTheOldGraph) {
  Enroll();
  ASSERT_FALSE(login.CommitChannel(CommitFor(MustResolve(e.LoginIntent(), At(2000)))));
  const cspcredentialhead::Graph old = Head().Head.Active;
  const std::vector<cspvault::TombstoneEligibility> oldRecords = companionGraphRecords(old);
  ASSERT_EQ(oldRecords.size(), 7u);

  // The pairing enrolls its second generation on another attachment.
  e.attachment.fill(0xB8);
  e.generation = 2;
  base::Error err = e.Enroll(*shared);
  ASSERT_FALSE(err) << err;
  ASSERT_EQ(Head().Head.Pending.Generation, 2u);
  const auto r = MustResolve(e.LoginIntent(), At(3000));
  EXPECT_EQ(r.Plan.AttachmentID, e.attachment);
  ASSERT_FALSE(login.CommitChannel(CommitFor(r)));

  for (const auto& rec : oldRecords) EXPECT_FALSE(Exists(rec.RecordID)) << rec.Purpose.text();
  const LoadedHead head = Head();
  EXPECT_EQ(head.Head.Active.Generation, 2u);
  EXPECT_EQ(head.Head.Pending.Generation, 0u);
  EXPECT_EQ(head.Head.Retired.Generation, 1u);
  ASSERT_FALSE(head.Head.RecentAudits.empty());
  EXPECT_EQ(head.Head.RecentAudits.back().CredentialGeneration, 1u);
  EXPECT_EQ(head.Head.RecentAudits.back().RecordID, old.AuditRecordID);
  EXPECT_TRUE(Exists(StateID()));  // the new generation's own records stay
}

TEST_F(ChannelCommitTest, PendingActivationWhileARetiredGraphRemainsIsRefused) {
  Enroll();
  ASSERT_FALSE(login.CommitChannel(CommitFor(MustResolve(e.LoginIntent(), At(2000)))));
  e.attachment.fill(0xB8);
  e.generation = 2;
  ASSERT_FALSE(e.Enroll(*shared));
  ASSERT_FALSE(login.CommitChannel(CommitFor(MustResolve(e.LoginIntent(), At(3000)))));
  const cspcredentialhead::Graph retired = Head().Head.Retired;
  ASSERT_EQ(retired.Generation, 1u);

  // The third generation's enrollment clears the retired graph; the head is
  // put back as if it had not.
  e.attachment.fill(0xC9);
  e.generation = 3;
  ASSERT_FALSE(e.Enroll(*shared));
  RewriteRecord<cspcredentialhead::Head>(HeadID(), [&](cspcredentialhead::Head& h) {
    ASSERT_EQ(h.Pending.Generation, 3u);
    h.Retired = retired;
  });
  const auto r = MustResolve(e.LoginIntent(), At(4000));
  const auto generation = store.Manifest().TransactionGeneration;
  EXPECT_TRUE(base::Is(login.CommitChannel(CommitFor(r)), ErrHeadBinding));
  EXPECT_EQ(store.Manifest().TransactionGeneration, generation);
}

}  // namespace
}  // namespace cspsupervisor
