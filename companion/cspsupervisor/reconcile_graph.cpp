#include "companion/cspsupervisor/reconcile_graph.h"

#include "base/hash.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/login_internal.h"
#include "companion/cspsupervisor/reconcile_errors.h"
#include "companion/cspsupervisor/record_id.h"
#include "companion/cspsupervisor/vault_persistence.h"

namespace cspsupervisor {

using cspcredentialhead::Graph;
using cspreconcile::Candidate;
using login_internal::Same;

namespace {

cspvault::RecordID ToID(base::ByteView b) { return login_internal::Fixed<32>(b); }

bool SharesIdentity(const Candidate& c, const Graph& g) {
  return g.Generation != 0 && (Same(g.EnrollmentID, c.EnrollmentID) ||
                               Same(g.CredentialIdentifier, c.CredentialIdentifier) ||
                               Same(g.LoginHandle, c.LoginHandle));
}

std::optional<cspvault::LoadedRecord> ReadPurpose(const cspvault::Store& store,
                                                  const cspvault::RecordID& id,
                                                  std::string_view purpose) {
  auto read = store.GetChecked(id);
  if (!read || !*read || (*read)->AAD.Purpose.text() != purpose) return std::nullopt;
  return std::move(**read);
}

// Exists, or the read itself failed: either way not "absent".
bool Present(const cspvault::Store& store, const cspvault::RecordID& id) {
  auto read = store.GetChecked(id);
  return !read || read->has_value();
}

bool CredentialRecordsMatch(const cspvault::Store& store, const Graph& g, const Candidate& c) {
  auto registration =
      ReadPurpose(store, ToID(g.RegistrationRecordID), kOpaqueRegistrationKind.Purpose);
  auto binding = ReadPurpose(store, ToID(g.BindingRecordID), kOpaqueBindingKind.Purpose);
  if (!registration || !binding) return false;
  cspenroll::OpaqueBindingRecord b;
  if (cspwire::UnmarshalExact(binding->Plaintext.view(), b)) return false;
  return c.RegistrationRecordHash.size() == 64 &&
         Same(base::crypto::Sha512(registration->Plaintext.view()), c.RegistrationRecordHash) &&
         c.BindingRecordHash.size() == 32 &&
         Same(base::crypto::Sha256(binding->Plaintext.view()), c.BindingRecordHash) &&
         bindingMatchesReconciliationCandidate(b, c);
}

bool ReceiptMatches(const cspvault::Store& store, base::ByteView companionPublic, const Graph& g,
                    const Candidate& c) {
  auto receipt = ReadPurpose(store, ToID(g.ReceiptRecordID), kAuthorizedReceiptKind.Purpose);
  if (!receipt) return false;
  auto verified = cspenroll::VerifyAuthorizedReceipt(receipt->Plaintext.view(), companionPublic);
  return verified && receiptMatchesReconciliationCandidate(verified->Body, c);
}

}  // namespace

bool reconciliationCandidateMatchesGraph(const Candidate& c, const Graph& g) {
  return g.Generation != 0 && g.Generation == c.CredentialGeneration &&
         Same(g.CredentialIdentifier, c.CredentialIdentifier) &&
         Same(g.LoginHandle, c.LoginHandle) && Same(g.EnrollmentID, c.EnrollmentID) &&
         Same(g.AttachmentID, c.AttachmentID) && Same(g.BootGeneration, c.BootGeneration) &&
         Same(g.BindingRecordHash, c.BindingRecordHash);
}

ReconciliationClass classifyReconciliationCandidate(const Candidate& c,
                                                    const cspcredentialhead::Head& head) {
  if (reconciliationCandidateMatchesGraph(c, head.Active)) return ReconciliationClass::kActive;
  if (reconciliationCandidateMatchesGraph(c, head.Pending)) return ReconciliationClass::kPending;
  if (reconciliationCandidateMatchesGraph(c, head.Retired)) return ReconciliationClass::kRetired;
  for (const Graph* g : {&head.Active, &head.Pending, &head.Retired})
    if (SharesIdentity(c, *g)) return ReconciliationClass::kCollision;
  return ReconciliationClass::kPrecommit;
}

base::Error verifyReconciliationCandidateHistory(const HistoricalRouteVerifier& verifier,
                                                 const Candidate& c,
                                                 const cspidentity::Binding& agent,
                                                 const cspidentity::Binding& companion) {
  if (!verifier) return ErrHistoricalGraph;
  auto evidence =
      verifier(c.EnrollmentContext, c.PreparedBindingContext, c.RouteSet, agent, companion);
  if (!evidence) return ErrHistoricalGraph;
  const csppostjoin::EnrollmentContext& e = evidence->EnrollmentContext;
  const csppostjoin::PreparedBindingContext& p = evidence->PreparedBindingContext;
  const bool ok =
      Same(c.EnrollmentID, e.EnrollmentID) && Same(c.AttachmentID, e.AttachmentID) &&
      Same(c.EnrollmentTranscriptHash, e.JoinTranscriptSHA256) &&
      Same(c.ConsentRecordHash, e.ConsentRecordSHA256) &&
      Same(c.EffectiveGrantDigest, e.EffectiveGrantSHA256) &&
      Same(c.EnrollmentID, p.EnrollmentID) && Same(c.OfferID, p.OfferID) &&
      c.CredentialGeneration == p.CredentialGeneration &&
      Same(c.CredentialIdentifier, p.CredentialIdentifier) && Same(c.LoginHandle, p.LoginHandle) &&
      Same(c.BootGeneration, p.EnrollmentBootGeneration) &&
      c.ServerSetupGeneration == p.ServerSetupGeneration && Same(c.ServerSetupID, p.ServerSetupID);
  return ok ? base::Error() : ErrHistoricalGraph;
}

namespace {

// The pairs the binding record and the receipt both carry.
template <typename R>
bool SharedCredentialFields(const R& r, const Candidate& c) {
  return Same(r.EnrollmentID, c.EnrollmentID) && Same(r.OfferID, c.OfferID) &&
         r.CredentialGeneration == c.CredentialGeneration &&
         Same(r.CredentialIdentifier, c.CredentialIdentifier) &&
         Same(r.ConsentRecordHash, c.ConsentRecordHash) &&
         Same(r.EffectiveGrantDigest, c.EffectiveGrantDigest) &&
         Same(r.RegistrationRecordHash, c.RegistrationRecordHash) &&
         Same(r.ClientCommitNonce, c.ClientCommitNonce) && Same(r.LoginHandle, c.LoginHandle) &&
         r.ServerSetupGeneration == c.ServerSetupGeneration &&
         Same(r.ServerSetupID, c.ServerSetupID);
}

}  // namespace

bool bindingMatchesReconciliationCandidate(const cspenroll::OpaqueBindingRecord& b,
                                           const Candidate& c) {
  return SharedCredentialFields(b, c) && Same(b.TranscriptHash, c.EnrollmentTranscriptHash) &&
         Same(b.BootGeneration, c.BootGeneration);
}

bool receiptMatchesReconciliationCandidate(const cspenroll::AuthorizedReceiptBody& r,
                                           const Candidate& c) {
  return SharedCredentialFields(r, c) && Same(r.AttachmentID, c.AttachmentID) &&
         Same(r.BindingRecordHash, c.BindingRecordHash);
}

bool precommitStateMatchesCandidate(const vaultEnrollmentState& s, const Candidate& c) {
  if (s.Domain != kEnrollmentStateKind.Domain ||
      (s.State != kStateConsentConfirmed && s.State != kStateAwaitingAgentAck))
    return false;
  if (!Same(s.AttachmentID, c.AttachmentID) || !Same(s.BootGeneration, c.BootGeneration) ||
      !Same(s.EnrollmentID, c.EnrollmentID) || !Same(s.OfferID, c.OfferID) ||
      !Same(s.TranscriptHash, c.EnrollmentTranscriptHash) ||
      !Same(s.ConsentRecordHash, c.ConsentRecordHash) || !Same(s.RouteSet, c.RouteSet) ||
      !Same(s.EnrollmentContext, c.EnrollmentContext) ||
      !Same(s.PreparedBinding, c.PreparedBindingContext))
    return false;
  if (!s.RegistrationRequest.empty()) {
    cspenroll::RegistrationRequest request;
    if (cspwire::UnmarshalExact(base::ByteView(s.RegistrationRequest), request) ||
        !Same(request.RequestHash, c.RegistrationRequestHash))
      return false;
  }
  if (!s.RegistrationResponse.empty()) {
    cspenroll::RegistrationResponse response;
    if (cspwire::UnmarshalExact(base::ByteView(s.RegistrationResponse), response) ||
        !Same(response.ResponseHash, c.ResponseHash))
      return false;
  }
  return true;
}

namespace {

// The channel slot for the graph's kind and the records every graph names.
base::Error GraphShape(const Graph& g, bool pending) {
  if (pending ? !g.ChannelSlotID.empty() : g.ChannelSlotID.size() != 32)
    return ErrReconcileGraphState;
  for (base::ByteView id : {base::ByteView(g.RegistrationRecordID),
                            base::ByteView(g.BindingRecordID), base::ByteView(g.ConsentRecordID),
                            base::ByteView(g.AuditRecordID), base::ByteView(g.AttachmentStateID)})
    if (id.size() != 32) return ErrReconcileGraphIncomplete;
  return base::Error();
}

}  // namespace

base::Error validateCommittedCandidateGraph(const cspvault::Store& store,
                                            base::ByteView companionPublic, bool pending,
                                            std::vector<reconciliationRecord>* collector,
                                            const Graph& g, const Candidate& c) {
  if (base::Error err = GraphShape(g, pending)) return err;
  if (pending && g.ReceiptRecordID.size() != 32) return ErrPendingReceiptMissing;

  for (const cspvault::TombstoneEligibility& entry : companionGraphRecords(g)) {
    auto record = ReadPurpose(store, entry.RecordID, entry.Purpose.text());
    if (!record) return ErrReconcileGraphRecord;
    if (collector != nullptr) collector->push_back({entry.RecordID, std::move(*record)});
  }
  if (!CredentialRecordsMatch(store, g, c)) return ErrReconcileCredentialGraph;
  if (g.ReceiptRecordID.size() == 32 && !ReceiptMatches(store, companionPublic, g, c))
    return ErrReconcileReceipt;
  return base::Error();
}

base::Error validateRetiredCandidateGraph(const cspvault::Store& store,
                                          base::ByteView companionPublic, const Graph& g,
                                          const Candidate& c) {
  if (base::Error err = GraphShape(g, false)) return err;
  for (const cspvault::TombstoneEligibility& entry : companionGraphRecords(g)) {
    auto read = store.GetChecked(entry.RecordID);
    if (!read) return ErrReconcileGraphRecord;
    if (*read) return validateCommittedCandidateGraph(store, companionPublic, false, nullptr, g, c);
  }
  return base::Error();
}

base::Result<LoadedCandidateGraph> validateAndLoadPendingCandidateGraph(
    const cspvault::Store& store, base::ByteView companionPublic, const Graph& g,
    const Candidate& c) {
  LoadedCandidateGraph out;
  if (base::Error err =
          validateCommittedCandidateGraph(store, companionPublic, true, &out.Records, g, c))
    return base::Fail(err);
  auto audit = std::ranges::find_if(out.Records, [](const reconciliationRecord& r) {
    return r.loaded.AAD.Purpose.text() == kConsentAuditKind.Purpose;
  });
  if (audit == out.Records.end()) return base::Fail(ErrReconcileAudit);
  out.Audit = {audit->id,
               {audit->loaded.AAD, audit->loaded.Plaintext.Clone(), audit->loaded.Digest}};
  out.Found = true;
  return out;
}

base::Result<LoadedCandidateGraph> validateAndLoadPrecommitCandidateGraph(
    const cspvault::Store& store, const Candidate& c, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion) {
  const cspvault::RecordID consentID = consentRecordID(c.AttachmentID, c.BootGeneration);
  const cspvault::RecordID stateID = enrollmentStateID(c.AttachmentID, c.BootGeneration);
  for (const cspvault::RecordID& id :
       {RecordIDOf(kOpaqueRegistrationKind, {c.CredentialIdentifier}),
        RecordIDOf(kOpaqueBindingKind, {c.CredentialIdentifier}),
        RecordIDOf(kAuthorizedReceiptKind, {c.EnrollmentID})})
    if (Present(store, id)) return base::Fail(ErrOrphanCredentialRecord);

  auto consentRead = store.GetChecked(consentID);
  auto stateRead = store.GetChecked(stateID);
  // A vault that cannot be read must not look like an enrollment that left
  // nothing behind.
  if (!consentRead || !stateRead) return base::Fail(ErrPrecommitGraph);
  LoadedCandidateGraph out;
  if (!*consentRead && !*stateRead) return out;
  if (!*consentRead || !*stateRead) return base::Fail(ErrIncompletePrecommit);

  cspvault::LoadedRecord& consent = **consentRead;
  cspvault::LoadedRecord& state = **stateRead;
  ConsentRecord record;
  auto s = decodeEnrollmentState(state);
  const bool ok = consent.AAD.Purpose.text() == kConsentRecordKind.Purpose && s &&
                  !unmarshalConsentRecordExact(consent.Plaintext.view(), record) &&
                  !validateConsentRecordMetadata(consentID, record) &&
                  c.ConsentRecordHash.size() == 32 &&
                  Same(consentRecordDigest(consent.Plaintext.view()), c.ConsentRecordHash) &&
                  Same(record.ControllerIdentity, agent.Fingerprint) &&
                  Same(record.CompanionIdentity, companion.Fingerprint) &&
                  precommitStateMatchesCandidate(*s, c);
  if (!ok) return base::Fail(ErrPrecommitGraph);

  auto auditID = findCredentialAuditID(store, c.AttachmentID, c.ConsentRecordHash);
  if (!auditID || base::crypto::IsAllZero(*auditID))
    return base::Fail(ErrPrecommitAuditUnavailable);
  auto audit = ReadPurpose(store, *auditID, kConsentAuditKind.Purpose);
  if (!audit) return base::Fail(ErrPrecommitAudit);

  out.Audit = {*auditID, {audit->AAD, audit->Plaintext.Clone(), audit->Digest}};
  out.Records.push_back({consentID, std::move(consent)});
  out.Records.push_back({stateID, std::move(state)});
  out.Records.push_back({*auditID, std::move(*audit)});
  out.Found = true;
  return out;
}

}  // namespace cspsupervisor
