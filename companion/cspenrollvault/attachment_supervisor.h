// The attachment supervisor as the enrollment flow's supervisor: each step
// the flow asks for is the supervisor's own enrollment step, so the consent
// comes from its local consent authority, is written through its vault
// persistence first, and moves the very attachment the supervisor holds.
//
//   AttachmentEnrollmentSupervisor steps(*supervisor);
//   config.Supervisor = &steps;   // cspenrollflow::CompanionConfig
//
// A post-join prepare needs the companion's route set authority, given as a
// cspenrollflow::PostJoinRouteSetAuthority; any other view is refused with
// "post-Join enrollment persistence unavailable". No state of its own.
#pragma once

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspenrollflow/supervisor.h"

namespace cspenrollvault {

class AttachmentEnrollmentSupervisor final : public cspenrollflow::CompanionSupervisor {
 public:
  // `supervisor` outlives this view.
  explicit AttachmentEnrollmentSupervisor(attachsupervisor::CompanionSupervisor& supervisor)
      : supervisor_(supervisor) {}

  std::pair<cspenrollflow::AttachmentContext, bool> Attachment(
      base::ByteView attachmentID) override;
  cspenrollflow::BootGenerationBytes BootGeneration() override;
  base::Result<cspenrollflow::PreparedEnrollment> PrepareEnrollment(
      base::ByteView attachmentID, const cspenrollflow::ConsentRequest& request,
      const cspenroll::EnrollmentConsent& consentTemplate) override;
  base::Result<cspenrollflow::PreparedEnrollment> PrepareEnrollmentWithRouteSet(
      base::WallTime activation, base::WallTime now,
      cspenrollflow::CompanionRouteSetAuthority& authority,
      const cspenrollflow::RegisterPrimaryEndpoint& registerEndpoint, base::ByteView attachmentID,
      const cspenrollflow::ConsentRequest& request,
      const cspenroll::EnrollmentConsent& consentTemplate, const cspidentity::Binding& agent,
      const cspidentity::Binding& companion) override;
  base::Result<cspenrollflow::RegistrationAnswer> PrepareRegistrationResponse(
      base::ByteView serverSetupSecret, base::WallTime at, base::ByteView attachmentID,
      const cspenrollflow::PreparedConsent& prepared, const cspenroll::EnrollmentConsent& consent,
      const cspenroll::RegistrationRequest& request) override;
  base::Result<cspenrollflow::CommittedEnrollment> CommitEnrollment(
      base::ByteView companionPrivate, base::WallTime at, base::ByteView attachmentID,
      const cspenrollflow::PreparedConsent& prepared, const cspenroll::EnrollmentConsent& consent,
      const cspenroll::RegistrationRequest& request,
      const cspenroll::RegistrationResponse& response,
      const cspenroll::RegistrationUpload& upload) override;
  base::Error ConfirmEnrollmentAck(base::ByteView enrollmentID, base::ByteView ack,
                                   base::ByteView attachmentID, base::ByteView macKey,
                                   base::WallTime at) override;

 private:
  attachsupervisor::CompanionSupervisor& supervisor_;
};

}  // namespace cspenrollvault
