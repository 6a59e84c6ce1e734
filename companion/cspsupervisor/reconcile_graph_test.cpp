// The candidate graph checks on real vault-backed enrollments, one changed
// record or field per row.
#include <gtest/gtest.h>

#include "companion/cspsupervisor/login_internal.h"
#include "companion/cspsupervisor/reconcile_testing.h"
#include "testkit/error_assert.h"

namespace cspsupervisor {
namespace {

using cspreconcile::Candidate;

class ReconcileGraphTest : public testing_util::ReconcileVaultTest {
 public:
  base::ByteView CompanionKey() const { return base::ByteView(e.companion.IdentityKey); }
  base::Error Precommit(const Candidate& c) {
    auto r = validateAndLoadPrecommitCandidateGraph(store, c, e.agent, e.companion);
    return r ? base::Error() : r.error();
  }
};

TEST_F(ReconcileGraphTest, PendingGraphChecks) {
  Enroll(Until::kReceipt);
  const Candidate candidate = CandidateOf();
  const cspcredentialhead::Graph pending = Head().Head.Pending;
  auto loaded = validateAndLoadPendingCandidateGraph(store, CompanionKey(), pending, candidate);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->Records.size(), 6u);
  EXPECT_EQ(loaded->Audit.id, login_internal::Fixed<32>(pending.AuditRecordID));

  struct Row {
    const char* name;
    std::function<void(cspcredentialhead::Graph&, Candidate&)> change;
    base::Error want;
  } rows[] = {
      {"channel slot named",
       [](auto& g, auto&) { g.ChannelSlotID = base::NullableBytes(base::Bytes(32, 5)); },
       ErrReconcileGraphState},
      {"no consent record", [](auto& g, auto&) { g.ConsentRecordID = base::NullableBytes(); },
       ErrReconcileGraphIncomplete},
      {"no receipt", [](auto& g, auto&) { g.ReceiptRecordID = base::NullableBytes(); },
       ErrPendingReceiptMissing},
      {"a record missing",
       [](auto& g, auto&) { g.AttachmentStateID = base::NullableBytes(base::Bytes(32, 5)); },
       ErrReconcileGraphRecord},
      {"registration record hash of 32 bytes",
       [](auto&, auto& c) { c.RegistrationRecordHash = base::NullableBytes(base::Bytes(32, 5)); },
       ErrReconcileCredentialGraph},
      {"another client commit nonce",
       [](auto&, auto& c) { c.ClientCommitNonce = base::NullableBytes(base::Bytes(32, 5)); },
       ErrReconcileCredentialGraph},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    cspcredentialhead::Graph g = pending;
    Candidate c = candidate;
    r.change(g, c);
    auto result = validateAndLoadPendingCandidateGraph(store, CompanionKey(), g, c);
    ASSERT_FALSE(result);
    EXPECT_TRUE(base::Is(result.error(), r.want)) << result.error();
  }

  // The receipt is verified under the companion's key.
  auto otherKey = ASSERT_VALUE(base::crypto::Ed25519FromSeed(base::Bytes(32, 0x42)));
  EXPECT_TRUE(base::Is(
      validateCommittedCandidateGraph(store, otherKey.publicKey, true, nullptr, pending, candidate),
      ErrReconcileReceipt));
  // A committed enrollment is no precommit candidate.
  EXPECT_TRUE(base::Is(Precommit(candidate), ErrOrphanCredentialRecord));
}

TEST_F(ReconcileGraphTest, ActiveGraphWithoutReceipt) {
  Enroll();
  auto r = Resolve(e.LoginIntent(), At(2000));
  ASSERT_TRUE(r) << r.error();
  ASSERT_FALSE(login.CommitChannel(CommitFor(*r)));
  cspcredentialhead::Graph active = Head().Head.Active;
  active.ReceiptRecordID = base::NullableBytes();
  ASSERT_FALSE(RawDelete(ReceiptID()));
  EXPECT_FALSE(validateCommittedCandidateGraph(store, CompanionKey(), false, nullptr, active,
                                               CandidateOf()));
}

TEST_F(ReconcileGraphTest, PrecommitGraphChecks) {
  Enroll(Until::kRegistration);
  const Candidate c = CandidateOf();
  // The plain state holds no route set: it is not this post-join candidate's.
  EXPECT_TRUE(base::Is(Precommit(c), ErrPrecommitGraph));
  GiveStateTheRouteFields(c);
  auto loaded = validateAndLoadPrecommitCandidateGraph(store, c, e.agent, e.companion);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->Found);
  ASSERT_EQ(loaded->Records.size(), 3u);
  EXPECT_EQ(loaded->Records[0].id, ConsentID());
  EXPECT_EQ(loaded->Records[1].id, StateID());
  EXPECT_EQ(loaded->Records[2].id, loaded->Audit.id);

  // Awaiting its acknowledgement, and without a registration exchange: both
  // still the candidate's state.
  RewriteState([](vaultEnrollmentState& s) {
    s.State = std::string(kStateAwaitingAgentAck);
    s.RegistrationRequest = {};
    s.RegistrationResponse = {};
  });
  EXPECT_FALSE(Precommit(c));

  struct Row {
    const char* name;
    std::function<void(Candidate&)> change;
    base::Error want;
  } rows[] = {
      {"another consent hash",
       [](Candidate& x) { x.ConsentRecordHash = base::NullableBytes(base::Bytes(32, 5)); },
       ErrPrecommitGraph},
      {"another offer", [](Candidate& x) { x.OfferID = base::NullableBytes(base::Bytes(32, 5)); },
       ErrPrecommitGraph},
      {"another attachment: nothing found",
       [](Candidate& x) { x.AttachmentID = base::NullableBytes(base::Bytes(32, 5)); },
       {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Candidate x = c;
    r.change(x);
    base::Error err = Precommit(x);
    if (!r.want) {
      EXPECT_FALSE(err) << err;
      EXPECT_FALSE(
          ASSERT_VALUE(validateAndLoadPrecommitCandidateGraph(store, x, e.agent, e.companion))
              .Found);
    } else {
      EXPECT_TRUE(base::Is(err, r.want)) << err;
    }
  }
  // The state without its consent record.
  ASSERT_FALSE(RawDelete(ConsentID()));
  EXPECT_TRUE(base::Is(Precommit(c), ErrIncompletePrecommit));
}

TEST_F(ReconcileGraphTest, HistoryMatchesTheCandidate) {
  Enroll(Until::kRegistration);
  const Candidate c = CandidateOf();
  const HistoricalRouteVerifier history = testing_util::FakeHistory();
  EXPECT_FALSE(verifyReconciliationCandidateHistory(history, c, e.agent, e.companion));
  EXPECT_TRUE(base::Is(verifyReconciliationCandidateHistory({}, c, e.agent, e.companion),
                       ErrHistoricalGraph));
  EXPECT_TRUE(base::Is(verifyReconciliationCandidateHistory(history, c, e.companion, e.agent),
                       ErrHistoricalGraph));
  // Fields the evidence names, each changed without re-binding the contexts.
  for (auto change : std::initializer_list<std::function<void(Candidate&)>>{
           [](Candidate& x) { x.BootGeneration = base::NullableBytes(base::Bytes(16, 5)); },
           [](Candidate& x) { x.ServerSetupGeneration += 1; },
           [](Candidate& x) { x.EffectiveGrantDigest = base::NullableBytes(base::Bytes(32, 5)); },
       }) {
    Candidate x = c;
    change(x);
    EXPECT_TRUE(base::Is(verifyReconciliationCandidateHistory(history, x, e.agent, e.companion),
                         ErrHistoricalGraph));
  }
}

TEST_F(ReconcileGraphTest, IntentListing) {
  auto put = [&](std::uint8_t idByte, const preparedReconciliationCleanupRecord& r) {
    ASSERT_FALSE(RawPut(testing_util::Filled<32>(idByte), kReconciliationCleanupKind.Purpose, 1,
                        ASSERT_VALUE(cspwire::Marshal(r))));
  };
  preparedReconciliationCleanupRecord r;
  r.Domain = std::string(kReconciliationCleanupKind.Domain);
  r.RequestSHA256 = base::NullableBytes(base::Bytes(32, 0x5A));
  r.CreatedAtMS = 1;
  EXPECT_TRUE(ASSERT_VALUE(persistence->PendingPreparedReconciliationCleanup()).empty());
  put(0xB0, r);
  put(0x0B, r);
  auto listed = persistence->PendingPreparedReconciliationCleanup();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at(0).IntentID, testing_util::Filled<32>(0x0B));
  EXPECT_EQ(listed->at(1).IntentID, testing_util::Filled<32>(0xB0));

  // One stored intent with 17 attachments fails the whole listing.
  for (std::uint8_t i = 1; i <= 17; ++i) {
    auto a = testing_util::Filled<32>(0x01);
    a[31] = i;
    r.Attachments.push_back(base::NullableBytes(base::ByteView(a)));
  }
  put(0x50, r);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(persistence->PendingPreparedReconciliationCleanup()),
                       ErrCleanupRejected));
  EXPECT_TRUE(base::Is(
      persistence->CompletePreparedReconciliationCleanup(testing_util::Filled<32>(0x50), At(1000)),
      ErrCleanupRejected));
  EXPECT_TRUE(base::Is(persistence->CompletePreparedReconciliationCleanup(ReconcileID{}, At(1000)),
                       ErrCleanupCompletion));
}

}  // namespace
}  // namespace cspsupervisor
