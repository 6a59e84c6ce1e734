// The enrollment steps over a real vault, driven by the test agent.
#include <gtest/gtest.h>

#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/enrollment_errors.h"
#include "companion/cspsupervisor/enrollment_state.h"
#include "companion/cspsupervisor/enrollment_testing.h"
#include "testkit/error_assert.h"

namespace cspsupervisor {
namespace {

using testing_util::Enrollment;

class EnrollmentTest : public testing_util::VaultTest {
 protected:
  base::WallTime At(std::int64_t plusMS) {
    return base::WallTime::FromUnixMillis(1750000001000 + plusMS);
  }

  // Pending enrollment and one answered request; the agent read the answer.
  void Prepare(Enrollment& e) {
    base::Error pending = persistence->PersistPendingEnrollment(e.prepared, e.consent, At(0));
    ASSERT_FALSE(pending) << pending;
    ASSERT_FALSE(e.agentSide->ReadConsent(ASSERT_VALUE(cspwire::Marshal(e.consent))));
    auto request = e.agentSide->BuildRequest();
    ASSERT_TRUE(request) << request.error();
    auto answer = persistence->PrepareRegistrationResponse(e.prepared, e.consent, *request,
                                                           e.setup.SecretBytes.view(), At(1));
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_FALSE(answer->Replayed);
    ASSERT_FALSE(e.agentSide->ReadResponse(ASSERT_VALUE(cspwire::Marshal(answer->Response))));
  }

  base::Result<EnrollmentReceipt> Commit(Enrollment& e, const cspenroll::RegistrationUpload& up,
                                         std::int64_t plusMS = 2) {
    return persistence->CommitEnrollment(e.prepared, e.consent, e.agentSide->request(),
                                         e.agentSide->response(), up,
                                         e.fx.companionKey.privateKey.view(), At(plusMS));
  }

  vaultEnrollmentState State(const Enrollment& e) {
    auto r = store.Get(enrollmentStateID(e.attachment(), e.boot()));
    EXPECT_TRUE(r.second);
    return ASSERT_VALUE(decodeEnrollmentState(r.first));
  }
};

TEST_F(EnrollmentTest, PlainEnrollmentEndsAwaitingChannelWithItsRecordsAfterReopen) {
  Enrollment e;
  Prepare(e);
  // The same request again: the stored answer, nothing written.
  const auto generation = store.Manifest().TransactionGeneration;
  auto replay = persistence->PrepareRegistrationResponse(
      e.prepared, e.consent, e.agentSide->request(), e.setup.SecretBytes.view(), At(5));
  ASSERT_TRUE(replay) << replay.error();
  EXPECT_TRUE(replay->Replayed);
  EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(replay->Response)),
            ASSERT_VALUE(cspwire::Marshal(e.agentSide->response())));
  EXPECT_EQ(store.Manifest().TransactionGeneration, generation);

  auto upload = e.agentSide->BuildUpload();
  ASSERT_TRUE(upload) << upload.error();
  auto receipt = Commit(e, *upload);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_FALSE(receipt->Duplicate);
  ASSERT_FALSE(e.agentSide->ReadReceipt(receipt->Receipt));
  EXPECT_EQ(State(e).AckDeadlineMS, 1750000001002u + 300000u);

  // The head loses its pending graph behind our back; the repeat restores it.
  auto head = ASSERT_VALUE(loadCompanionCredentialHead(
      store, e.fx.intent.Realm, e.agent.Fingerprint, e.companion.Fingerprint));
  const auto pending = head.Head.Pending;
  head.Head.Pending = {};
  ASSERT_FALSE(
      RawPut(head.ID, "credential_head", 1, ASSERT_VALUE(cspcredentialhead::Encode(head.Head))));
  auto duplicate = Commit(e, *upload, 50);
  ASSERT_TRUE(duplicate) << duplicate.error();
  EXPECT_TRUE(duplicate->Duplicate);
  EXPECT_EQ(duplicate->Receipt, receipt->Receipt);
  EXPECT_EQ(duplicate->ReceiptHash, receipt->ReceiptHash);
  auto repaired = ASSERT_VALUE(loadCompanionCredentialHead(
      store, e.fx.intent.Realm, e.agent.Fingerprint, e.companion.Fingerprint));
  EXPECT_TRUE(sameCredentialGraph(repaired.Head.Pending, pending));
  EXPECT_EQ(State(e).AckDeadlineMS, 1750000001002u + 300000u);  // not extended

  auto ack = ASSERT_VALUE(cspwire::Marshal(e.agentSide->BuildAck()));
  ASSERT_FALSE(persistence->CommitEnrollmentAck(e.attachment(), e.boot(), e.consent.EnrollmentID,
                                                ack, e.ackKey, At(2 + 300000)));
  Reopen();
  const auto state = State(e);
  EXPECT_EQ(state.State, kStateAwaitingChannel);
  EXPECT_EQ(state.AckDeadlineMS, 0u);
  EXPECT_EQ(base::Bytes(state.ReceiptHash), base::ToBytes(receipt->ReceiptHash));
  const std::pair<cspvault::RecordID, std::string_view> records[] = {
      {consentRecordID(e.attachment(), e.boot()), "consent_record"},
      {ASSERT_VALUE(encodeVaultAudit(e.prepared.Audit, e.prepared.Hash)).ID, "audit_log"},
      {RecordIDOf(kOpaqueRegistrationKind, {e.consent.CredentialIdentifier}),
       "opaque_registration_record"},
      {RecordIDOf(kOpaqueBindingKind, {e.consent.CredentialIdentifier}), "opaque_binding_record"},
      {RecordIDOf(kAuthorizedReceiptKind, {e.consent.EnrollmentID}), "authorized_receipt"},
      {head.ID, "credential_head"},
  };
  for (const auto& [id, purpose] : records) {
    auto r = store.Get(id);
    ASSERT_TRUE(r.second) << purpose;
    EXPECT_EQ(r.first.AAD.Purpose.text(), purpose);
  }
  // A second acknowledgement is refused.
  EXPECT_TRUE(base::Is(persistence->CommitEnrollmentAck(
                           e.attachment(), e.boot(), e.consent.EnrollmentID, ack, e.ackKey, At(3)),
                       ErrAckState));
}

TEST_F(EnrollmentTest, AcknowledgementDeadlineAndInputs) {
  Enrollment e;
  Prepare(e);
  auto upload = ASSERT_VALUE(e.agentSide->BuildUpload());
  auto receipt = ASSERT_VALUE(Commit(e, upload));
  ASSERT_FALSE(e.agentSide->ReadReceipt(receipt.Receipt));
  auto ack = ASSERT_VALUE(cspwire::Marshal(e.agentSide->BuildAck()));
  auto ackAt = [&](std::int64_t plus, base::ByteView key) {
    return persistence->CommitEnrollmentAck(e.attachment(), e.boot(), e.consent.EnrollmentID, ack,
                                            key, At(2 + 300000 + plus));
  };
  EXPECT_TRUE(base::Is(ackAt(1, e.ackKey), ErrAckState));
  EXPECT_TRUE(base::Is(ackAt(0, base::Bytes(32, 0x01)), cspenroll::ErrAckMAC));
  EXPECT_TRUE(
      base::Is(persistence->CommitEnrollmentAck(testing_util::Filled<32>(0), e.boot(),
                                                e.consent.EnrollmentID, ack, e.ackKey, At(3)),
               ErrAckPersistence));
  EXPECT_TRUE(base::Is(persistence->CommitEnrollmentAck(e.attachment(), e.boot(),
                                                        base::Bytes(31, 1), ack, e.ackKey, At(3)),
                       ErrAckPersistence));
  EXPECT_EQ(State(e).State, kStateAwaitingAgentAck);
  EXPECT_FALSE(ackAt(0, e.ackKey));
}

TEST_F(EnrollmentTest, RefusedStepsWriteNothing) {
  Enrollment e;
  // Before the consent's own time.
  EXPECT_TRUE(base::Is(persistence->PersistPendingEnrollment(
                           e.prepared, e.consent, base::WallTime::FromUnixMillis(1749999999999)),
                       ErrPendingConsentBinding));
  // A plain enrollment over a stored state record.
  Enrollment f(0x12);
  vaultEnrollmentState other;
  other.Domain = "QS attachment enrollment state v1";
  other.State = std::string(kStateRouteSetPrepared);
  ASSERT_FALSE(
      RawPutRecord(enrollmentStateID(f.attachment(), f.boot()), kEnrollmentStateKind, other));
  EXPECT_TRUE(base::Is(persistence->PersistPendingEnrollment(f.prepared, f.consent, At(0)),
                       ErrLegacyStateCollision));

  Prepare(e);
  EXPECT_TRUE(base::Is(persistence->PersistPendingEnrollment(e.prepared, e.consent, At(0)),
                       ErrPendingConsentExists));
  // Another request after the first was answered.
  cspenroll::RegistrationRequest second = e.agentSide->request();
  second.OpaqueRequest.mutable_bytes()[0] ^= 0x01;
  const auto requestHash = base::crypto::Sha512(second.OpaqueRequest);
  second.RequestHash = base::NullableBytes(base::ByteView(requestHash));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(persistence->PrepareRegistrationResponse(
                           e.prepared, e.consent, second, e.setup.SecretBytes.view(), At(3))),
                       ErrRegistrationRetryMismatch));
}

TEST_F(EnrollmentTest, CommitRefusals) {
  Enrollment e;
  ASSERT_FALSE(persistence->PersistPendingEnrollment(e.prepared, e.consent, At(0)));
  ASSERT_FALSE(e.agentSide->ReadConsent(ASSERT_VALUE(cspwire::Marshal(e.consent))));
  auto request = ASSERT_VALUE(e.agentSide->BuildRequest());
  auto answer = persistence->PrepareRegistrationResponse(e.prepared, e.consent, request,
                                                         e.setup.SecretBytes.view(), At(1));
  ASSERT_TRUE(answer);
  ASSERT_FALSE(e.agentSide->ReadResponse(ASSERT_VALUE(cspwire::Marshal(answer->Response))));
  auto upload = ASSERT_VALUE(e.agentSide->BuildUpload());

  // A 32-byte signing key.
  EXPECT_TRUE(base::Is(testkit::ErrorOf(persistence->CommitEnrollment(
                           e.prepared, e.consent, request, answer->Response, upload,
                           e.fx.companionKey.privateKey.view().first(32), At(2))),
                       ErrEnrollmentCommit));
  // The consent record names another companion.
  PreparedConsent renamed = e.prepared;
  renamed.Record.CompanionName = "Other Workstation";
  EXPECT_TRUE(base::Is(testkit::ErrorOf(persistence->CommitEnrollment(
                           renamed, e.consent, request, answer->Response, upload,
                           e.fx.companionKey.privateKey.view(), At(2))),
                       ErrEnrollmentCommit));

  // The head changes between the read and the commit: nothing is written.
  VaultPersistenceTestPeer::InterceptCommits(
      *persistence, [&](const cspvault::Transaction& tx, const auto& next) {
        auto h = cspcredentialhead::Head::New(e.fx.intent.Realm, e.agent.Fingerprint,
                                              e.companion.Fingerprint);
        h.ClosedThroughGeneration = 0;
        h.AuditArchiveCount = 0;
        cspvault::Transaction raw;
        raw.Puts.push_back({tx.Puts[0].RecordID, "credential_head", 1,
                            base::SecretBytes(ASSERT_VALUE(cspcredentialhead::Encode(h)))});
        EXPECT_FALSE(store.Commit(raw));
        return next(tx);
      });
  const std::size_t live = Live();
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Commit(e, upload)), cspvault::ErrExpectationConflict));
  EXPECT_EQ(Live(), live + 1);  // only the concurrent head
  EXPECT_EQ(State(e).State, kStateConsentConfirmed);
}

}  // namespace
}  // namespace cspsupervisor
