// The last two enrollment steps: the credential commit with its signed
// receipt, and the controller's acknowledgement of that receipt.
#include "base/hash.h"
#include "companion/cspenroll/receipt.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/enrollment_errors.h"
#include "companion/cspsupervisor/enrollment_internal.h"
#include "companion/cspsupervisor/vault_persistence.h"

namespace cspsupervisor {

using namespace enrollment_internal;

namespace {

bool BindingMatchesConsent(const cspenroll::OpaqueBindingRecord& b, const ConsentRecord& r) {
  return b.Realm == r.Realm.text() && b.AgentPublicID == r.ControllerPublicID &&
         b.CompanionPublicID == r.CompanionPublicID && b.AgentDisplayName == r.ControllerName &&
         b.CompanionDisplayName == r.CompanionName &&
         Same(b.AgentFingerprint, r.ControllerIdentity) &&
         Same(b.CompanionFingerprint, r.CompanionIdentity);
}

}  // namespace

base::Result<EnrollmentReceipt> VaultPersistence::CommitEnrollment(
    const PreparedConsent& p, const cspenroll::EnrollmentConsent& c,
    const cspenroll::RegistrationRequest& request, const cspenroll::RegistrationResponse& response,
    const cspenroll::RegistrationUpload& upload, base::ByteView companionPrivate,
    base::WallTime at) {
  std::lock_guard lock(mu_);
  return commitEnrollmentLocked(p, c, request, response, upload, companionPrivate, at);
}

base::Result<EnrollmentReceipt> VaultPersistence::commitEnrollmentLocked(
    const PreparedConsent& p, const cspenroll::EnrollmentConsent& c,
    const cspenroll::RegistrationRequest& request, const cspenroll::RegistrationResponse& response,
    const cspenroll::RegistrationUpload& upload, base::ByteView companionPrivate,
    base::WallTime at) {
  auto record = upload.Validate(c, request, response);
  const bool routeSet = HasRouteSet(c);
  if (!record || companionPrivate.size() != 64 || at.IsZero() ||
      c.ValidateRouteSetProfile(routeSet) || response.ValidateRouteSetProfile(c, routeSet) ||
      record->ValidateRouteSetProfile(c, routeSet) ||
      upload.ValidateRouteSetProfile(c, *record, routeSet) || !ConsentBinding(p, c) ||
      !BindingMatchesConsent(*record, p.Record))
    return base::Fail(ErrEnrollmentCommit);

  auto uploadBytes = Encode(upload);
  if (!uploadBytes) return base::Fail(uploadBytes.error());
  const auto uploadHash = base::crypto::Sha256(*uploadBytes);
  auto requestBytes = Encode(request);
  if (!requestBytes) return base::Fail(requestBytes.error());
  auto responseBytes = Encode(response);
  if (!responseBytes) return base::Fail(responseBytes.error());

  const cspvault::RecordID receiptID = RecordIDOf(kAuthorizedReceiptKind, {c.EnrollmentID});
  const cspvault::RecordID stateID =
      enrollmentStateID(p.Record.AttachmentID, p.Record.BootGeneration);
  const cspvault::RecordID consentID =
      consentRecordID(p.Record.AttachmentID, p.Record.BootGeneration);
  auto audit = encodeVaultAudit(p.Audit, p.Hash);
  if (!audit) return base::Fail(audit.error());

  auto head = loadCompanionCredentialHead(store_, record->Realm, record->AgentFingerprint,
                                          record->CompanionFingerprint);
  if (!head) return base::Fail(head.error());
  if (head->Head.ClosedThroughGeneration >= record->CredentialGeneration)
    return base::Fail(ErrTerminallyReconciled);
  const cspcredentialhead::Graph pending = companionPendingGraph(
      upload.BindingRecordHash, *record, p.Record.AttachmentID, consentID, audit->ID);
  const bool hadPending = head->Head.Pending.Generation != 0;
  if (hadPending) {
    if (!sameCredentialGraph(head->Head.Pending, pending))
      return base::Fail(ErrPendingGraphMismatch);
  } else {
    auto next = cspcredentialhead::NextGeneration(head->Head);
    if (!next || *next != record->CredentialGeneration) return base::Fail(ErrGenerationCAS);
    head->Head.Pending = pending;
  }
  auto headBytes = cspcredentialhead::Encode(head->Head);
  if (!headBytes) return base::Fail(headBytes.error());
  base::SecretBytes headSecret(*headBytes);
  base::Wipe(*headBytes);

  auto stored = read(stateID);
  if (!stored) return base::Fail(stored.error());
  auto state = decodeEnrollmentState(*stored);
  if (!state || state->Domain != kEnrollmentStateKind.Domain ||
      !Same(state->AttachmentID, p.Record.AttachmentID) ||
      !Same(state->BootGeneration, p.Record.BootGeneration) ||
      !Same(state->EnrollmentID, c.EnrollmentID) || !Same(state->OfferID, c.OfferID) ||
      !Same(state->TranscriptHash, c.TranscriptHash) || !Same(state->RouteSet, c.RouteSet) ||
      !Same(state->RouteSetSHA256, c.RouteSetSHA256) ||
      !Same(state->RegistrationRequest, *requestBytes) ||
      !Same(state->RegistrationResponse, *responseBytes))
    return base::Fail(ErrExchangeMissing);

  auto receipt = read(receiptID);
  if (!receipt) return base::Fail(receipt.error());
  if (*receipt) {
    if (!Same(state->UploadHash, uploadHash) || state->State != kStateAwaitingAgentAck ||
        (*receipt)->AAD.Purpose.text() != kAuthorizedReceiptKind.Purpose ||
        state->ReceiptHash.size() < 32)
      return base::Fail(ErrDuplicateMismatch);
    if (!hadPending) {
      cspvault::Transaction tx;
      tx.Puts.push_back({head->ID, cspvault::Purpose(kCredentialHeadKind.Purpose),
                         kCredentialHeadKind.SchemaVersion, std::move(headSecret)});
      tx.Expectations = {head->Expect()};
      tx.Timestamp = at;
      if (commit_(tx)) return base::Fail(ErrHeadRecovery);
    }
    EnrollmentReceipt out;
    out.Receipt = base::ToBytes((*receipt)->Plaintext.view());
    std::copy_n(state->ReceiptHash.begin(), 32, out.ReceiptHash.begin());
    out.Duplicate = true;
    return out;
  }

  if (state->State != kStateConsentConfirmed) return base::Fail(ErrStateTransition);
  auto authorizedAt = p.Audit.At.UnixMillis();
  if (!authorizedAt || *authorizedAt < 0) return base::Fail(ErrEnrollmentCommit);
  cspenroll::AuthorizedReceiptBody body;
  cspenroll::SetHeader(body, cspenroll::kKindReceipt);
  body.Suite = response.Suite;
  body.TranscriptHash = c.TranscriptHash;
  body.OfferID = c.OfferID;
  body.EnrollmentID = c.EnrollmentID;
  body.CredentialGeneration = c.CredentialGeneration;
  body.CredentialIdentifier = c.CredentialIdentifier;
  body.RegistrationRecordHash = upload.RegistrationRecordHash;
  body.BindingRecordHash = upload.BindingRecordHash;
  body.ConsentRecordHash = c.ConsentRecordHash;
  body.EffectiveGrantDigest = c.EffectiveGrantDigest;
  body.AttachmentID = p.Record.AttachmentID;
  body.AuthorizedAtMS = static_cast<std::uint64_t>(*authorizedAt);
  body.ClientCommitNonce = upload.ClientCommitNonce;
  body.LoginHandle = c.LoginHandle;
  body.ServerSetupGeneration = c.ServerSetupGeneration;
  body.ServerSetupID = c.ServerSetupID;
  body.RouteSetSHA256 = c.RouteSetSHA256;
  if (body.ValidateRouteSetProfile(c.RouteSetSHA256, routeSet))
    return base::Fail(ErrReceiptRouteSet);
  auto signedReceipt = cspenroll::SignAuthorizedReceipt(companionPrivate, body);
  if (!signedReceipt) return base::Fail(signedReceipt.error());

  auto atMS = at.UnixMillis();
  if (!atMS || *atMS < 0 || *atMS > INT64_MAX - kEnrollmentAckWindowMS)
    return base::Fail(ErrEnrollmentCommit);
  vaultEnrollmentState next = std::move(*state);
  next.State = std::string(kStateAwaitingAgentAck);
  next.ConsentRecordHash = Blob(p.Hash);
  next.UploadHash = Blob(uploadHash);
  next.ReceiptHash = Blob(signedReceipt->ReceiptHash);
  next.AckDeadlineMS = static_cast<std::uint64_t>(*atMS + kEnrollmentAckWindowMS);
  auto stateBytes = Encode(next);
  if (!stateBytes) return base::Fail(stateBytes.error());

  auto consent = read(consentID);
  if (!consent) return base::Fail(consent.error());
  if (!*consent || (*consent)->AAD.Purpose.text() != kConsentRecordKind.Purpose ||
      !Same((*consent)->Plaintext.view(), p.Encoded))
    return base::Fail(ErrPendingConsentMissing);
  const cspvault::RecordID registrationID =
      RecordIDOf(kOpaqueRegistrationKind, {c.CredentialIdentifier});
  const cspvault::RecordID bindingID = RecordIDOf(kOpaqueBindingKind, {c.CredentialIdentifier});
  for (const auto& id : {registrationID, bindingID, receiptID}) {
    auto existing = read(id);
    if (!existing) return base::Fail(existing.error());
    if (*existing) return base::Fail(ErrEnrollmentRecordCollision);
  }

  cspvault::Transaction tx;
  tx.Puts.push_back({head->ID, cspvault::Purpose(kCredentialHeadKind.Purpose),
                     kCredentialHeadKind.SchemaVersion, std::move(headSecret)});
  tx.Puts.push_back(PutOf(registrationID, kOpaqueRegistrationKind, upload.RegistrationRecord));
  tx.Puts.push_back(PutOf(bindingID, kOpaqueBindingKind, upload.BindingRecord));
  tx.Puts.push_back(PutOf(consentID, kConsentRecordKind, p.Encoded));
  tx.Puts.push_back(PutOf(stateID, kEnrollmentStateKind, *stateBytes));
  tx.Puts.push_back(PutOf(receiptID, kAuthorizedReceiptKind, signedReceipt->Encoded));
  tx.Expectations = {Unchanged(stateID, **stored), head->Expect()};
  tx.Timestamp = at;
  if (base::Error err = commit_(tx)) return base::Fail(err);
  return EnrollmentReceipt{std::move(signedReceipt->Encoded), signedReceipt->ReceiptHash, false};
}

base::Error VaultPersistence::CommitEnrollmentAck(base::ByteView attachment, base::ByteView boot,
                                                  base::ByteView enrollmentID, base::ByteView ack,
                                                  base::ByteView confirmationKey,
                                                  base::WallTime at) {
  std::lock_guard lock(mu_);
  if (attachment.size() != 32 || base::crypto::IsAllZero(attachment) || boot.size() != 16 ||
      base::crypto::IsAllZero(boot) || enrollmentID.size() != 32 || at.IsZero())
    return ErrAckPersistence;
  auto atMS = at.UnixMillis();
  if (!atMS) return ErrAckPersistence;

  const cspvault::RecordID stateID = enrollmentStateID(attachment, boot);
  auto stored = read(stateID);
  if (!stored) return stored.error();
  auto state = decodeEnrollmentState(*stored);
  // The deadline's own millisecond still counts.
  if (!state || state->Domain != kEnrollmentStateKind.Domain ||
      state->State != kStateAwaitingAgentAck || !Same(state->AttachmentID, attachment) ||
      !Same(state->BootGeneration, boot) || !Same(state->EnrollmentID, enrollmentID) ||
      !Sized(state->TranscriptHash, 32) || !Sized(state->ReceiptHash, 32) ||
      static_cast<std::int64_t>(state->AckDeadlineMS) < *atMS)
    return ErrAckState;

  const cspvault::RecordID consentID = consentRecordID(attachment, boot);
  auto consentRead = read(consentID);
  if (!consentRead) return consentRead.error();
  ConsentRecord consent;
  if (!*consentRead || (*consentRead)->AAD.Purpose.text() != kConsentRecordKind.Purpose ||
      unmarshalConsentRecordExact((*consentRead)->Plaintext.view(), consent) ||
      validateConsentRecordMetadata(consentID, consent))
    return ErrAckConsentGraph;

  auto head = loadCompanionCredentialHead(store_, consent.Realm.text(), consent.ControllerIdentity,
                                          consent.CompanionIdentity);
  if (!head || head->Head.Pending.Generation == 0 ||
      head->Head.Pending.Generation <= head->Head.ClosedThroughGeneration ||
      !Same(head->Head.Pending.EnrollmentID, enrollmentID) ||
      !Same(head->Head.Pending.AttachmentID, attachment) ||
      !Same(head->Head.Pending.BootGeneration, boot) || !head->Exists)
    return ErrAckCredentialHead;

  if (base::Error err = cspenroll::VerifyAuthorizedAck(ack, state->TranscriptHash,
                                                       state->ReceiptHash, confirmationKey))
    return err;

  state->State = std::string(kStateAwaitingChannel);
  state->AckDeadlineMS = 0;
  auto encoded = Encode(*state);
  if (!encoded) return encoded.error();
  cspvault::Transaction tx;
  tx.Puts.push_back(PutOf(stateID, kEnrollmentStateKind, *encoded));
  tx.Expectations = {Unchanged(stateID, **stored), head->Expect()};
  tx.Timestamp = at;
  return commit_(tx);
}

}  // namespace cspsupervisor
