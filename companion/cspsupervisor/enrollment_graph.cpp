#include "companion/cspsupervisor/enrollment_graph.h"

#include "base/hash.h"
#include "companion/cspenroll/receipt.h"
#include "companion/csppostjoin/context.h"
#include "companion/cspsupervisor/login_errors.h"
#include "companion/cspsupervisor/login_internal.h"
#include "companion/cspsupervisor/record_id.h"
#include "companion/cspwire/join.h"

namespace cspsupervisor {

using namespace login_internal;

namespace {

bool NonZero32(base::ByteView b) { return Set32(b); }

// The six persisted route fields, in order.
std::array<base::ByteView, 6> RouteFields(const vaultEnrollmentState& s) {
  return {base::ByteView(s.RouteSet),          base::ByteView(s.RouteSetSHA256),
          base::ByteView(s.EnrollmentContext), base::ByteView(s.PreparedBinding),
          base::ByteView(s.ArtifactAuthority), base::ByteView(s.WaitingObservation)};
}

bool ContextsMatch(const csppostjoin::EnrollmentContext& e,
                   const csppostjoin::PreparedBindingContext& p, const vaultEnrollmentState& s,
                   const cspenroll::OpaqueBindingRecord& b) {
  return Same(e.EnrollmentID, s.EnrollmentID) && Same(e.AttachmentID, s.AttachmentID) &&
         Same(e.JoinTranscriptSHA256, s.TranscriptHash) &&
         Same(e.ConsentRecordSHA256, s.ConsentRecordHash) &&
         Same(e.EffectiveGrantSHA256, b.EffectiveGrantDigest) &&
         Same(p.EnrollmentID, s.EnrollmentID) && Same(p.OfferID, s.OfferID) && p.Realm == b.Realm &&
         p.AgentPublicID == b.AgentPublicID.value() &&
         p.CompanionPublicID == b.CompanionPublicID.value() &&
         p.AgentDisplayName == b.AgentDisplayName &&
         p.CompanionDisplayName == b.CompanionDisplayName &&
         Same(p.AgentFingerprint, b.AgentFingerprint) &&
         Same(p.CompanionFingerprint, b.CompanionFingerprint) &&
         p.CredentialGeneration == b.CredentialGeneration &&
         Same(p.CredentialIdentifier, b.CredentialIdentifier) &&
         Same(p.ClientIdentity, b.ClientIdentity) && Same(p.ServerIdentity, b.ServerIdentity) &&
         Same(p.OpaqueContext, b.Context) && Same(p.EnrollmentTranscript, s.TranscriptHash) &&
         Same(p.EnrollmentBootGeneration, s.BootGeneration) &&
         Same(p.ConsentRecordSHA256, s.ConsentRecordHash) &&
         Same(p.EffectiveGrantSHA256, b.EffectiveGrantDigest) &&
         Same(p.LoginHandle, b.LoginHandle) && p.ServerSetupGeneration == b.ServerSetupGeneration &&
         Same(p.ServerSetupID, b.ServerSetupID);
}

bool BindingStage(const EnrollmentGraphInputs& in, const vaultEnrollmentState& s,
                  const cspenroll::OpaqueBindingRecord& b) {
  return in.Vault != nullptr && in.Vault->present() && in.CompanionPublic.size() == 32 &&
         s.ConsentRecordHash.size() == 32 && NonZero32(s.UploadHash) && NonZero32(s.ReceiptHash) &&
         NonZero32(s.TranscriptHash) && !s.RegistrationRequest.empty() &&
         !s.RegistrationResponse.empty() && Same(b.BootGeneration, s.BootGeneration) &&
         Same(b.OfferID, s.OfferID) && Same(s.ConsentRecordHash, b.ConsentRecordHash) &&
         Same(s.TranscriptHash, b.TranscriptHash);
}

bool ConsentStage(const EnrollmentGraphInputs& in, base::ByteView consentBytes,
                  const vaultEnrollmentState& s, const cspenroll::OpaqueBindingRecord& b,
                  const ConsentRecord& c) {
  const Hash32 digest = consentRecordDigest(consentBytes);
  auto fingerprint = cspwire::JoinFingerprint(in.CompanionPublic);
  return CtSame(s.ConsentRecordHash, digest) && fingerprint.has_value() &&
         CtSame(b.CompanionFingerprint, *fingerprint) &&
         CtSame(c.CompanionIdentity, *fingerprint) && Same(c.AttachmentID, s.AttachmentID) &&
         Same(c.BootGeneration, s.BootGeneration) && Same(b.TranscriptHash, c.TranscriptHash) &&
         Same(b.EffectiveGrantDigest, c.GrantHash) && b.Realm == c.Realm.text() &&
         c.ControllerPublicID == b.AgentPublicID && c.CompanionPublicID == b.CompanionPublicID &&
         b.AgentDisplayName == c.ControllerName && b.CompanionDisplayName == c.CompanionName;
}

struct Exchange {
  cspenroll::RegistrationRequest Request;
  cspenroll::RegistrationResponse Response;
};

std::optional<Exchange> ExchangeStage(const vaultEnrollmentState& s,
                                      const cspenroll::EnrollmentConsent& consent, bool present) {
  Exchange x;
  if (cspwire::UnmarshalExact(base::ByteView(s.RegistrationRequest), x.Request) ||
      x.Request.Validate(consent) ||
      cspwire::UnmarshalExact(base::ByteView(s.RegistrationResponse), x.Response) ||
      x.Response.Validate(x.Request) || x.Response.ValidateRouteSetProfile(consent, present))
    return std::nullopt;
  return x;
}

// Stage 8; `bindingHash` is filled for the receipt stage.
bool UploadStage(const vaultEnrollmentState& s, const cspenroll::OpaqueBindingRecord& b,
                 const cspenroll::EnrollmentConsent& consent, const Exchange& x,
                 base::ByteView registrationRecord, bool present,
                 base::crypto::Digest32& bindingHash) {
  auto bindingBytes = cspwire::Marshal(b);
  if (!bindingBytes) return false;
  bindingHash = base::crypto::Sha256(*bindingBytes);
  cspenroll::RegistrationUpload u;
  cspenroll::SetHeader(u, cspenroll::kKindUpload);
  u.TranscriptHash = x.Request.TranscriptHash;
  u.OfferID = x.Request.OfferID;
  u.EnrollmentID = x.Request.EnrollmentID;
  u.CredentialGeneration = x.Request.CredentialGeneration;
  u.CredentialIdentifier = x.Request.CredentialIdentifier;
  u.RequestHash = x.Request.RequestHash;
  u.ResponseHash = x.Response.ResponseHash;
  u.RegistrationRecord = base::NullableBytes(registrationRecord);
  u.RegistrationRecordHash = b.RegistrationRecordHash;
  u.BindingRecord = base::NullableBytes(*bindingBytes);
  u.BindingRecordHash = base::NullableBytes(bindingHash);
  u.ClientCommitNonce = b.ClientCommitNonce;
  u.RouteSetSHA256 = b.RouteSetSHA256;
  bool ok = false;
  auto derived = u.Validate(consent, x.Request, x.Response);
  if (derived && !u.ValidateRouteSetProfile(consent, *derived, present)) {
    auto derivedBytes = cspwire::Marshal(*derived);
    auto uploadBytes = cspwire::Marshal(u);
    ok = derivedBytes && uploadBytes && Same(*derivedBytes, *bindingBytes) &&
         CtSame(s.UploadHash, base::crypto::Sha256(*uploadBytes));
    if (uploadBytes) base::Wipe(*uploadBytes);
  }
  base::Wipe(u.RegistrationRecord.mutable_bytes());
  return ok;
}

bool ReceiptStage(const EnrollmentGraphInputs& in, base::ByteView receipt,
                  const vaultEnrollmentState& s, const cspenroll::OpaqueBindingRecord& b,
                  const ConsentRecord& c, base::ByteView bindingHash, bool present) {
  auto verified = cspenroll::VerifyAuthorizedReceipt(receipt, in.CompanionPublic);
  if (!verified) return false;
  const cspenroll::AuthorizedReceiptBody& r = verified->Body;
  return CtSame(s.ReceiptHash, verified->ReceiptHash) && Same(r.TranscriptHash, b.TranscriptHash) &&
         Same(r.OfferID, b.OfferID) && Same(r.EnrollmentID, b.EnrollmentID) &&
         r.CredentialGeneration == b.CredentialGeneration &&
         Same(r.CredentialIdentifier, b.CredentialIdentifier) &&
         Same(r.RegistrationRecordHash, b.RegistrationRecordHash) &&
         Same(r.BindingRecordHash, bindingHash) && Same(r.ConsentRecordHash, b.ConsentRecordHash) &&
         Same(r.EffectiveGrantDigest, b.EffectiveGrantDigest) &&
         Same(r.AttachmentID, s.AttachmentID) && r.AuthorizedAtMS == c.AuthorizedAtMS &&
         Same(r.ClientCommitNonce, b.ClientCommitNonce) && Same(r.LoginHandle, b.LoginHandle) &&
         r.ServerSetupGeneration == b.ServerSetupGeneration &&
         Same(r.ServerSetupID, b.ServerSetupID) &&
         !r.ValidateRouteSetProfile(s.RouteSetSHA256, present);
}

}  // namespace

base::Error validateEnrollmentStateRecordMetadata(base::ByteView id,
                                                  const vaultEnrollmentState& s) {
  if (s.Domain != kEnrollmentStateKind.Domain || s.AttachmentID.size() != 32 ||
      s.BootGeneration.size() != 16 || s.EnrollmentID.size() != 32 || s.OfferID.size() != 32)
    return ErrStateMetadata;
  if (id.size() != 32 || !Same(id, enrollmentStateID(s.AttachmentID, s.BootGeneration)))
    return ErrStateRecordID;
  return {};
}

cspenroll::EnrollmentConsent bindingEnrollmentConsent(const cspenroll::OpaqueBindingRecord& b) {
  cspenroll::EnrollmentConsent c;
  cspenroll::SetHeader(c, cspenroll::kKindConsent);
  c.TranscriptHash = b.TranscriptHash;
  c.OfferID = b.OfferID;
  c.EnrollmentID = b.EnrollmentID;
  c.CredentialGeneration = b.CredentialGeneration;
  c.CredentialIdentifier = b.CredentialIdentifier;
  c.ConsentRecordHash = b.ConsentRecordHash;
  c.EffectiveGrantDigest = b.EffectiveGrantDigest;
  c.BootGeneration = b.BootGeneration;
  c.ClientIdentity = b.ClientIdentity;
  c.ServerIdentity = b.ServerIdentity;
  c.Context = b.Context;
  c.LoginHandle = b.LoginHandle;
  c.ServerSetupGeneration = b.ServerSetupGeneration;
  c.ServerSetupID = b.ServerSetupID;
  return c;
}

base::Result<RestoredRouteState> restoreEnrollmentRouteState(
    const EnrollmentGraphInputs& in, const vaultEnrollmentState& s,
    const cspenroll::OpaqueBindingRecord& b) {
  const auto fields = RouteFields(s);
  const auto set =
      std::count_if(fields.begin(), fields.end(), [](base::ByteView f) { return !f.empty(); });
  if (set == 0) return RestoredRouteState{};
  if (set != 6 || s.RouteSetSHA256.size() != 32 ||
      !Same(s.RouteSetSHA256, base::crypto::Sha256(base::ByteView(s.RouteSet))))
    return base::Fail(ErrRouteFields);
  if (in.Restorer == nullptr || !*in.Restorer) return base::Fail(ErrRouteRestore);
  auto routes = (*in.Restorer)(base::ByteView(s.RouteSet), base::ByteView(s.EnrollmentContext),
                               base::ByteView(s.PreparedBinding),
                               base::ByteView(s.ArtifactAuthority), in.CompanionPublic);
  auto context = csppostjoin::DecodeEnrollmentContext(base::ByteView(s.EnrollmentContext));
  auto prepared = csppostjoin::DecodePreparedBindingContext(base::ByteView(s.PreparedBinding));
  if (!routes || !*routes || !context || !prepared ||
      !Same((*routes)->Digest(), s.RouteSetSHA256) || !ContextsMatch(*context, *prepared, s, b))
    return base::Fail(ErrRouteRestore);
  return RestoredRouteState{std::move(*routes), true};
}

base::Error validateEnrollmentStateGraph(const EnrollmentGraphInputs& in,
                                         base::ByteView consentBytes, const vaultEnrollmentState& s,
                                         const cspenroll::OpaqueBindingRecord& b,
                                         const ConsentRecord& c) {
  if (!BindingStage(in, s, b)) return ErrGraphBinding;
  if (!ConsentStage(in, consentBytes, s, b, c)) return ErrGraphConsent;

  cspenroll::EnrollmentConsent consent = bindingEnrollmentConsent(b);
  auto route = restoreEnrollmentRouteState(in, s, b);
  if (!route) return ErrGraphRouteState;
  const bool present = route->Present;
  if (present) {
    consent.RouteSet = s.RouteSet;
    consent.RouteSetSHA256 = s.RouteSetSHA256;
    if (route->Routes->ValidatePrimaryWaitingObservation(base::ByteView(s.WaitingObservation)))
      return ErrGraphWaiting;
  }
  if (consent.ValidateRouteSetProfile(present) || b.ValidateRouteSetProfile(consent, present))
    return ErrGraphRouteBinding;

  auto exchange = ExchangeStage(s, consent, present);
  if (!exchange) return ErrGraphExchange;

  auto registration =
      ReadKind(*in.Vault, RecordIDOf(kOpaqueRegistrationKind, {b.CredentialIdentifier}),
               kOpaqueRegistrationKind);
  if (!registration) return ErrGraphRegistration;

  base::crypto::Digest32 bindingHash{};
  if (!UploadStage(s, b, consent, *exchange, registration->Plaintext.view(), present, bindingHash))
    return ErrGraphUpload;

  auto receipt = ReadKind(*in.Vault, RecordIDOf(kAuthorizedReceiptKind, {b.EnrollmentID}),
                          kAuthorizedReceiptKind);
  if (!receipt) return ErrGraphReceipt;
  if (!ReceiptStage(in, receipt->Plaintext.view(), s, b, c, bindingHash, present))
    return ErrGraphReceiptGraph;

  if (s.State == kStateAwaitingAgentAck) {
    if (s.AckDeadlineMS == 0) return ErrGraphAckDeadline;
  } else if (s.State == kStateAwaitingChannel) {
    if (s.AckDeadlineMS != 0) return ErrGraphConsumedDeadline;
  } else {
    return ErrGraphTransition;
  }
  return {};
}

}  // namespace cspsupervisor
