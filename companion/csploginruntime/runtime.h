// RunCompanionResult: the companion's side of one controller login over one
// connection, from the login intent to a committed secure channel.
//
// The driver keeps no protocol state: every decision is the login flow
// Manager's. It reads and writes the link frames in a fixed order
//
//   in 0x31 intent -> AcceptIntent -> [Accepted] -> out 0x32 offer
//   in 0x33 KE1 -> ConsumeKE1 -> out 0x34 KE2;  in 0x35 KE3 -> ConsumeKE3
//   in/out 0x36 binds;  in 0x36 agent finished -> out 0x36 reconciliation
//   status 2: the controller must close; the login ends there
//   [Confirm] -> out 0x36 ready;  in 0x36 ack -> out 0x36 committed
//   TakeConnectedChannelResult -> the one-shot Handoff
//
// under one deadline (a timeout of 0, below 0 or above 300 s counts as 300 s)
// set from the system clock and removed on every return. A frame reader's
// error is returned unchanged; every other failure is one fixed text per
// step, and the callbacks' errors are never passed on. Once the intent is
// accepted, the offer is either taken as a connected result or aborted,
// exactly once. The connection is the caller's: the driver never closes it.
//
// Two ends are ordinary outcomes, recognised by identity (base::Is):
// ErrStatus2NormalRetryRequired and ErrLocalLoginConsentRejected.
//
// One run per connection on the caller's task; runs may share a Manager. The
// callbacks run on that task and may block; the deadline keeps running.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcarrier/conn.h"
#include "companion/csploginflow/manager.h"

namespace csploginruntime {

inline const base::FixedError ErrStatus2NormalRetryRequired{
    "Companion status-2 normal retry required"};
inline const base::FixedError ErrLocalLoginConsentRejected{
    "Companion local login consent rejected"};

inline const base::FixedError ErrConfiguration{"Companion login runtime configuration rejected"};
inline const base::FixedError ErrOfferTransport{"Companion login offer transport failed"};
inline const base::FixedError ErrKE2Transport{"Companion login KE2 transport failed"};
inline const base::FixedError ErrKE3Rejected{"Companion login KE3 rejected"};
inline const base::FixedError ErrPoPTransport{"Companion login PoP transport failed"};
inline const base::FixedError ErrReconciliationTransport{
    "Companion login reconciliation transport failed"};
inline const base::FixedError ErrStatus2PrimaryClose{"Companion status-2 primary close rejected"};
inline const base::FixedError ErrReadyTransport{"Companion login ready transport failed"};
inline const base::FixedError ErrCommitTransport{"Companion login commit transport failed"};

inline constexpr std::chrono::nanoseconds kMaximumTimeout = std::chrono::seconds(300);

// Asks the local person whether the login may proceed: (accepted, error).
using LocalConsent = std::function<std::pair<bool, base::Error>(const csploginflow::OfferSummary&)>;
// Told about the accepted offer before it is sent.
using OfferAccepted = std::function<base::Error(const csploginflow::OfferSummary&)>;

struct CompanionConfig {
  csploginflow::Manager* Manager = nullptr;  // required
  LocalConsent Confirm;                      // required
  OfferAccepted Accepted;                    // optional
  std::chrono::nanoseconds Timeout{0};       // normalised by NormalizedTimeout
  std::function<base::WallTime()> Now;       // none: the system wall clock
  base::Context Context;                     // the agent finished step's context
  // The clock the connection deadline is set from (the system's unless a test
  // drives it); never the configured Now.
  base::ContinuousClock* DeadlineClock = nullptr;
};

// 0, negative or above 300 s gives 300 s.
std::chrono::nanoseconds NormalizedTimeout(std::chrono::nanoseconds t);

base::Result<std::shared_ptr<csploginflow::ConnectedHandoff>> RunCompanionResult(
    cspcarrier::Conn* conn, CompanionConfig config);

}  // namespace csploginruntime
