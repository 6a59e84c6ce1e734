// The last step of a prepared reconciliation over a product relay: the
// controller closes its side once it has the result, and the companion
// waits for that close before it reports the reconciliation as done.
//
// Safe on any task; blocks the caller for at most the read deadline.
#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "companion/cspcarrier/conn.h"

namespace cspcompanionrecords {

// No connection was given, or its read deadline could not be set.
inline const base::FixedError ErrReconciliationCompletionUnavailable{
    "portable Companion reconciliation completion unavailable"};
// The peer sent more bytes, kept the stream open past the deadline, or the
// read failed otherwise.
inline const base::FixedError ErrReconciliationCompletionUnconfirmed{
    "portable Companion reconciliation completion unconfirmed"};

// How long the peer has to close its side.
inline constexpr base::Duration kReconciliationPeerCloseWait = std::chrono::seconds(15);

// Waits up to 15 s (by the system continuous clock) for the peer to end
// the stream. Succeeds only when the read ends with no data, either at a
// clean end of stream or, over a WebSocket relay, at the peer's normal close
// (status 1000, or a close without a status); any other close, a cut
// connection, data or the deadline leave the completion unconfirmed. Reads
// at most one byte. The read deadline is cleared again before returning, on
// every way out. The caller keeps owning (and closes) `conn`.
base::Error awaitProductReconciliationPeerClose(cspcarrier::Conn* conn);

}  // namespace cspcompanionrecords
