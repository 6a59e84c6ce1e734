// Relay registration tickets ("rendezvous_ticket"): the registry client's
// side of asking for a ticket with a signed relay registration proof, turning
// the registry's answer into a single-use RelayAuthorization, and spending
// that authorization in exactly one relay registration attempt.
//
//   auto challenge = ExecuteChallenge(*client, ctx, *PrepareOwnedChallenge(...));
//   auto proof = SignRendezvousProof(key, body);                   // rendezvous.h
//   auto prepared = PrepareRendezvousTicket(*client, *proof);
//   auto authorization = ExecuteRendezvousTicket(*client, ctx, *prepared);
//   auto stream = RunCurrentRelayAuthorizationAttempt(*client, attemptCtx,
//                                                     *authorization, dialRelay);
//
// Preparing (four variants: plain, with a local owner gate, under an account
// grant, under an installation grant) loads the current bundle, verifies the
// proof for its audience and prepares the request; the client's authority must
// accept the proof (client_authority_record.h). Executing sends the request,
// verifies the ticket with the bundle's preferred key only, binds it to the
// proof and to the prepared request, and records the request's windows. A
// prepared ticket may be executed again after a failure; all authorizations
// from one prepared ticket share one use marker, so together they allow at
// most one attempt.
//
// Fresh and current. An authorization is fresh while the local clocks say so
// (the prepared request's continuous deadline, its ExpiresAtMS, the ticket's
// window, the wall clock at most 120 s behind the receipt mark, the prepared
// request unchanged); current when it is fresh and the registry bundle and its
// preferred key still verify proof and ticket.
//
// The attempt. RunCurrentRelayAuthorizationAttempt takes the use marker's
// lock for the whole attempt, refuses a claimed marker, runs the current
// check, then hands a step to the client authority's relay attempt runner:
// the registry trust store's bounded attempt, which needs a context with a
// deadline at most 10 s ahead and runs the step WHILE HOLDING THE STORE'S
// AUTHORITY LOCK. The step runs the fresh check, claims the marker and calls
// the attempt function once with
//   ctx, a private copy of the proof, a private copy of the ticket,
//   recheck (the fresh check again; no arguments), a deep copy of the body.
// Rule for attempt functions: anything called from inside the attempt must
// not take the store's authority lock again. The store's TimeNow and
// RequestTime, the client's wallNow and continuous clock and recheck are
// fine; loading bundles, the current check, any registry operation of the
// client or any other call into the same store is refused at once (so it
// fails instead of deadlocking) and makes the attempt fail. The proof and
// ticket copies and the body are wiped as soon as the function returns, so it
// copies what it keeps. `recheck` may be kept and called from any task: it
// holds its own share of the attempt's working copy, which is wiped when the
// attempt ends, and from then on it fails.
//
// If the runner refuses (no or too long a deadline, an ended context, the
// authority not current) or the fresh check fails inside it, the marker stays
// unclaimed and the authorization may be tried again. Once claimed, every
// later attempt with any authorization of the same prepared ticket is refused
// without calling the attempt function.
//
// Failures: each operation reports one fixed text (below), never a cause;
// failing operations return no value. Lock order: the use marker's lock,
// then the store's authority lock (inside the runner), then the prepared
// request's stateMu (taken briefly, never across the attempt function).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspregistryv2/client.h"
#include "companion/cspregistryv2/rendezvous.h"

namespace cspregistryv2 {

inline const base::FixedError ErrRelayAuthorizationUnavailable{
    "Relay registration authorization unavailable"};
inline const base::FixedError ErrAccountRelayAuthorizationUnavailable{
    "Account Relay authorization unavailable"};
inline const base::FixedError ErrInstallationRelayAuthorizationUnavailable{
    "Installation Relay authorization unavailable"};
// The step's own failure inside the runner; never reaches the caller.
inline const base::FixedError ErrRelayAttemptFailed{"Relay registration attempt failed"};

inline constexpr std::size_t kMaxInstallationGrant = 8192;
inline constexpr std::size_t kMaxEndpointRelease = 8192;

// The single-use marker shared by every authorization of one prepared ticket.
// `claimed` is set once and never cleared; `mu` is held across an attempt.
struct relayAuthorizationUse {
  std::mutex mu;
  bool claimed = false;  // guarded by mu
};

// A prepared "rendezvous_ticket" request. Opaque to callers; prints redacted.
struct PreparedRendezvousTicket {
  std::shared_ptr<preparedRequest> request;
  base::Bytes proof;                // private copy of the payload
  RendezvousRegistrationBody body;  // the verified proof body, deep copy
  std::shared_ptr<relayAuthorizationUse> use;
};
void PrintTo(const PreparedRendezvousTicket&, std::ostream* os);

// The result of ExecuteRendezvousTicket: a plain value; copies share the use
// marker and the prepared request. Prints redacted.
struct RelayAuthorization {
  base::Bytes relayProof;
  base::Bytes relayTicket;
  RelayRegistrationTicketBody relayBody;
  const Client* relayVerifiedClient = nullptr;  // identity only
  std::shared_ptr<relayAuthorizationUse> relayVerifiedUse;
  std::shared_ptr<preparedRequest> relayVerifiedPrepared;
  base::Bytes relayVerifiedRequestSHA256;
  base::Bytes relayVerifiedProofSHA256;
  base::Bytes relayVerifiedRequestID;
  std::uint64_t relayVerifiedRequestExpiresAtMS = 0;
  std::int64_t relayVerifiedContinuousDeadline = 0;
  base::WallTime relayVerifiedReceiptWallHighWater;
  std::int64_t relayVerifiedReceiptContinuousHighWater = 0;
};
void PrintTo(const RelayAuthorization&, std::ostream* os);

// The caller's relay registration: dial the relay, present proof and ticket,
// return the connected stream. `recheck` runs the fresh check again.
using RelayRecheck = std::function<base::Error()>;
using RelayAttemptFunc = std::function<base::Result<std::unique_ptr<cspcarrier::Conn>>(
    const base::Context& ctx, base::ByteView proof, base::ByteView ticket, RelayRecheck recheck,
    const RelayRegistrationTicketBody& body)>;

// ---- Preparing -------------------------------------------------------------------------
// ErrRelayAuthorizationUnavailable when the bundle, the proof or the request
// preparation fails (the client's authority refusing the proof included).
base::Result<PreparedRendezvousTicket> PrepareRendezvousTicket(const Client& client,
                                                               base::ByteView proof);
// The same with `gate` consulted when the request is written. Without a gate:
// ErrAccountAdmissionChanged (client_exchange.h) at once.
base::Result<PreparedRendezvousTicket> PrepareRendezvousTicketWithLocalOwner(
    const Client& client, base::ByteView proof, std::shared_ptr<AccountAdmissionWriteGate> gate);
// Under an account grant with the endpoint release: both non-empty and a gate,
// else ErrAccountRelayAuthorizationUnavailable; their 8192-byte bounds are the
// request's (a longer one fails as ErrRelayAuthorizationUnavailable).
base::Result<PreparedRendezvousTicket> PrepareAccountRendezvousTicket(
    const Client& client, base::ByteView proof, std::string_view accountGrant,
    base::ByteView endpointRelease, std::shared_ptr<AccountAdmissionWriteGate> gate);
// Under an installation grant: grant and release of 1 to 8192 bytes each and
// a gate. Every failure: ErrInstallationRelayAuthorizationUnavailable.
base::Result<PreparedRendezvousTicket> PrepareInstallationRendezvousTicket(
    const Client& client, base::ByteView proof, std::string_view installationGrant,
    base::ByteView endpointRelease, std::shared_ptr<AccountAdmissionWriteGate> gate);

// ---- Executing -------------------------------------------------------------------------
// One execution of the prepared request and the ticket it returns. A gate's
// refusal: ErrAccountAdmissionChanged, the very value. Everything else:
// ErrRelayAuthorizationUnavailable. Neither claims nor changes the marker.
base::Result<RelayAuthorization> ExecuteRendezvousTicket(const Client& client,
                                                         const base::Context& ctx,
                                                         const PreparedRendezvousTicket& prepared);

// ---- Checks ----------------------------------------------------------------------------
// Local clocks only; takes the prepared request's stateMu briefly.
// ErrRelayAuthorizationUnavailable.
base::Error validateFreshRelayAuthorization(const Client& client,
                                            const RelayAuthorization& authorization);
// Fresh, and proof and ticket verify again under the current bundle's
// preferred key to the same body. Asks the trust store: never from inside an
// attempt. ErrRelayAuthorizationUnavailable.
base::Error validateCurrentRelayAuthorization(const Client& client,
                                              const RelayAuthorization& authorization);

// ---- The attempt -----------------------------------------------------------------------
// Runs `attempt` at most once for the authorization's prepared ticket (see
// above) and returns its stream. Every failure, reuse included:
// ErrRelayAuthorizationUnavailable; a stream the function returned is closed.
base::Result<std::unique_ptr<cspcarrier::Conn>> RunCurrentRelayAuthorizationAttempt(
    const Client& client, const base::Context& ctx, const RelayAuthorization& authorization,
    const RelayAttemptFunc& attempt);

}  // namespace cspregistryv2
