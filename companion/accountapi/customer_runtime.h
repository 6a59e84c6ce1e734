// Customer runtime sessions: the account service reserves a remote session
// for a controller on a target companion and then leases it. This is the
// account client's side of that service:
//
//   - the source: the account facts that bind such a session (principal,
//     context, assignment, registry scope), taken from a registry assignment;
//   - admission: "reserve" and "commit", posted with the account's tokens and
//     a DPoP proof while the assignment's selection stays current;
//   - maintenance: "renew" and "release", posted without any authorisation
//     through a plain transport;
//   - the reply bodies and the status words of the runtime endpoints, which
//     the installation transport shares.
//
//   auto source = CustomerRuntimeSourceAt(assignment, client->TimeForAccountChecks());
//   auto reserved = PostCustomerRuntimeAdmission(client, ctx, assignment, "reserve", id, body);
//   auto t = CustomerRuntimeMaintenanceTransport(client);
//   auto renewed = t->Post(ctx, "renew", otherID, renewBody);
//   if (auto* s = base::As<RuntimeStatusError>(renewed.error())) ... s->Status, s->Code ...
//
// Operation identifiers are canonical lower-case UUID text (36 characters,
// version and variant not checked); a reply must repeat the request's.
//
// Nothing here keeps mutable state: the transport is a value, several calls
// may run at once, each with its own 30-second limit and buffers, and every
// copy of a request or response body is zeroed before a call returns. No
// lock is held while on the network; the selection, token and assignment
// checks take the client's locks inside the operations they call.
//
// Every type prints a fixed text ending in "[redacted]".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/accountapi/native_request.h"
#include "companion/accountapi/registry_assignment.h"
#include "companion/accountsignin/account_clock.h"
#include "companion/accountsignin/client.h"

namespace accountapi {

inline constexpr std::string_view kRuntimeRenewPath = "/api/native/v1/runtime/renew";
inline constexpr std::string_view kRuntimeReleasePath = "/api/native/v1/runtime/release";
// Request and reply bodies of the runtime endpoints: 1 to this many bytes.
inline constexpr std::size_t kMaxRuntimeBody = 16384;
inline constexpr std::size_t kMaxRuntimeToken = 4096;
inline constexpr std::uint64_t kMaxRuntimeCounter = 9223372036854775807ULL;
// The latest occupancy end whose milliseconds still fit a signed 64-bit count.
inline constexpr std::uint64_t kMaxOccupiedUntilS = 9223372036854775ULL;

// The account facts that bind a customer runtime session.
class CustomerRuntimeSource {
 public:
  CustomerRuntimeSource() = default;

  std::pair<std::string, std::string> Principal() const { return {issuer_, subject_}; }
  std::pair<std::string, std::string> Context() const { return {kind_, contextID_}; }
  std::pair<std::string, std::array<std::uint8_t, 32>> Assignment() const {
    return {assignmentID_, assignmentSHA256_};
  }
  std::array<std::uint8_t, 32> RegistryScope() const { return registryScope_; }

  std::string String() const { return "native customer runtime source [redacted]"; }

 private:
  friend base::Result<CustomerRuntimeSource> CustomerRuntimeSourceAt(const RegistryAssignment&,
                                                                     base::WallTime);
  std::string issuer_;
  std::string subject_;
  std::string kind_;
  std::string contextID_;
  std::string assignmentID_;
  std::array<std::uint8_t, 32> assignmentSHA256_{};
  std::array<std::uint8_t, 32> registryScope_{};
};
void PrintTo(const CustomerRuntimeSource&, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const CustomerRuntimeSource&);

// The source of `assignment` at `now`. ErrContextChanged when the assignment
// is missing or does not serve a new connection at `now` (whatever its
// error); ErrAuthenticationRejected when its registry bootstrap defines no
// customer runtime scope.
base::Result<CustomerRuntimeSource> CustomerRuntimeSourceAt(const RegistryAssignment& assignment,
                                                            base::WallTime now);

// What a "release" answered.
struct CustomerRuntimeRelease {
  std::string LeaseID;
  std::uint64_t Generation = 0;
  std::uint64_t Sequence = 0;
  std::string State;  // "released", "draining" or "expired"
  std::uint64_t OccupiedUntilS = 0;
};
void PrintTo(const CustomerRuntimeRelease&, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const CustomerRuntimeRelease&);

// A checked 200 reply of a runtime operation.
struct CustomerRuntimeReply {
  std::uint64_t Version = 0;
  std::string OperationID;
  std::string Reservation;                          // "reserve"
  std::string Lease;                                // "commit", "renew"
  std::shared_ptr<CustomerRuntimeRelease> Release;  // "release"
};
void PrintTo(const CustomerRuntimeReply&, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const CustomerRuntimeReply&);

// The service refused with a status word listed for the status. Find it with
// base::As<RuntimeStatusError>.
class RuntimeStatusError : public base::ErrorDetail {
 public:
  RuntimeStatusError(int status, std::string code) : Status(status), Code(std::move(code)) {}
  std::string Message() const override { return "Telvora customer runtime request rejected"; }
  static base::Error Make(int status, std::string code);

  int Status = 0;
  std::string Code;
};
void PrintTo(const RuntimeStatusError&, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const RuntimeStatusError&);

// Whether `text` is an operation identifier: canonical lower-case UUID text.
bool runtimeOperationID(std::string_view text);
// Whether `text` is 1 to 4096 characters of "!" to "~".
bool runtimeToken(std::string_view text);

// A RuntimeStatusError when `body` is exactly {"error": word} (strict, at most
// 4096 bytes) and the word is listed for exactly `status`:
//   400 invalid_request
//   401 invalid_token invalid_dpop_proof use_dpop_nonce reauthentication_required instance_revoked
//   403 access_denied blocked session_epoch_revoked session_binding_conflict lease_fence_conflict
//   404 not_found session_not_found
//   409 request_conflict operation_conflict sequence_conflict
//       policy_changed_retry_new_operation assignment_changed assignment_unavailable
//       revocation_pending
//   410 request_expired reservation_no_longer_live lease_no_longer_live
//       session_binding_already_used session_no_longer_live rights_cutoff_reached
//   503 temporarily_unavailable clock_unavailable clock_rollback
// otherwise ErrAuthenticationRejected (also for a word listed under another
// status).
base::Error customerRuntimeStatus(int status, base::ByteView body);

// The reply of `operation` to the request `operationID`: for 200 the body of
// the operation (exact members, none null, "version" 1, "operation_id" the
// request's; "reserve": "reservation", "commit"/"renew": "lease", both token
// text; "release": "lease_id", "generation", "sequence", "state",
// "occupied_until_s" within their ranges); for any other status
// customerRuntimeStatus. ErrAuthenticationRejected for a body that is empty or
// over 16384 bytes, a malformed identifier, another operation and any failed
// check.
base::Result<CustomerRuntimeReply> decodeCustomerRuntimeReply(std::string_view operation,
                                                              std::string_view operationID,
                                                              int status, base::ByteView body);

// The client's authenticated account time: a successful sample of its clock
// after 1970-01-01T00:00:01 UTC; else ErrTimeUnavailable.
base::Result<base::WallTime> customerRuntimeNow(accountsignin::Client& client);

// Posts `body` (1 to 16384 bytes, copied) of "reserve" or "commit" to
// "/api/native/v1/runtime/<operation>" with the account's tokens and a DPoP
// proof, and decodes the reply. The assignment must belong to `client`.
// Errors: ErrAuthenticationRejected (bad arguments; nothing sent);
// ErrContextChanged (the assignment's selection not current, before the
// send, after the tokens or after the answer, even a 200); the time, token,
// assignment and POST errors unchanged; decodeCustomerRuntimeReply's.
base::Result<CustomerRuntimeReply> PostCustomerRuntimeAdmission(
    const std::shared_ptr<accountsignin::Client>& client, const base::Context& ctx,
    const RegistryAssignment& assignment, std::string_view operation, std::string_view operationID,
    base::ByteView body);

// Where an unauthorised request of the native account API goes: the API
// origin, the HTTP client and the account clock sampled around it.
struct anonymousEndpoint {
  std::string origin;
  std::shared_ptr<accountsignin::HTTPTransport> http;
  std::shared_ptr<accountsignin::accountClock> clock;
  base::ContinuousClock* timer = &base::SystemContinuousClock();  // the 30-second limit
};

// One POST of `body` to origin + `path` with "Content-Type" and "Accept"
// "application/json" and no authorisation, under a 30-second limit derived
// from `ctx`. The clock is prepared and must give a sample after the epoch's
// first second before the send and again after the answer.
// Errors: ErrTimeUnavailable (no clock, no sample before or after, or the
// send failed for want of time); the clock preparation's; ErrAuthenticationRejected
// (a request that cannot be built); ErrServiceUnavailable (transport
// failure, an answer over 16384 bytes, the limit or `ctx` ended). The answer,
// whatever its status, belongs to the caller.
base::Result<nativeAccountResponse> postWithoutAuthorisation(const base::Context& ctx,
                                                             const anonymousEndpoint& endpoint,
                                                             std::string_view path,
                                                             base::ByteView body);

// The maintenance transport: "renew" and "release" without authorisation.
class CustomerRuntimeTransport {
 public:
  CustomerRuntimeTransport() = default;
  explicit CustomerRuntimeTransport(anonymousEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  // Posts `body` (1 to 16384 bytes) of "renew" or "release" to
  // "/api/native/v1/runtime/<operation>" and decodes the reply.
  // ErrAuthenticationRejected (bad arguments or no transport; nothing sent);
  // postWithoutAuthorisation's and decodeCustomerRuntimeReply's errors.
  base::Result<CustomerRuntimeReply> Post(const base::Context& ctx, std::string_view operation,
                                          std::string_view operationID, base::ByteView body) const;

  std::string String() const { return "Telvora customer runtime transport [redacted]"; }

 private:
  anonymousEndpoint endpoint_;
};
void PrintTo(const CustomerRuntimeTransport&, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const CustomerRuntimeTransport&);

// The HTTP settings a transport of `client` copies: its HTTP client (which
// follows no redirect and keeps no cookie; the transport's calls carry their
// own 30-second limit), API origin and account clock. Nullopt without a
// client, HTTP client or clock, or when the origin is not scheme and host
// only.
std::optional<anonymousEndpoint> anonymousEndpointOf(
    const std::shared_ptr<accountsignin::Client>& client);

// The maintenance transport of `client`. ErrAuthenticationRejected when
// anonymousEndpointOf finds none.
base::Result<CustomerRuntimeTransport> CustomerRuntimeMaintenanceTransport(
    const std::shared_ptr<accountsignin::Client>& client);

}  // namespace accountapi
