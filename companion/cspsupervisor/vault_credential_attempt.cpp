// Credential generations of a pairing and the clean-up of attempts whose
// enrollment did not commit.
#include "base/clock.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/enrollment_errors.h"
#include "companion/cspsupervisor/enrollment_internal.h"
#include "companion/cspsupervisor/vault_persistence.h"

namespace cspsupervisor {

using namespace enrollment_internal;

base::Result<std::uint64_t> VaultPersistence::NextCredentialGeneration(
    std::string_view realm, base::ByteView agentFingerprint, base::ByteView companionFingerprint) {
  std::lock_guard lock(mu_);
  if (!store_.present() || realm.empty() || agentFingerprint.size() != 32 ||
      companionFingerprint.size() != 32)
    return base::Fail(ErrGenerationIdentity);
  auto head = loadCompanionCredentialHead(store_, realm, agentFingerprint, companionFingerprint);
  if (!head) return base::Fail(head.error());
  if (head->Head.Retired.Generation != 0) {
    const auto records = companionGraphRecords(head->Head.Retired);
    if (!records.empty() && store_.CollectGarbage(records, base::SystemWallClock().Now()))
      return base::Fail(ErrRetiredCollection);
    head->Head.Retired = cspcredentialhead::Graph{};
    auto encoded = cspcredentialhead::Encode(head->Head);
    if (!encoded) return base::Fail(encoded.error());
    cspvault::Transaction tx;
    tx.Puts.push_back(PutOf(head->ID, kCredentialHeadKind, *encoded));
    base::Wipe(*encoded);
    tx.Expectations = {head->Expect()};
    if (commit_(tx)) return base::Fail(ErrRetiredHeadUpdate);
  }
  return cspcredentialhead::NextGeneration(head->Head);
}

base::Error VaultPersistence::AbortCredentialAttempt(base::WallTime at, base::ByteView attachment,
                                                     base::ByteView boot) {
  std::lock_guard lock(mu_);
  if (!store_.present() || attachment.size() != 32 || base::crypto::IsAllZero(attachment) ||
      boot.size() != 16 || base::crypto::IsAllZero(boot) || at.IsZero())
    return ErrAttemptCleanup;
  const cspvault::RecordID consentID = consentRecordID(attachment, boot);
  const cspvault::RecordID stateID = enrollmentStateID(attachment, boot);
  // Checked reads: a closed or blocked vault is an error, never "nothing there".
  auto consent = read(consentID);
  if (!consent) return consent.error();
  auto state = read(stateID);
  if (!state) return state.error();
  if (!*consent && !*state) return base::Error();
  if (*consent && !*state) return ErrAttemptIncomplete;
  if (!*consent) return abortPreConsent(at, stateID, **state, attachment, boot);
  return abortConsented(at, consentID, **consent, stateID, **state, attachment, boot);
}

base::Error VaultPersistence::abortConsented(base::WallTime at, const cspvault::RecordID& consentID,
                                             const cspvault::LoadedRecord& consentRecord,
                                             const cspvault::RecordID& stateID,
                                             const cspvault::LoadedRecord& state,
                                             base::ByteView attachment, base::ByteView boot) {
  ConsentRecord consent;
  if (consentRecord.AAD.Purpose.text() != kConsentRecordKind.Purpose ||
      state.AAD.Purpose.text() != kEnrollmentStateKind.Purpose ||
      unmarshalConsentRecordExact(consentRecord.Plaintext.view(), consent) ||
      validateConsentRecordMetadata(consentID, consent) ||
      !Same(consent.AttachmentID, attachment) || !Same(consent.BootGeneration, boot) ||
      !Sized(consent.ControllerIdentity, 32) || !Sized(consent.CompanionIdentity, 32) ||
      consent.Realm.text().empty())
    return ErrAttemptGraph;

  const Hash32 consentHash = consentRecordDigest(consentRecord.Plaintext.view());
  auto auditID = findCredentialAuditID(store_, attachment, consentHash);
  if (!auditID || base::crypto::IsAllZero(*auditID)) return ErrAttemptAuditUnavailable;
  auto audit = read(*auditID);
  if (!audit) return audit.error();
  if (!*audit || (*audit)->AAD.Purpose.text() != kConsentAuditKind.Purpose) return ErrAttemptAudit;

  auto head = loadCompanionCredentialHead(store_, consent.Realm.text(), consent.ControllerIdentity,
                                          consent.CompanionIdentity);
  if (!head) return head.error();
  auto names = [](const base::NullableBytes& field, const cspvault::RecordID& id) {
    return field.size() == 32 && Same(field, id);
  };
  for (const cspcredentialhead::Graph* g :
       {&head->Head.Active, &head->Head.Pending, &head->Head.Retired}) {
    if (names(g->ConsentRecordID, consentID) || names(g->AttachmentStateID, stateID) ||
        names(g->AuditRecordID, *auditID))
      return ErrAttemptCommitted;
  }

  // The generation the attempt worked on: the next one, which also lies above
  // every generation that reconciliation closed.
  std::uint64_t generation = head->Head.Pending.Generation;
  if (generation == 0) {
    auto next = cspcredentialhead::NextGeneration(head->Head);
    generation = next ? *next : 0;
  }
  if (generation == 0 || generation > cspcredentialhead::kMaxGeneration)
    return ErrAttemptGeneration;
  if (base::Error err = head->Head.ArchiveAudit(generation, *auditID, (*audit)->Digest)) return err;
  auto encoded = cspcredentialhead::Encode(head->Head);
  if (!encoded) return encoded.error();

  cspvault::Transaction tx;
  tx.Puts.push_back(PutOf(head->ID, kCredentialHeadKind, *encoded));
  base::Wipe(*encoded);
  tx.Deletes = {consentID, stateID, *auditID};
  tx.Expectations = {head->Expect(), Unchanged(consentID, consentRecord), Unchanged(stateID, state),
                     Unchanged(*auditID, **audit)};
  tx.Timestamp = at;
  if (commit_(tx)) return ErrAttemptConflict;

  const cspvault::TombstoneEligibility gone[] = {
      {consentID, consentRecord.AAD.Purpose, kImmediateRetention},
      {stateID, state.AAD.Purpose, kImmediateRetention},
      {*auditID, (*audit)->AAD.Purpose, kImmediateRetention},
  };
  if (store_.CollectGarbage(gone, at)) return ErrAttemptCollection;
  return base::Error();
}

base::Error VaultPersistence::abortPreConsent(base::WallTime at, const cspvault::RecordID& stateID,
                                              const cspvault::LoadedRecord& stored,
                                              base::ByteView attachment, base::ByteView boot) {
  auto state = stored.AAD.SchemaVersion == kEnrollmentStateKind.SchemaVersion
                   ? decodeEnrollmentState(stored)
                   : base::Result<vaultEnrollmentState>(base::Fail("schema"));
  if (!state || state->Domain != kEnrollmentStateKind.Domain ||
      !Same(state->AttachmentID, attachment) || !Same(state->BootGeneration, boot) ||
      (state->State != kStateRouteSetPrepared && state->State != kStatePrimaryEndpointWaiting))
    return ErrAttemptIncomplete;
  cspvault::Transaction tx;
  tx.Deletes = {stateID};
  tx.Expectations = {Unchanged(stateID, stored)};
  tx.Timestamp = at;
  if (commit_(tx)) return ErrPreConsentConflict;
  const cspvault::TombstoneEligibility gone[] = {
      {stateID, cspvault::Purpose(kEnrollmentStateKind.Purpose), kImmediateRetention}};
  if (store_.CollectGarbage(gone, at)) return ErrPreConsentCollection;
  return base::Error();
}

}  // namespace cspsupervisor
