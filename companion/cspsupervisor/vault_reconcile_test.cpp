// Prepared enrollment reconciliation over real vault-backed enrollments:
// classification, the four outcomes, refusals, the tombstone bound and the
// signed response.
#include <gtest/gtest.h>

#include "companion/cspreconcile/cspreconcile_testing.h"
#include "companion/cspsupervisor/reconcile_testing.h"
#include "testkit/error_assert.h"

namespace cspsupervisor {
namespace {

using cspreconcile::Candidate;
using cspreconcile::fixture::ActiveHeadGraph;
using cspreconcile::fixture::MakeCandidate;

TEST(ReconcileClassification, Table) {
  const Candidate retired = MakeCandidate(1), active = MakeCandidate(2), pending = MakeCandidate(3);
  auto head = cspcredentialhead::Head::New("example.test", base::Bytes(32, 1), base::Bytes(32, 2));
  head.Retired = ActiveHeadGraph(retired);
  head.Active = ActiveHeadGraph(active);
  head.Pending = ActiveHeadGraph(pending);
  head.Pending.ChannelSlotID = base::NullableBytes();

  auto with = [](Candidate c, auto change) {
    change(c);
    return c;
  };
  struct Row {
    const char* name;
    Candidate candidate;
    ReconciliationClass want;
  } rows[] = {
      {"active", active, ReconciliationClass::kActive},
      {"pending", pending, ReconciliationClass::kPending},
      {"retired", retired, ReconciliationClass::kRetired},
      {"in no graph", MakeCandidate(4), ReconciliationClass::kPrecommit},
      {"retired login handle",
       with(MakeCandidate(4), [&](Candidate& c) { c.LoginHandle = retired.LoginHandle; }),
       ReconciliationClass::kCollision},
      {"active enrollment",
       with(MakeCandidate(4), [&](Candidate& c) { c.EnrollmentID = active.EnrollmentID; }),
       ReconciliationClass::kCollision},
      {"pending credential",
       with(MakeCandidate(4),
            [&](Candidate& c) { c.CredentialIdentifier = pending.CredentialIdentifier; }),
       ReconciliationClass::kCollision},
      {"active on another boot",
       with(active,
            [](Candidate& c) { c.BootGeneration = base::NullableBytes(base::Bytes(16, 0x5F)); }),
       ReconciliationClass::kCollision},
      {"retired with another binding hash",
       with(retired,
            [](Candidate& c) { c.BindingRecordHash = base::NullableBytes(base::Bytes(32, 0x5F)); }),
       ReconciliationClass::kCollision},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(classifyReconciliationCandidate(r.candidate, head), r.want);
  }
  // Active is tested first: a candidate matching both active and pending is active.
  head.Pending = head.Active;
  head.Pending.ChannelSlotID = base::NullableBytes();
  EXPECT_EQ(classifyReconciliationCandidate(active, head), ReconciliationClass::kActive);
}

class ReconcileTest : public testing_util::ReconcileVaultTest {
 public:
  VaultPersistence::Reconciled MustReconcile(std::vector<Candidate> candidates,
                                             cspreconcile::VerifiedRequest* out = nullptr) {
    auto request = Request(candidates);
    if (out) *out = request;
    auto r = Reconcile(candidates, request);
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : VaultPersistence::Reconciled{};
  }
  void Activate() {
    auto r = Resolve(e.LoginIntent(), At(2000));
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(login.CommitChannel(CommitFor(*r)));
  }
  std::uint64_t Generation() const { return store.Manifest().TransactionGeneration; }
  ReconcileID AttachmentOf(const Candidate& c) const {
    ReconcileID id{};
    std::copy_n(c.AttachmentID.begin(), 32, id.begin());
    return id;
  }
  // Tombstones of records put and deleted behind the persistence's back.
  void AddTombstones(std::size_t n, std::uint8_t tag) {
    for (std::size_t done = 0; done < n;) {
      const std::size_t batch = std::min<std::size_t>(100, n - done);
      cspvault::Transaction put, del;
      for (std::size_t i = 0; i < batch; ++i) {
        cspvault::RecordID id{};
        id.fill(tag);
        id[30] = static_cast<std::uint8_t>((done + i) >> 8);
        id[31] = static_cast<std::uint8_t>(done + i);
        put.Puts.push_back(
            {id, cspvault::Purpose("consent_record"), 1, base::SecretBytes(base::Bytes{1})});
        del.Deletes.push_back(id);
      }
      ASSERT_FALSE(store.Commit(put));
      ASSERT_FALSE(store.Commit(del));
      done += batch;
    }
  }
};

TEST_F(ReconcileTest, PrecommitWithAndWithoutRecords) {
  Enroll(Until::kRegistration);
  const Candidate made = CandidateOf();
  GiveStateTheRouteFields(made);
  const Candidate never = Unknown(2, 0xC1);
  const cspvault::RecordID auditID =
      ASSERT_VALUE(findCredentialAuditID(store, made.AttachmentID, made.ConsentRecordHash));
  ASSERT_FALSE(base::crypto::IsAllZero(auditID));
  ASSERT_FALSE(Exists(HeadID()));  // no head yet: the transaction creates it

  cspreconcile::VerifiedRequest request;
  const auto r = MustReconcile({never, made}, &request);
  for (const auto& id : {ConsentID(), StateID(), auditID}) EXPECT_FALSE(Exists(id));
  std::vector<ReconcileID> attachments{AttachmentOf(made), AttachmentOf(never)};
  std::ranges::sort(attachments);
  EXPECT_EQ(r.Cleanup.Attachments, attachments);
  std::vector<cspvault::RecordID> deleted{ConsentID(), StateID(), auditID};
  std::ranges::sort(deleted);
  ASSERT_EQ(r.Cleanup.Tombstones.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(r.Cleanup.Tombstones[i].RecordID, deleted[i]);
  EXPECT_EQ(r.Cleanup.IntentID, preparedReconciliationCleanupID(request.digest));

  const LoadedHead head = Head();
  EXPECT_EQ(head.Head.ClosedThroughGeneration, 2u);
  ASSERT_EQ(head.Head.RecentAudits.size(), 2u);
  EXPECT_EQ(head.Head.RecentAudits[0].RecordID, base::NullableBytes(base::ByteView(auditID)));
  EXPECT_EQ(head.Head.RecentAudits[0].CredentialGeneration, 1u);
  EXPECT_EQ(head.Head.RecentAudits[1].RecordID,
            base::NullableBytes(base::ByteView(preparedReconciliationAuditID(request.digest))));
  EXPECT_EQ(head.Head.RecentAudits[1].CredentialGeneration, 2u);
  EXPECT_TRUE(Exists(preparedReconciliationAuditID(request.digest)));

  const cspreconcile::ResponseBody body = VerifiedResponse(r.Response);
  EXPECT_EQ(body.RequestSHA256, base::NullableBytes(base::ByteView(request.digest)));
  EXPECT_EQ(body.HeadBefore.RecordGeneration, 0u);
  EXPECT_EQ(body.HeadAfter.RecordGeneration, head.Loaded.AAD.RecordGeneration);
  EXPECT_EQ(body.HeadAfter.Head, base::NullableBytes(head.Loaded.Plaintext.view()));
  EXPECT_EQ(body.ClosedThrough, 2u);
  ASSERT_EQ(body.Outcomes.size(), 2u);  // request order: generation 1 first
  EXPECT_EQ(body.Outcomes[0].CandidateDigest, request.body.Candidates[0].Digest);
  EXPECT_EQ(body.Outcomes[0].State, cspreconcile::kStateDefinitelyNotApplied);
  EXPECT_EQ(body.Outcomes[1].State, cspreconcile::kStateDefinitelyNotApplied);

  // The same request again changes nothing.
  const auto generation = Generation();
  std::vector<Candidate> again{made, never};
  auto second = Reconcile(again, request);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrReconcileRecordCollision)) << second.error();
  EXPECT_EQ(Generation(), generation);
}

TEST_F(ReconcileTest, PendingGraphCleared) {
  Enroll(Until::kReceipt);
  const Candidate c = CandidateOf();
  const cspcredentialhead::Graph pending = Head().Head.Pending;
  ASSERT_EQ(pending.Generation, 1u);
  const auto records = companionGraphRecords(pending);
  ASSERT_EQ(records.size(), 6u);  // no channel slot yet

  const auto r = MustReconcile({c});
  for (const auto& rec : records) EXPECT_FALSE(Exists(rec.RecordID)) << rec.Purpose.text();
  const LoadedHead head = Head();
  EXPECT_EQ(head.Head.Pending.Generation, 0u);
  EXPECT_EQ(head.Head.ClosedThroughGeneration, 1u);
  EXPECT_EQ(r.Cleanup.Attachments, std::vector<ReconcileID>{AttachmentOf(c)});
  EXPECT_EQ(r.Cleanup.Tombstones.size(), 6u);
  EXPECT_EQ(VerifiedResponse(r.Response).Outcomes.at(0).State, cspreconcile::kStatePendingCleared);

  ASSERT_FALSE(Persistence().CompletePreparedReconciliationCleanup(r.Cleanup.IntentID, At(20000)));
  EXPECT_EQ(Tombstones(), 0u);
  EXPECT_FALSE(Exists(r.Cleanup.IntentID));
  EXPECT_TRUE(ASSERT_VALUE(Persistence().PendingPreparedReconciliationCleanup()).empty());
}

TEST_F(ReconcileTest, ActiveCredentialKept) {
  Enroll();
  Activate();
  const Candidate c = CandidateOf();
  const cspcredentialhead::Graph active = Head().Head.Active;
  const auto live = Live();

  const auto r = MustReconcile({c});
  EXPECT_EQ(Live(), live + 2);  // the audit and the intent; nothing deleted
  EXPECT_TRUE(r.Cleanup.Attachments.empty());
  EXPECT_TRUE(r.Cleanup.Tombstones.empty());
  EXPECT_EQ(Head().Head.ClosedThroughGeneration, 1u);
  const auto body = VerifiedResponse(r.Response);
  ASSERT_EQ(body.Outcomes.size(), 1u);
  EXPECT_EQ(body.Outcomes[0].State, cspreconcile::kStateActiveCommitted);
  EXPECT_EQ(body.Outcomes[0].Active, cspreconcile::activeGraphFromCredential(active));

  // Completing an intent with nothing to collect but itself; a second time
  // finds no intent.
  ASSERT_FALSE(Persistence().CompletePreparedReconciliationCleanup(r.Cleanup.IntentID, At(20000)));
  EXPECT_EQ(Live(), live + 1);
  EXPECT_TRUE(
      base::Is(Persistence().CompletePreparedReconciliationCleanup(r.Cleanup.IntentID, At(20000)),
               ErrCleanupIntentUnavailable));
}

TEST_F(ReconcileTest, RetiredCredentialNotApplied) {
  Enroll();
  Activate();
  // The active graph retired with its records still stored, under a later
  // active one.
  cspcredentialhead::Head head = Head().Head;
  head.Retired = head.Active;
  head.Active.Generation = 2;
  for (base::NullableBytes* f :
       {&head.Active.CredentialIdentifier, &head.Active.LoginHandle, &head.Active.EnrollmentID,
        &head.Active.AttachmentID, &head.Active.ChannelSlotID})
    *f = base::NullableBytes(base::Bytes(32, 0x6E));
  ASSERT_FALSE(RawPut(HeadID(), kCredentialHeadKind.Purpose, 1,
                      ASSERT_VALUE(cspcredentialhead::Encode(head))));
  const Candidate c = CandidateOf();
  const auto live = Live();
  const auto r = MustReconcile({c});
  EXPECT_EQ(Live(), live + 2);
  EXPECT_EQ(r.Cleanup.Attachments, std::vector<ReconcileID>{AttachmentOf(c)});
  EXPECT_TRUE(r.Cleanup.Tombstones.empty());
  EXPECT_EQ(VerifiedResponse(r.Response).Outcomes.at(0).State,
            cspreconcile::kStateDefinitelyNotApplied);

  // A retired graph with only some of its records left is checked as stored:
  // the missing one refuses it.
  ASSERT_FALSE(RawDelete(ReceiptID()));
  std::vector<Candidate> candidates{c};
  auto refused = Reconcile(candidates, Request(candidates));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrReconcileGraphRecord)) << refused.error();
}

// A retirement as the login store makes it: the second generation's first
// channel deletes every record of the first and leaves its graph retired.
TEST_F(ReconcileTest, RetiredAfterARealActivation) {
  Enroll();
  Activate();
  const Candidate first = CandidateOf();
  const std::vector<cspvault::TombstoneEligibility> firstRecords =
      companionGraphRecords(Head().Head.Active);
  e.attachment.fill(0xB8);
  e.generation = 2;
  ASSERT_FALSE(e.Enroll(*shared));
  ASSERT_FALSE(login.CommitChannel(CommitFor(ASSERT_VALUE(Resolve(e.LoginIntent(), At(3000))))));
  ASSERT_EQ(Head().Head.Retired.Generation, 1u);
  for (const auto& rec : firstRecords) ASSERT_FALSE(Exists(rec.RecordID)) << rec.Purpose.text();

  const auto live = Live();
  const auto r = MustReconcile({first});
  EXPECT_EQ(Live(), live + 2);  // the audit and the intent; nothing deleted
  EXPECT_EQ(r.Cleanup.Attachments, std::vector<ReconcileID>{AttachmentOf(first)});
  EXPECT_TRUE(r.Cleanup.Tombstones.empty());
  const auto body = VerifiedResponse(r.Response);
  ASSERT_EQ(body.Outcomes.size(), 1u);
  EXPECT_EQ(body.Outcomes[0].State, cspreconcile::kStateDefinitelyNotApplied);
  EXPECT_EQ(Head().Head.Active.Generation, 2u);
}

// The companion's own persistence proves route evidence with the post-join
// route authority's check: the route set that authority signed for the
// enrollment passes, the same set with one byte changed does not.
TEST_F(ReconcileTest, RouteEvidenceProvenByTheRouteAuthority) {
  WithRouteAuthorityHistory();
  Enroll(Until::kReceipt);
  Candidate c = CandidateOf();
  SignedRouteSet(c);

  std::vector<Candidate> forged{c};
  base::Bytes set = base::ToBytes(forged[0].RouteSet);
  set[set.size() / 2] ^= 1;
  forged[0].RouteSet = base::NullableBytes(std::move(set));
  const auto generation = Generation();
  auto refused = Reconcile(forged, Request(forged));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrReconcileHistory)) << refused.error();
  EXPECT_EQ(Generation(), generation);

  const auto r = MustReconcile({c});
  EXPECT_EQ(VerifiedResponse(r.Response).Outcomes.at(0).State, cspreconcile::kStatePendingCleared);
}

TEST_F(ReconcileTest, ForeignPendingGraphBlocks) {
  Enroll(Until::kReceipt);
  std::vector<Candidate> candidates{Unknown(2, 0xC1)};
  auto request = Request(candidates);
  auto r = Reconcile(candidates, request);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrForeignPending)) << r.error();
}

TEST_F(ReconcileTest, RefusalsCommitNothing) {
  Enroll();
  Activate();
  const auto generation = Generation();
  struct Case {
    const char* name;
    std::function<void(std::vector<Candidate>&, cspreconcile::VerifiedRequest&)> change;
    base::Error want;
  } cases[] = {
      {"a handle of the active graph",
       [&](auto& c, auto& r) {
         c = {Unknown(2, 0xC1)};
         c[0].LoginHandle = CandidateOf().LoginHandle;
         BindContexts(c[0]);
         r = Request(c);
       },
       ErrReconcileCollision},
      {"deadline passed",
       [&](auto& c, auto& r) {
         r.body.DeadlineMS = ASSERT_VALUE(ReconcileTime().UnixMillis()) - 1;
       },
       ErrReconcileResponse},
      {"deadline now: a response must be issued before it",
       [&](auto& c, auto& r) { r.body.DeadlineMS = ASSERT_VALUE(ReconcileTime().UnixMillis()); },
       ErrReconcileResponse},
      {"deadline too far away",
       [&](auto& c, auto& r) {
         r.body.DeadlineMS = ASSERT_VALUE(ReconcileTime().UnixMillis()) + 300001;
       },
       ErrReconcileResponse},
      {"another route set",
       [&](auto& c, auto& r) {
         c[0].RouteSet = base::NullableBytes(base::Bytes(32, 0x99));
         r = Request(c);
       },
       ErrReconcileHistory},
      {"fewer candidates than references",
       [&](auto& c, auto& r) {
         std::vector<Candidate> two{c[0], Unknown(2, 0xC1)};
         r = Request(two);
       },
       ErrReconcileRejected},
      {"zero request digest", [&](auto&, auto& r) { r.digest = {}; }, ErrReconcileRejected},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<Candidate> candidates{CandidateOf()};
    auto request = Request(candidates);
    k.change(candidates, request);
    auto r = Reconcile(candidates, request);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), k.want)) << r.error();
    EXPECT_EQ(Generation(), generation);
  }

  // A private key that is not the companion binding's.
  std::vector<Candidate> candidates{CandidateOf()};
  auto request = Request(candidates);
  auto other = ASSERT_VALUE(base::crypto::Ed25519FromSeed(base::Bytes(32, 0x42)));
  auto r = Persistence().ReconcilePreparedEnrollments(candidates, other.privateKey.view(),
                                                      request.body, request.digest, e.agent,
                                                      e.companion, ReconcileTime());
  EXPECT_TRUE(base::Is(testkit::ErrorOf(r), ErrReconcileRejected));
  EXPECT_EQ(Generation(), generation);
}

TEST_F(ReconcileTest, TombstoneCapacity) {
  Enroll();
  Activate();
  AddTombstones(511 - Tombstones(), 0xD0);
  ASSERT_EQ(Tombstones(), 511u);
  MustReconcile({CandidateOf()});  // 511 + 0 + 1 = 512

  AddTombstones(1, 0xD1);
  std::vector<Candidate> candidates{CandidateOf()};
  auto request = Request(candidates);
  request.body.Challenge = base::NullableBytes(base::Bytes(32, 0xE3));  // another request
  request.digest[0] ^= 1;
  auto r = Reconcile(candidates, request);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrReconcileTombstones)) << r.error();
}

}  // namespace
}  // namespace cspsupervisor
