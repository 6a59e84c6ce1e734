// Requests of the native account API: the one way the signed-in account writes
// to (and reads from) the account service.
//
// Every request is authorised with the account's access token and a DPoP
// proof bound to that token, to the exact URL and, for a POST, to the exact
// body. It is sent at most twice: the first send carries no DPoP nonce; a 401
// {"error":"use_dpop_nonce"} with exactly one valid resource nonce (43
// characters of strict base64url, 32 bytes) is sent once more with it. Any
// other answer is the last one. Redirects are never followed; a redirect is
// an answer like any other status.
//
//   auto id = newAccountRequestID();                 // into the JSON body
//   auto lent = client->validatedAccountTokens(ctx);
//   auto r = postNativeAccountResponse(*client, ctx, kRevokePath, body,
//                                      &lent->tokens, &lent->key, lent->snapshot);
//   ... examine r->status and r->body, then r->body.Clear() ...
//
// Two layers:
//   - exchangeNativeAccount: one request (POST or GET) with the currency
//     tests, the account time, the proof, the nonce retry and the response
//     bound; it hands back the last answer whatever its status. Requests with
//     their own status rules (the context list) build on it.
//   - postNativeAccountResponse / postNativeAccount: the POST paths of the
//     endpoint table with their body bounds and the status table below.
//
// Currency: the snapshot the tokens were lent under is tested (under the
// account lock, for the test alone) before each send and after each answer.
// An answer that arrives for an account that is no longer the signed-in one
// is zeroed and refused with ErrContextChanged, even a success.
//
// Ownership: a returned body belongs to the caller, who zeroes it once
// examined; every body not handed back is zeroed here.
//
// Nothing here keeps state or starts a task; a call runs on its caller's
// task, holds no lock while on the network, and several may run at once.
// Cancelling the caller's context ends it with ErrServiceUnavailable.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/wall_time.h"
#include "companion/accountsignin/client.h"
#include "companion/accountsignin/credentials.h"
#include "companion/accountsignin/errors.h"

namespace accountapi {

using accountsignin::accountSnapshot;
using accountsignin::Client;
using accountsignin::DPoPKey;
using accountsignin::nativeTokens;

// The account errors: fixed values, compared by identity, returned bare.
using accountsignin::ErrAuthenticationRejected;
using accountsignin::ErrContextChanged;
using accountsignin::ErrRenewalUncertain;
using accountsignin::ErrServiceUnavailable;
using accountsignin::ErrTimeUnavailable;
inline const base::FixedError ErrAssignmentChanged{
    "Telvora Registry assignment changed; reload contexts"};
inline const base::FixedError ErrRevocationPending{"Telvora account revocation is being completed"};
inline const base::FixedError ErrRequestExpired{
    "Telvora account request expired; request a fresh assignment"};

// The paths of the native account API.
inline constexpr std::string_view kAssignmentPath = "/api/native/v1/assignment";
inline constexpr std::string_view kServiceGrantPath = "/api/native/v1/service-grant";
inline constexpr std::string_view kRevokePath = "/api/native/v1/revoke";
inline constexpr std::string_view kPresentationPath = "/api/native/v1/presentation";
inline constexpr std::string_view kDisplayProfilePath = "/api/native/v2/display-profile";
inline constexpr std::string_view kRuntimeReservePath = "/api/native/v1/runtime/reserve";
inline constexpr std::string_view kRuntimeCommitPath = "/api/native/v1/runtime/commit";
inline constexpr std::string_view kContextsPath = "/api/native/v1/contexts";

// Error bodies are read only for their "error" member, within this bound.
inline constexpr std::size_t kMaxErrorBody = 4096;
// The time limit of each send (the transport's own may be shorter).
inline constexpr auto kNativeRequestTimeLimit = std::chrono::seconds(30);

// One POST path with its inclusive bounds.
struct nativeEndpoint {
  std::string_view path;
  std::size_t requestLimit;   // bodies of 1 to this many bytes
  std::size_t responseLimit;  // answers of at most this many bytes
  bool everyStatus;           // a runtime path: every status is an answer
};
// The endpoint of `path`, or null for any path outside the table.
const nativeEndpoint* findNativeEndpoint(std::string_view path);

// What the account service answered. Prints without the body.
struct nativeAccountResponse {
  base::SecretBytes body;  // exactly as received
  unsigned status = 0;
};
void PrintTo(const nativeAccountResponse&, std::ostream* os);

// A random version-4 UUID in canonical lower-case form (36 characters), new
// for each request and echoed by the service in "request_id".
// Errors: ErrServiceUnavailable when the random source fails.
base::Result<std::string> newAccountRequestID(base::Random& random = base::SystemRandom());
// Whether `text` has the form newAccountRequestID makes (version and variant
// included).
bool isAccountRequestID(std::string_view text);

// A valid resource nonce: exactly 43 characters of strict unpadded base64url
// that decode to 32 bytes.
bool resourceNonce(std::string_view text);

// Whether `origin` is an API origin: an exact HTTPS URL with no "/" after
// "https://" (so no path and no trailing "/").
bool apiOriginValid(std::string_view origin);

// The "error" member of an error body that is exactly {"error": text} (strict
// reader, at most kMaxErrorBody bytes); empty for any other body.
std::string nativeErrorCode(base::ByteView body);

// What one request needs of the account client: its HTTP client (the account
// time transport), API origin, account time and currency test.
struct nativeRequester {
  std::shared_ptr<accountsignin::HTTPTransport> http;
  std::string apiOrigin;
  std::function<base::WallTime()> now;                            // the zero time: none
  std::function<bool(const accountSnapshot&)> current;            // takes the account lock
  base::ContinuousClock* clock = &base::SystemContinuousClock();  // for the time limit
};
// The requester of `client` (its settings' origin, transport, clock, owner);
// it refers to the client, which must outlive it.
nativeRequester requesterOf(Client& client);

// One request of the native account API.
struct nativeRequest {
  std::string_view method;    // "POST" (with a body) or "GET" (none)
  std::string_view path;      // appended to the API origin
  base::ByteView body;        // POST only
  std::size_t responseLimit;  // longer answers: ErrServiceUnavailable
};

// Sends `request` at most twice (the nonce retry) and returns the last answer
// whatever its status, headers dropped.
// Preconditions, else ErrAuthenticationRejected with nothing sent: tokens,
// key, transport, clock functions present; the origin valid; the snapshot
// current; the key's thumbprint that of the snapshot.
// Errors: ErrContextChanged (the account moved on, before a send or after an
// answer); ErrTimeUnavailable (the account time is zero, or the send failed
// for want of it); ErrServiceUnavailable (transport failure, time limit,
// cancelled context, an unreadable or over-long body); APIProof's errors.
base::Result<nativeAccountResponse> exchangeNativeAccount(
    const base::Context& ctx, const nativeRequester& requester, const nativeRequest& request,
    const nativeTokens* tokens, const DPoPKey* key, const accountSnapshot& snapshot);

// The POST of a path of the endpoint table. Without an error the answer has
// status 200, or 202 for kRevokePath, or any status for a runtime path.
// Also ErrAuthenticationRejected (nothing sent) for a path outside the table
// or a body that is empty or over the path's bound. Every other last answer
// maps, first row that matches, to:
//   401 "reauthentication_required" | "instance_revoked"  ErrRenewalUncertain
//   503 (any body)                                       ErrServiceUnavailable
//   409 "request_conflict"                               ErrContextChanged
//   409 "assignment_changed"                             ErrAssignmentChanged
//   409 "revocation_pending"                             ErrRevocationPending
//   409 "assignment_unavailable"                         ErrServiceUnavailable
//   410 "request_expired"                                ErrRequestExpired
//   anything else (a second 401, a redirect, 4xx, 5xx)   ErrAuthenticationRejected
base::Result<nativeAccountResponse> postNativeAccountResponse(
    Client& client, const base::Context& ctx, std::string_view path, base::ByteView body,
    const nativeTokens* tokens, const DPoPKey* key, const accountSnapshot& snapshot);
// The same with an explicit requester (tests, benchmarks, other clients).
base::Result<nativeAccountResponse> postNativeAccountResponse(
    const nativeRequester& requester, const base::Context& ctx, std::string_view path,
    base::ByteView body, const nativeTokens* tokens, const DPoPKey* key,
    const accountSnapshot& snapshot);

// postNativeAccountResponse for kAssignmentPath and kServiceGrantPath only
// (any other path: ErrAuthenticationRejected, nothing sent); the body of the
// 200 answer, which the caller zeroes.
base::Result<base::SecretBytes> postNativeAccount(Client& client, const base::Context& ctx,
                                                  std::string_view path, base::ByteView body,
                                                  const nativeTokens* tokens, const DPoPKey* key,
                                                  const accountSnapshot& snapshot);

// The error of the status table for a last answer that is not handed back.
base::Error nativeStatusError(unsigned status, std::string_view errorCode);

}  // namespace accountapi
