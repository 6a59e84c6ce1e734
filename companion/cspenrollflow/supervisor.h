// What the enrollment flow needs of the attachment supervisor: the supervisor
// records each enrollment step in the vault before the flow answers the agent.
// The supervisor itself is built on the vault; this interface is the part the
// flow calls, and the supervisor implements it.
//
// Every method takes the supervisor's own locks; the flow calls them while it
// holds its lock (the flow's lock is always taken first).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspenroll/records.h"
#include "companion/cspenrollflow/route_authority.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspsupervisor/consent_records.h"

namespace cspenrollflow {

using AttachmentID = std::array<std::uint8_t, 32>;
using BootGenerationBytes = std::array<std::uint8_t, 16>;

// The grant the local user approved, as the Join host hands it over, and the
// prepared local consent: the supervisor's own records. The flow passes the
// request on unchanged, keeps the prepared consent and hands it back
// unchanged to the later steps.
using ConsentRequest = cspsupervisor::ConsentRequest;
using PreparedConsent = cspsupervisor::PreparedConsent;

// The attachment's context as the attachment registry holds it.
struct AttachmentContext {
  BootGenerationBytes BootGeneration{};
};

// Given a context and the prepared route set, registers the primary endpoint
// and returns its waiting observation.
using RegisterPrimaryEndpoint =
    std::function<base::Result<base::Bytes>(const base::Context&, base::ByteView routeSet)>;

struct PreparedEnrollment {
  PreparedConsent Prepared;
  cspenroll::EnrollmentConsent Consent;  // the template completed by the supervisor
};

struct RegistrationAnswer {
  bool Replayed = false;  // the stored response of an identical earlier request
  cspenroll::RegistrationResponse Response;
};

struct CommittedEnrollment {
  base::Bytes Receipt;     // the encoded AuthorizedReceipt
  bool Duplicate = false;  // the stored receipt of a repeated upload
  std::array<std::uint8_t, 32> ReceiptHash{};
};

class CompanionSupervisor {
 public:
  virtual ~CompanionSupervisor() = default;

  // The attachment's context and whether the registry knows it.
  virtual std::pair<AttachmentContext, bool> Attachment(base::ByteView attachmentID) = 0;

  // The supervisor's current boot generation.
  virtual BootGenerationBytes BootGeneration() = 0;

  // Prepares the local consent from `request`, completes the template's
  // ConsentRecordHash and EffectiveGrantDigest (refusing a template that holds
  // other values), persists the pending enrollment (consent record, enrollment
  // state "CONSENT_CONFIRMED_PENDING_ENROLMENT" with the consent, audit entry)
  // and moves the attachment to that state.
  virtual base::Result<PreparedEnrollment> PrepareEnrollment(
      base::ByteView attachmentID, const ConsentRequest& request,
      const cspenroll::EnrollmentConsent& consentTemplate) = 0;

  // As PrepareEnrollment, and before the pending enrollment: has `authority`
  // prepare the route set (written into the consent's RouteSet and
  // RouteSetSHA256), persists it, registers the primary endpoint through
  // `registerEndpoint` within the route set's time-out and persists its waiting
  // observation under WithCurrentRouteSet.
  virtual base::Result<PreparedEnrollment> PrepareEnrollmentWithRouteSet(
      base::WallTime activation, base::WallTime now, CompanionRouteSetAuthority& authority,
      const RegisterPrimaryEndpoint& registerEndpoint, base::ByteView attachmentID,
      const ConsentRequest& request, const cspenroll::EnrollmentConsent& consentTemplate,
      const cspidentity::Binding& agent, const cspidentity::Binding& companion) = 0;

  // Validates the request against the consent; for a first request computes
  // and stores the OPAQUE registration response with the pending enrollment;
  // for a request whose encoding equals the stored one returns the stored
  // response (Replayed); any other request is refused ("registration response
  // retry mismatch").
  virtual base::Result<RegistrationAnswer> PrepareRegistrationResponse(
      base::ByteView serverSetupSecret, base::WallTime at, base::ByteView attachmentID,
      const PreparedConsent& prepared, const cspenroll::EnrollmentConsent& consent,
      const cspenroll::RegistrationRequest& request) = 0;

  // Validates the upload against consent, request and response and every
  // route-set profile, builds and signs the receipt, and commits in one vault
  // transaction the credential head, the registration and binding records, the
  // consent record, the enrollment state "AUTHORIZED_AWAITING_AGENT_ACK" (with
  // an acknowledgement deadline of `at` + 300 s) and the receipt. A repeated
  // identical upload after the commit returns the stored receipt (Duplicate).
  virtual base::Result<CommittedEnrollment> CommitEnrollment(
      base::ByteView companionPrivate, base::WallTime at, base::ByteView attachmentID,
      const PreparedConsent& prepared, const cspenroll::EnrollmentConsent& consent,
      const cspenroll::RegistrationRequest& request,
      const cspenroll::RegistrationResponse& response,
      const cspenroll::RegistrationUpload& upload) = 0;

  // Requires the enrollment to await its acknowledgement with the deadline not
  // passed at `at`, verifies the acknowledgement (cspenroll::VerifyAuthorizedAck
  // against the stored transcript and receipt hashes, keyed with `macKey`) and
  // commits the state "AUTHORIZED_AWAITING_CHANNEL".
  virtual base::Error ConfirmEnrollmentAck(base::ByteView enrollmentID, base::ByteView ack,
                                           base::ByteView attachmentID, base::ByteView macKey,
                                           base::WallTime at) = 0;
};

}  // namespace cspenrollflow
