// The enrollment flow's supervisor over the supervisor's vault records: each
// enrollment step the flow asks for is one step of the vault persistence, so
// an enrollment survives a restart of the companion exactly as far as its
// last commit.
//
//   VaultEnrollmentSupervisor sup(*persistence, consents, attachmentID, boot, clock);
//   config.Supervisor = &sup;   // cspenrollflow::CompanionConfig
//
// The local consent itself (the record the user approved, built from the
// grant and the attachment's controller) is the attachment supervisor's: it
// comes through ConsentPreparer. A post-join enrollment has the companion's
// route set authority (given as cspenrollflow::PostJoinRouteSetAuthority)
// sign its route set and writes, in this order, ROUTE_SET_PREPARED, the
// primary endpoint's PRIMARY_ENDPOINT_WAITING, then the pending enrollment.
//
// Thread-safe: one mutex around each step, taken before the persistence's;
// a post-join prepare holds it across the primary endpoint's registration,
// which its context bounds by the route set's time-out (at most 120 s).
#pragma once

#include <functional>
#include <mutex>

#include "base/clock.h"
#include "base/error.h"
#include "companion/cspenrollflow/supervisor.h"
#include "companion/cspsupervisor/persistence.h"

namespace cspenrollvault {

inline const base::FixedError ErrAttachmentUnknown{"enrollment attachment unknown"};
inline const base::FixedError ErrConsentTemplate{"enrollment consent template rejected"};
inline const base::FixedError ErrPostJoinUnavailable{
    "post-Join enrollment persistence unavailable"};

// Prepares the local consent for an attachment from the approved grant and
// the flow's consent template (whose transcript and boot generation it
// carries).
using ConsentPreparer = std::function<base::Result<cspsupervisor::PreparedConsent>(
    base::ByteView attachmentID, const cspsupervisor::ConsentRequest& request,
    const cspenroll::EnrollmentConsent& consentTemplate)>;

class VaultEnrollmentSupervisor final : public cspenrollflow::CompanionSupervisor {
 public:
  // One attachment of the boot `boot`; `clock` stamps the pending enrollment.
  VaultEnrollmentSupervisor(cspsupervisor::EnrollmentPersistence& persistence,
                            ConsentPreparer consents, cspenrollflow::AttachmentID attachment,
                            cspenrollflow::BootGenerationBytes boot, const base::WallClock& clock);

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
  bool known(base::ByteView attachmentID) const;

  std::mutex prepareMu_;  // one post-join preparation at a time; taken before mu_
  std::mutex mu_;
  cspsupervisor::EnrollmentPersistence& persistence_;
  ConsentPreparer consents_;
  cspenrollflow::AttachmentID attachment_;
  cspenrollflow::BootGenerationBytes boot_;
  const base::WallClock& clock_;
};

}  // namespace cspenrollvault
