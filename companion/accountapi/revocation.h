// Account revocation: asking the account service to revoke the signed-in
// account's tokens (for this client instance or globally) before the local
// sign-out.
//
// A Revocation is prepared for one account snapshot with the tokens and key
// valid at that moment and one request body (one request identifier) that
// every send repeats. The service answers 202 "pending" until it is done and
// then 200 "complete"; meanwhile it may refuse other account requests with
// ErrRevocationPending. Only after "complete" does FinishLocalLogout sign the
// revoked account out locally, once, and only if that account is still the
// signed-in one.
//
//   auto rev = NewRevocation(client, ctx, "instance");
//   auto [bounded, cancel] = base::WithTimeout(ctx, 2min, clock);
//   if (base::Error err = rev->Wait(bounded)) ...;   // Wait has no bound of its own
//   rev->FinishLocalLogout(ctx);
//
// States: prepared (nothing sent) -> sent (MayHaveStarted; "pending" any
// number of times) -> complete (tokens and key dropped; Send answers
// "complete" without a request) -> locally finished. Never reset. If the
// account generation moves on before completion, Send fails with
// ErrContextChanged; after completion FinishLocalLogout fails with it and
// leaves the new account alone.
//
// Locks: the revocation's own lock (an account lock, waited for under the
// caller's context) serialises Send and FinishLocalLogout and is taken
// before the client's owner lock, which is taken only for the currency tests
// and the sign-out itself. No lock is held across Wait's pause.
//
// A default-constructed Revocation is absent: Send, Wait and
// FinishLocalLogout fail with ErrServiceUnavailable and MayHaveStarted is
// false. Copies share one revocation. Prints "Telvora Account revocation
// [redacted]".
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/accountapi/native_request.h"

namespace accountapi {

inline constexpr std::string_view kRevocationScopeInstance = "instance";
inline constexpr std::string_view kRevocationScopeGlobal = "global";
inline constexpr std::string_view kRevocationPending = "pending";
inline constexpr std::string_view kRevocationComplete = "complete";
// The pause between two sends of Wait.
inline constexpr auto kRevocationPollInterval = std::chrono::seconds(2);

class Revocation {
 public:
  Revocation() = default;

  // One request (measured as "account.revocation"); "pending" or "complete".
  // Errors: ErrServiceUnavailable (absent revocation, client or context);
  // the lock wait's error; prepareTime's error; ErrContextChanged (the
  // snapshot is no longer current); ErrTimeUnavailable; ErrRenewalUncertain
  // (the stored tokens expired or are gone; nothing sent, not renewed); the
  // context's error once it has ended; the POST's errors; and
  // ErrAuthenticationRejected for an answer other than exactly {"version":1,
  // "request_id": <ours>, "state"} with 202 "pending" or 200 "complete".
  base::Result<std::string> Send(const base::Context& ctx);

  // Sends until "complete", pausing kRevocationPollInterval on the clock's
  // timer service between sends. It has no limit but `ctx`: callers pass a
  // context with a deadline. Errors: Send's; the context's when it ends
  // during a pause.
  base::Error Wait(const base::Context& ctx);

  // Whether a request may have reached the service (set before the first
  // send, kept after a failure). Lock-free; any thread.
  bool MayHaveStarted() const;

  // After completion, signs the revoked account out locally (the client's
  // local sign-out for exactly the revocation's snapshot), once; later calls
  // succeed without effect. Errors: ErrServiceUnavailable (absent);
  // the lock wait's error; ErrRevocationPending (not complete yet); the
  // sign-out's error (ErrContextChanged when another account generation is
  // current), after which the call may be repeated.
  base::Error FinishLocalLogout(const base::Context& ctx);

  struct State;

 private:
  friend base::Result<Revocation> newRevocation(const std::shared_ptr<Client>& client,
                                                const base::Context* ctx, std::string_view scope,
                                                const accountSnapshot* expected,
                                                base::ContinuousClock& clock);
  std::shared_ptr<State> state_;
};

void PrintTo(const Revocation&, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const Revocation&);

// Prepares a revocation for whatever account `client` has signed in.
// Errors: ErrAuthenticationRejected (no client or context, a scope other
// than exactly "instance" or "global", a body that cannot be written);
// validatedAccountTokens' errors; newAccountRequestID's.
base::Result<Revocation> NewRevocation(
    const std::shared_ptr<Client>& client, const base::Context& ctx, std::string_view scope,
    base::ContinuousClock& clock = base::SystemContinuousClock());

// The shared steps. With `expected` (the snapshot a context list was fetched
// under), the revocation is made only for that account: ErrContextChanged when
// it is not current before or after the tokens are lent.
base::Result<Revocation> newRevocation(
    const std::shared_ptr<Client>& client, const base::Context* ctx, std::string_view scope,
    const accountSnapshot* expected, base::ContinuousClock& clock = base::SystemContinuousClock());

// The request body: {"version":1,"request_id":<id>,"scope":<scope>}, compact,
// in that order.
std::string revocationBody(std::string_view requestID, std::string_view scope);

}  // namespace accountapi
