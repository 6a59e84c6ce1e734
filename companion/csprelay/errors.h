// The relay client's fixed errors.
//
// A relay protocol 2 opening reports every failure, whatever its cause, as
// ErrChannelUnavailable: a relay or a network in the middle learns nothing
// from which step failed, and callers have one error to handle. The stream
// that an opening returns has its own texts for its framing faults.
#pragma once

#include "base/error.h"

namespace csprelay {

inline const base::Error ErrChannelUnavailable =
    base::Error::Fixed("authenticated Relay v2 channel unavailable");
inline const base::Error ErrContinuousDeadline =
    base::Error::Fixed("Relay continuous deadline unavailable");

// Inside the waiting endpoint only: the endpoint was closed or handed over
// before its transition ran.
inline const base::Error ErrWaitingEndpointChanged =
    base::Error::Fixed("post-Join waiting endpoint changed");

inline const base::Error ErrFrameLength = base::Error::Fixed("Relay v2 frame length rejected");
inline const base::Error ErrFrameWrite = base::Error::Fixed("Relay v2 frame write rejected");
inline const base::Error ErrWriteNoProgress =
    base::Error::Fixed("Relay v2 stream write made no progress");
inline const base::Error ErrOrderedSenderClose =
    base::Error::Fixed("Relay v2 ordered sender close unavailable");
inline const base::Error ErrConsentReadOwner =
    base::Error::Fixed("Relay v2 pending consent read owner unavailable");

}  // namespace csprelay
