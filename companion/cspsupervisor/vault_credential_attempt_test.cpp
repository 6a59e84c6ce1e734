// Credential generations and aborted attempts over a real vault.
#include <gtest/gtest.h>

#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/enrollment_errors.h"
#include "companion/cspsupervisor/enrollment_state.h"
#include "companion/cspsupervisor/enrollment_testing.h"
#include "testkit/error_assert.h"

namespace cspsupervisor {
namespace {

using cspcredentialhead::Graph;
using cspcredentialhead::Head;
using testing_util::Enrollment;
using testing_util::Filled;
using testing_util::SampleGraph;

const base::WallTime kAt = base::WallTime::FromUnixMillis(1750000001000);

class AttemptTest : public testing_util::VaultTest {
 protected:
  std::string_view realm() const { return e.fx.intent.Realm; }
  base::Result<std::uint64_t> Next() {
    return persistence->NextCredentialGeneration(realm(), e.agent.Fingerprint,
                                                 e.companion.Fingerprint);
  }
  LoadedHead LoadHead() {
    return ASSERT_VALUE(
        loadCompanionCredentialHead(store, realm(), e.agent.Fingerprint, e.companion.Fingerprint));
  }
  base::Error StoreHead(const Head& head) {
    return RawPut(companionHeadID(realm(), e.agent.Fingerprint, e.companion.Fingerprint),
                  "credential_head", 1, ASSERT_VALUE(cspcredentialhead::Encode(head)));
  }
  base::Error Abort(base::WallTime at = kAt) {
    return persistence->AbortCredentialAttempt(at, e.attachment(), e.boot());
  }
  bool Present(const cspvault::RecordID& id) { return store.Get(id).second; }

  Enrollment e;
};

TEST_F(AttemptTest, NextGenerationTable) {
  const std::size_t live = Live();
  EXPECT_EQ(ASSERT_VALUE(Next()), 1u);
  EXPECT_EQ(Live(), live);  // nothing written

  Head head = Head::New(realm(), e.agent.Fingerprint, e.companion.Fingerprint);
  head.Active = SampleGraph(3, 0x40);
  head.ClosedThroughGeneration = 7;
  ASSERT_FALSE(StoreHead(head));
  EXPECT_EQ(ASSERT_VALUE(Next()), 8u);

  Head pending = head;
  pending.Pending = SampleGraph(8, 0x60);
  pending.Pending.ChannelSlotID = {};
  ASSERT_FALSE(StoreHead(pending));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Next()), cspcredentialhead::ErrGenerationUnavailable));

  EXPECT_TRUE(base::Is(testkit::ErrorOf(persistence->NextCredentialGeneration(
                           "", e.agent.Fingerprint, e.companion.Fingerprint)),
                       ErrGenerationIdentity));
}

TEST_F(AttemptTest, RetiredGraphIsCollectedFirst) {
  // The retired generation's registration record was deleted when it retired.
  Head head = Head::New(realm(), e.agent.Fingerprint, e.companion.Fingerprint);
  head.Retired = SampleGraph(2, 0x20);
  head.Active = SampleGraph(3, 0x40);
  const cspvault::RecordID retiredRecord = Filled<32>(0x29);
  ASSERT_FALSE(RawPut(retiredRecord, "opaque_registration_record", 1, base::AsBytes("r")));
  ASSERT_FALSE(RawDelete(retiredRecord));
  ASSERT_FALSE(StoreHead(head));
  auto tombstones = [&] {
    auto m = store.Manifest();
    return m.Tombstones ? m.Tombstones->size() : 0;
  };
  ASSERT_EQ(tombstones(), 1u);
  EXPECT_EQ(ASSERT_VALUE(Next()), 4u);
  EXPECT_EQ(tombstones(), 0u);
  EXPECT_EQ(LoadHead().Head.Retired.Generation, 0u);
  EXPECT_EQ(LoadHead().Head.Active.Generation, 3u);
}

TEST_F(AttemptTest, AbortTable) {
  // Nothing stored: success, twice, nothing written.
  const auto generation = store.Manifest().TransactionGeneration;
  EXPECT_FALSE(Abort());
  EXPECT_FALSE(Abort());
  EXPECT_EQ(store.Manifest().TransactionGeneration, generation);
  EXPECT_TRUE(base::Is(Abort(base::WallTime()), ErrAttemptCleanup));

  // A pre-consent state record in a state of its own: only it goes.
  vaultEnrollmentState state;
  state.Domain = "QS attachment enrollment state v1";
  state.AttachmentID = vaultEnrollmentState::Blob(base::ToBytes(e.attachment()));
  state.BootGeneration = vaultEnrollmentState::Blob(base::ToBytes(e.boot()));
  state.State = std::string(kStateRouteSetPrepared);
  const cspvault::RecordID stateID = enrollmentStateID(e.attachment(), e.boot());
  ASSERT_FALSE(RawPutRecord(stateID, kEnrollmentStateKind, state));
  const std::size_t live = Live();
  EXPECT_FALSE(Abort());
  EXPECT_EQ(Live(), live - 1);
  EXPECT_FALSE(Present(stateID));
  EXPECT_FALSE(LoadHead().Exists);

  // The same record in a consented state without its consent record.
  Enrollment other(0x12);
  state.AttachmentID = vaultEnrollmentState::Blob(base::ToBytes(other.attachment()));
  state.State = std::string(kStateConsentConfirmed);
  ASSERT_FALSE(RawPutRecord(enrollmentStateID(other.attachment(), other.boot()),
                            kEnrollmentStateKind, state));
  EXPECT_TRUE(base::Is(persistence->AbortCredentialAttempt(kAt, other.attachment(), other.boot()),
                       ErrAttemptIncomplete));
}

TEST_F(AttemptTest, ConsentedAbortWithoutHeadCreatesOneWithTheAuditReference) {
  ASSERT_FALSE(persistence->PersistPendingEnrollment(e.prepared, e.consent, kAt));
  const auto audit = ASSERT_VALUE(encodeVaultAudit(e.prepared.Audit, e.prepared.Hash));
  const auto auditDigest = store.Get(audit.ID).first.Digest;
  EXPECT_FALSE(Abort());
  EXPECT_FALSE(Present(consentRecordID(e.attachment(), e.boot())));
  EXPECT_FALSE(Present(enrollmentStateID(e.attachment(), e.boot())));
  EXPECT_FALSE(Present(audit.ID));
  EXPECT_EQ(store.Manifest().Tombstones.value_or(std::vector<cspvault::Tombstone>{}).size(), 0u);
  const LoadedHead head = LoadHead();
  ASSERT_TRUE(head.Exists);
  ASSERT_EQ(head.Head.RecentAudits.size(), 1u);
  EXPECT_EQ(head.Head.RecentAudits[0].CredentialGeneration, 1u);
  EXPECT_EQ(base::ToBytes(head.Head.RecentAudits[0].RecordID.view()), base::ToBytes(audit.ID));
  EXPECT_EQ(base::ToBytes(head.Head.RecentAudits[0].Digest.view()), base::ToBytes(auditDigest));
  EXPECT_FALSE(Abort());  // a second abort finds nothing
}

TEST_F(AttemptTest, ArchivedGenerationLiesAboveTheClosedThroughGeneration) {
  Head head = Head::New(realm(), e.agent.Fingerprint, e.companion.Fingerprint);
  head.Active = SampleGraph(3, 0x40);
  head.ClosedThroughGeneration = 7;
  ASSERT_FALSE(StoreHead(head));
  Enrollment eight(0x11, 8);
  ASSERT_FALSE(persistence->PersistPendingEnrollment(eight.prepared, eight.consent, kAt));
  EXPECT_FALSE(Abort());
  const LoadedHead after = LoadHead();
  ASSERT_EQ(after.Head.RecentAudits.size(), 1u);
  EXPECT_EQ(after.Head.RecentAudits[0].CredentialGeneration, 8u);
}

TEST_F(AttemptTest, CommittedAttemptCannotBeAborted) {
  ASSERT_FALSE(persistence->PersistPendingEnrollment(e.prepared, e.consent, kAt));
  ASSERT_FALSE(e.agentSide->ReadConsent(ASSERT_VALUE(cspwire::Marshal(e.consent))));
  auto request = ASSERT_VALUE(e.agentSide->BuildRequest());
  auto answer = persistence->PrepareRegistrationResponse(e.prepared, e.consent, request,
                                                         e.setup.SecretBytes.view(), kAt);
  ASSERT_TRUE(answer);
  ASSERT_FALSE(e.agentSide->ReadResponse(ASSERT_VALUE(cspwire::Marshal(answer->Response))));
  auto upload = ASSERT_VALUE(e.agentSide->BuildUpload());
  ASSERT_TRUE(persistence->CommitEnrollment(e.prepared, e.consent, request, answer->Response,
                                            upload, e.fx.companionKey.privateKey.view(), kAt));
  const auto generation = store.Manifest().TransactionGeneration;
  EXPECT_TRUE(base::Is(Abort(), ErrAttemptCommitted));
  EXPECT_EQ(store.Manifest().TransactionGeneration, generation);
}

TEST_F(AttemptTest, ClosedVaultIsNeverNothingToRemove) {
  ASSERT_FALSE(store.Close());
  EXPECT_TRUE(base::Is(Abort(), cspvault::ErrVaultClosed));
}

}  // namespace
}  // namespace cspsupervisor
