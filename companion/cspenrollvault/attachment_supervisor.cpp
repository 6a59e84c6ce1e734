#include "companion/cspenrollvault/attachment_supervisor.h"

#include <algorithm>

#include "companion/cspenrollflow/postjoin_authority.h"
#include "companion/cspenrollvault/vault_supervisor.h"

namespace cspenrollvault {
namespace {

// An identifier of the wrong size names no attachment.
attachsupervisor::AttachmentID idOf(base::ByteView bytes) {
  return attachsupervisor::AttachmentID::FromBytes(bytes).value_or(
      attachsupervisor::AttachmentID());
}

cspenrollflow::BootGenerationBytes bootBytes(const attachsupervisor::BootGeneration& boot) {
  cspenrollflow::BootGenerationBytes out{};
  const base::ByteView v = boot.view();
  std::copy_n(v.begin(), std::min(v.size(), out.size()), out.begin());
  return out;
}

}  // namespace

std::pair<cspenrollflow::AttachmentContext, bool> AttachmentEnrollmentSupervisor::Attachment(
    base::ByteView attachmentID) {
  auto a = supervisor_.Attachment(idOf(attachmentID));
  if (!a) return {{}, false};
  return {{bootBytes(a->BootGeneration)}, true};
}

cspenrollflow::BootGenerationBytes AttachmentEnrollmentSupervisor::BootGeneration() {
  return bootBytes(supervisor_.BootGeneration());
}

base::Result<cspenrollflow::PreparedEnrollment> AttachmentEnrollmentSupervisor::PrepareEnrollment(
    base::ByteView attachmentID, const cspenrollflow::ConsentRequest& request,
    const cspenroll::EnrollmentConsent& consentTemplate) {
  auto p = supervisor_.PrepareEnrollment(idOf(attachmentID), request, consentTemplate);
  if (!p) return base::Fail(p.error());
  return cspenrollflow::PreparedEnrollment{std::move(p->Prepared), std::move(p->Consent)};
}

base::Result<cspenrollflow::PreparedEnrollment>
AttachmentEnrollmentSupervisor::PrepareEnrollmentWithRouteSet(
    base::WallTime activation, base::WallTime now,
    cspenrollflow::CompanionRouteSetAuthority& authority,
    const cspenrollflow::RegisterPrimaryEndpoint& registerEndpoint, base::ByteView attachmentID,
    const cspenrollflow::ConsentRequest& request,
    const cspenroll::EnrollmentConsent& consentTemplate, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion) {
  auto* postJoin = dynamic_cast<cspenrollflow::PostJoinRouteSetAuthority*>(&authority);
  if (postJoin == nullptr) return base::Fail(ErrPostJoinUnavailable);
  auto p = supervisor_.PrepareEnrollmentWithRouteSet(idOf(attachmentID), request, consentTemplate,
                                                     activation, now, &postJoin->authority(),
                                                     registerEndpoint, agent, companion);
  if (!p) return base::Fail(p.error());
  return cspenrollflow::PreparedEnrollment{std::move(p->Prepared), std::move(p->Consent)};
}

base::Result<cspenrollflow::RegistrationAnswer>
AttachmentEnrollmentSupervisor::PrepareRegistrationResponse(
    base::ByteView serverSetupSecret, base::WallTime at, base::ByteView attachmentID,
    const cspenrollflow::PreparedConsent& prepared, const cspenroll::EnrollmentConsent& consent,
    const cspenroll::RegistrationRequest& request) {
  auto r = supervisor_.PrepareRegistrationResponse(idOf(attachmentID), prepared, consent, request,
                                                   serverSetupSecret, at);
  if (!r) return base::Fail(r.error());
  return cspenrollflow::RegistrationAnswer{r->Replayed, std::move(r->Response)};
}

base::Result<cspenrollflow::CommittedEnrollment> AttachmentEnrollmentSupervisor::CommitEnrollment(
    base::ByteView companionPrivate, base::WallTime at, base::ByteView attachmentID,
    const cspenrollflow::PreparedConsent& prepared, const cspenroll::EnrollmentConsent& consent,
    const cspenroll::RegistrationRequest& request, const cspenroll::RegistrationResponse& response,
    const cspenroll::RegistrationUpload& upload) {
  auto r = supervisor_.CommitEnrollment(idOf(attachmentID), prepared, consent, request, response,
                                        upload, companionPrivate, at);
  if (!r) return base::Fail(r.error());
  return cspenrollflow::CommittedEnrollment{std::move(r->Receipt), r->Duplicate, r->ReceiptHash};
}

base::Error AttachmentEnrollmentSupervisor::ConfirmEnrollmentAck(base::ByteView enrollmentID,
                                                                 base::ByteView ack,
                                                                 base::ByteView attachmentID,
                                                                 base::ByteView macKey,
                                                                 base::WallTime at) {
  return supervisor_.ConfirmEnrollmentAck(idOf(attachmentID), enrollmentID, ack, macKey, at);
}

}  // namespace cspenrollvault
