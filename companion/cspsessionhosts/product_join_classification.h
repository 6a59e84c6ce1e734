// The product run's look at the controller's first link frame on a freshly
// paired relay connection: the join intent in it says whether the run enrols
// ("ENROLL") or settles a prepared enrolment ("RECONCILE_PREPARED"), and the
// connection handed back replays the whole frame, so the Join host reads the
// stream from its very first byte.
//
// Waiting for the first byte is bounded only by the caller's context (a
// controller may take its time to connect through the relay); once it has
// come, the rest of the frame must follow within the timeout (or by the
// context's deadline when that is earlier). The context's end breaks a
// pending read by moving the read deadline to now, from a callback on the
// shared timer service that does nothing else.
//
// The classification never closes the connection: the caller owns it, and
// the returned one (which wraps it) once classification succeeded.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cspcarrier/conn.h"

namespace cspsessionhosts {

inline const base::FixedError ErrProductJoinUnavailable{
    "portable Companion product Join unavailable"};
inline const base::FixedError ErrProductJoinIntentRejected{
    "portable Companion product Join intent rejected"};
inline const base::FixedError ErrProductJoinModeRejected{
    "portable Companion product Join mode rejected"};

// The timeout the product run gives the frame after its first byte.
inline constexpr std::chrono::seconds kProductJoinClassificationTimeout{10};

struct ProductJoinClassification {
  std::string Mode;  // cspwire::kJoinModeEnroll or kJoinModeReconcilePrepared
  // Replays kind 1, the four-byte length and the payload, then the stream.
  std::shared_ptr<cspcarrier::Conn> Connection;
};

// Errors: ErrProductJoinUnavailable (no connection, a timeout that is not
// positive, a read deadline that cannot be cleared or set); the context's
// own error once it has ended; an error that shows "portable Companion
// unpaired invitation route closed: <read error>" and is
// ErrProductUnpairedRouteClosed (product_failure.h) when the stream fails or
// ends before its first byte; ErrProductJoinIntentRejected (a bad frame, a
// deadline that cannot be cleared after it, an empty read);
// ErrProductJoinModeRejected (an intent that does not decode or names any
// other mode, exactly). `clock` reads "now" for the frame deadline, on the
// clock the connection's deadlines use.
base::Result<ProductJoinClassification> classifyProductJoinConnectionWithTimeout(
    const base::Context& ctx, std::shared_ptr<cspcarrier::Conn> connection,
    std::chrono::nanoseconds timeout, base::ContinuousClock& clock = base::SystemContinuousClock());

}  // namespace cspsessionhosts
