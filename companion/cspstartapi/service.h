// Service: the authenticated front of the start request broker.
//
// Two kinds of callers use it:
//   - the agent side (RequestStart*, Status, Events, Cancel) names an
//     attachment by its AttachmentHandle; the service resolves the handle to
//     the agent's current authority (Authorizer::Resolve) before it touches the
//     broker, and an agent only ever sees and cancels its own operations;
//   - the local side (PendingLocal, ApproveLocal, ...) is the prompt loop and
//     the phone consent bridge; it names a request by its "op_" reference, and
//     before every step that lets a request proceed the service re-checks
//     (Authorizer::Revalidate) that the requester's grant version and consent
//     record hash are still the ones the request was made under. A changed
//     authority turns a pending request "REJECTED" and an approved one
//     "CANCELLED", both with "AUTHORIZATION_CHANGED".
//
// The service keeps no state and takes no lock: records live in the broker,
// authority facts come from the authorizer, and between a re-check and the
// broker call the authority may change (the next re-check catches it). Any
// thread may call any operation.
//
//   auto svc = cspstartapi::New(broker, &authorizer);
//   auto accepted = (*svc)->RequestStartUntilWithAdmission(handle, key, options, deadline,
//                                                          true, lease, now);
//   for (auto& p : *(*svc)->PendingLocal(now)) { ... (*svc)->ApproveLocal(p.OperationRef, eff,
//   now); }
//
// Errors the service raises itself are upper-case codes (the endpoint passes
// them on as agent error codes); the broker's and ParseOperationRef's pass
// through unchanged.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspidentity/public_id.h"
#include "companion/cspstartrequest/broker.h"
#include "companion/cspstartrequest/persistence.h"
#include "companion/cspstartrequest/records.h"

namespace cspstartapi {

using cspstartrequest::Options;
using cspstartrequest::Record;

// 32 opaque bytes standing for one authenticated attachment of the current
// supervisor boot (made by SupervisorAuthorizer).
using AttachmentHandle = std::array<std::uint8_t, 32>;

inline const base::FixedError ErrDependencies{"authenticated start service dependencies required"};
inline const base::FixedError ErrAttachmentRequired{"AUTHENTICATED_ATTACHMENT_REQUIRED"};
inline const base::FixedError ErrCapabilitiesNotGranted{"REQUESTED_CAPABILITIES_NOT_GRANTED"};
inline const base::FixedError ErrIdempotencyKeyRequired{"IDEMPOTENCY_KEY_REQUIRED"};
inline const base::FixedError ErrDeadlineRejected{"START_REQUEST_DEADLINE_REJECTED"};
inline const base::FixedError ErrPersistenceUnavailable{"START_REQUEST_PERSISTENCE_UNAVAILABLE"};
inline const base::FixedError ErrRequestRejected{"START_REQUEST_REJECTED"};
inline const base::FixedError ErrRequestUnavailable{"START_REQUEST_UNAVAILABLE"};
inline const base::FixedError ErrNotApproved{"START_REQUEST_NOT_APPROVED"};
inline const base::FixedError ErrAuthorizationChanged{"AUTHORIZATION_CHANGED"};
inline const base::FixedError ErrPromptTimeRequired{"LOCAL_PROMPT_TIME_REQUIRED"};
inline const base::FixedError ErrPromptRecordRejected{"LOCAL_PROMPT_RECORD_REJECTED"};
inline const base::FixedError ErrOperationIdentity{"start operation identity rejected"};
// Context validity failures; never shown (callers map them).
inline const base::FixedError ErrContextRejected{"authenticated attachment context rejected"};
inline const base::FixedError ErrContextCapabilities{
    "authenticated attachment capabilities rejected"};

inline constexpr std::string_view kCodeAuthorizationChanged = "AUTHORIZATION_CHANGED";
// Longest life of an authority context and of a request.
inline constexpr std::chrono::milliseconds kAuthorityWindow{300000};

// The authority of one authenticated attachment at one moment.
struct AuthContext {
  std::array<std::uint8_t, 32> AttachmentID{};
  cspidentity::PublicID PublicID;
  std::string DisplayName;
  std::array<std::uint8_t, 32> Fingerprint{};
  std::string Profile;
  std::uint64_t GrantVersion = 0;
  std::array<std::uint8_t, 32> ConsentRecordHash{};
  std::vector<std::string> AllowedCapabilities;  // ascending, no repeats
  base::WallTime ExpiresAt;
};

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // The context of the attachment `handle` is bound to.
  virtual base::Result<AuthContext> Resolve(const AttachmentHandle& handle, base::WallTime now) = 0;
  // The attachment's current context while it is connected and still holds
  // exactly this grant version and consent record hash.
  virtual base::Result<AuthContext> Revalidate(
      const std::array<std::uint8_t, 32>& attachment, std::uint64_t grantVersion,
      const std::array<std::uint8_t, 32>& consentRecordHash, base::WallTime now) = 0;
};

// The answer to a start request.
struct Accepted {
  std::string OperationRef;  // "op_..."
  cspstartrequest::State State;
  bool Duplicate = false;
  Record Current;
};

struct AcceptedWithAdmission {
  cspstartapi::Accepted Accepted;
  // True when the broker took over the admission lease.
  bool AdmissionKept = false;
};

// One pending request as shown to the person deciding.
struct LocalPrompt {
  std::string OperationRef;   // "op_..."
  std::string AgentPublicID;  // display form "123 456 789"
  std::string AgentDisplayName;
  std::string Fingerprint;  // base32, upper case, unpadded (52 characters)
  std::string Profile;
  Options Requested;  // canonical (capabilities sorted)
  std::uint64_t GrantVersion = 0;
  base::WallTime ExpiresAt;

  friend bool operator==(const LocalPrompt&, const LocalPrompt&) = default;
};

class Service {
 public:
  // ---- Agent side (the current time last) --------------------------------------------

  // No deadline, no admission.
  base::Result<Accepted> RequestStart(const AttachmentHandle& handle,
                                      const cspstartrequest::IdempotencyKey& key,
                                      const Options& requested, base::WallTime now);
  base::Result<Accepted> RequestStartUntil(const AttachmentHandle& handle,
                                           const cspstartrequest::IdempotencyKey& key,
                                           const Options& requested, base::WallTime deadline,
                                           bool deadlineGiven, base::WallTime now);
  // `lease` may be null. Errors: ErrAttachmentRequired; ErrCapabilitiesNotGranted;
  // ErrIdempotencyKeyRequired; ErrDeadlineRejected; ErrPersistenceUnavailable;
  // ErrRequestRejected; ErrOperationIdentity; the broker's, unchanged.
  base::Result<AcceptedWithAdmission> RequestStartUntilWithAdmission(
      const AttachmentHandle& handle, const cspstartrequest::IdempotencyKey& key,
      const Options& requested, base::WallTime deadline, bool deadlineGiven,
      cspstartrequest::AdmissionLease lease, base::WallTime now);

  // The caller's own operation only. Errors: ErrAttachmentRequired (checked
  // first); ParseOperationRef's; the broker's.
  base::Result<Record> Status(const AttachmentHandle& handle, std::string_view operationRef,
                              base::WallTime now);
  base::Result<std::vector<cspstartrequest::Event>> Events(const AttachmentHandle& handle,
                                                           std::string_view operationRef,
                                                           std::uint64_t after, base::WallTime now);
  // An operation that can no longer be cancelled answers its current record.
  base::Result<Record> Cancel(const AttachmentHandle& handle, std::string_view operationRef,
                              base::WallTime now);

  // ---- Local side --------------------------------------------------------------------

  // Expires overdue requests, rejects those whose authority changed and
  // returns the others. Errors: ErrPromptTimeRequired; Expire's;
  // ErrPromptRecordRejected; ErrOperationIdentity; a rejection's.
  base::Result<std::vector<LocalPrompt>> PendingLocal(base::WallTime now);
  // Errors: ErrRequestUnavailable; ErrAuthorizationChanged (the request is
  // then "REJECTED"); Approve's.
  base::Result<Record> ApproveLocal(std::string_view operationRef, const Options& effective,
                                    base::WallTime now);
  base::Result<Record> DenyLocal(std::string_view operationRef, std::string_view code,
                                 base::WallTime now);
  // Errors: ErrNotApproved; ErrAuthorizationChanged (the request is then
  // "CANCELLED"); MarkStarting's.
  base::Result<Record> MarkStartingLocal(std::string_view operationRef, base::WallTime now);
  base::Result<Record> MarkConnectedLocal(std::string_view operationRef, base::WallTime now);
  base::Result<Record> FailLocal(std::string_view operationRef, std::string_view code,
                                 base::WallTime now);
  base::Result<Record> OutcomeUnknownLocal(std::string_view operationRef, std::string_view code,
                                           base::WallTime now);
  base::Result<Record> CancelLocal(std::string_view operationRef, std::string_view code,
                                   base::WallTime now);

 private:
  friend base::Result<std::unique_ptr<Service>> New(cspstartrequest::Broker* broker,
                                                    Authorizer* authorizer);
  Service(cspstartrequest::Broker& broker, Authorizer* authorizer)
      : broker_(broker), authorizer_(authorizer) {}

  base::Result<AuthContext> resolve(const AttachmentHandle& handle, base::WallTime now);
  // The requester's current context, or nothing when the authority changed.
  std::optional<AuthContext> recheck(const Record& r, base::WallTime now);

  cspstartrequest::Broker& broker_;
  Authorizer* authorizer_;
};

// The service over `broker` (borrowed) with `authorizer` (borrowed).
// ErrDependencies without a broker.
base::Result<std::unique_ptr<Service>> New(cspstartrequest::Broker* broker, Authorizer* authorizer);

// ---- Helpers shared with the tests ---------------------------------------------------

// Valid per the service's rules at `now`: ErrContextRejected, ErrContextCapabilities.
base::Error validateContext(const AuthContext& c, base::WallTime now);
// Both lists ascending and every requested entry allowed; empty `requested` is false.
bool capabilitySubset(const std::vector<std::string>& requested,
                      const std::vector<std::string>& allowed);
// The earlier of two times; a zero `b` is ignored.
base::WallTime minimumTime(base::WallTime a, base::WallTime b);

}  // namespace cspstartapi
