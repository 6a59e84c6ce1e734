// In-memory stand-ins for the attachment supervisor and the post-join route
// authority, for tests of the enrollment flow.
//
// FakeSupervisor does what the supervisor's enrollment steps do, minus the
// vault: it validates each message with the enrollment records' own checks,
// computes the OPAQUE registration response, builds, signs and keeps the
// receipt and the credential head, replays stored answers for identical
// repeats, and enforces the 300 s acknowledgement deadline. Every commit and
// replay is appended to a log that the test's runtime also writes its sends
// into, so a test can show each commit precedes the answer that depends on it.
// Any step can be made to fail.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspenroll/cspenroll.h"
#include "companion/cspenrollflow/route_authority.h"
#include "companion/cspenrollflow/supervisor.h"
#include "companion/cspidentity/binding.h"

namespace testkit {

// The steps a test can make fail.
enum class EnrollStep {
  kPrepareEnrollment,
  kPrepareEnrollmentWithRouteSet,
  kPrepareRegistrationResponse,
  kCommitEnrollment,
  kConfirmEnrollmentAck,
  kWithCurrentRouteSet,
};

// A shared, ordered log of commits, replays and sends.
class EnrollLog {
 public:
  void Add(std::string entry);
  std::vector<std::string> Entries();
  // Index of the first entry equal to `entry`, or -1.
  int IndexOf(const std::string& entry);

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

class FakeSupervisor : public cspenrollflow::CompanionSupervisor {
 public:
  // The attachment `attachmentID` of the current boot, between `agent` and
  // `companion`; `effectiveGrantHash` is what the local consent grants;
  // `consentAt` is the time the consent decision is recorded with.
  FakeSupervisor(EnrollLog& log, cspenrollflow::AttachmentID attachmentID,
                 cspenrollflow::BootGenerationBytes boot, cspidentity::Binding agent,
                 cspidentity::Binding companion, std::array<std::uint8_t, 32> effectiveGrantHash,
                 base::WallTime consentAt);

  // Makes `step` fail with `err` from now on (no error: succeed again).
  void SetFailure(EnrollStep step, base::Error err);
  // The route set PrepareEnrollmentWithRouteSet has the authority prepare.
  void SetRouteSet(base::Bytes routeSet);
  // Has `preparer` make that route set instead, from the consent as it will be
  // committed, as the supervisor asks the real route authority; it runs
  // without this fake's lock.
  using RouteSetPreparer = std::function<base::Result<base::Bytes>(
      base::WallTime activation, base::WallTime now, const cspenroll::EnrollmentConsent& consent,
      const cspidentity::Binding& agent, const cspidentity::Binding& companion)>;
  void SetRouteSetPreparer(RouteSetPreparer preparer);
  // Moves the attachment to another boot generation.
  void SetAttachmentBoot(cspenrollflow::BootGenerationBytes boot);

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

  // What has been committed.
  std::string EnrollmentState();
  base::Bytes CredentialHead();  // the encoded head of the committed enrollment
  base::Bytes Receipt();
  base::WallTime AckDeadline();
  base::WallTime LastCommitTime();  // the time the last commit step was given

 private:
  base::Error Failure(EnrollStep step);
  base::Error CheckAttachment(base::ByteView attachmentID);
  base::Result<cspenrollflow::PreparedEnrollment> PrepareLocked(
      const cspenrollflow::ConsentRequest& request, const cspenroll::EnrollmentConsent& tmpl,
      base::ByteView routeSet, const base::Error& substitution);

  std::mutex mu_;
  EnrollLog& log_;
  cspenrollflow::AttachmentID attachmentID_;
  cspenrollflow::BootGenerationBytes boot_, attachmentBoot_;
  cspidentity::Binding agent_, companion_;
  std::array<std::uint8_t, 32> effectiveGrantHash_;
  base::WallTime consentAt_;
  base::Bytes routeSet_;
  RouteSetPreparer routeSetPreparer_;
  std::map<EnrollStep, base::Error> failures_;

  // The "vault".
  std::string state_;
  base::Bytes consent_;
  base::Bytes request_;
  std::optional<cspenroll::RegistrationResponse> response_;
  base::Bytes upload_;
  base::Bytes receipt_;
  std::array<std::uint8_t, 32> receiptHash_{};
  base::Bytes transcriptHash_;
  base::Bytes enrollmentID_;
  base::Bytes head_;
  base::WallTime ackDeadline_;
  base::WallTime lastCommitTime_;
};

// A route authority whose trust store time is `trustTime`; the authority time
// is the later of that and the caller's time. Logs "authority:enter" and
// "authority:exit" around each step.
class FakeRouteAuthority : public cspenrollflow::CompanionRouteSetAuthority {
 public:
  FakeRouteAuthority(EnrollLog& log, base::WallTime trustTime);
  void SetFailure(base::Error err);
  base::Error WithCurrentRouteSet(base::WallTime now, const Step& step,
                                  const cspenroll::EnrollmentConsent& consent,
                                  const cspidentity::Binding& agent,
                                  const cspidentity::Binding& companion) override;
  int Calls();

 private:
  std::mutex mu_;
  EnrollLog& log_;
  base::WallTime trustTime_;
  base::Error failure_;
  int calls_ = 0;
};

inline const base::FixedError ErrFakeAuthority{"post-Join Companion commit authority rejected"};

}  // namespace testkit
