// The relay client's fixed errors.
//
// A relay protocol 2 opening reports every failure, whatever its cause, as
// ErrChannelUnavailable: a relay or a network in the middle learns nothing
// from which step failed, and callers have one error to handle. The stream
// that an opening returns has its own texts for its framing faults.
#pragma once

#include "base/error.h"

namespace csprelay {

inline const base::FixedError ErrChannelUnavailable{"authenticated Relay v2 channel unavailable"};
inline const base::FixedError ErrContinuousDeadline{"Relay continuous deadline unavailable"};

// Inside the waiting endpoint only: the endpoint was closed or handed over
// before its transition ran.
inline const base::FixedError ErrWaitingEndpointChanged{"post-Join waiting endpoint changed"};

inline const base::FixedError ErrFrameLength{"Relay v2 frame length rejected"};
inline const base::FixedError ErrFrameWrite{"Relay v2 frame write rejected"};
inline const base::FixedError ErrWriteNoProgress{"Relay v2 stream write made no progress"};
inline const base::FixedError ErrOrderedSenderClose{"Relay v2 ordered sender close unavailable"};
inline const base::FixedError ErrConsentReadOwner{
    "Relay v2 pending consent read owner unavailable"};

}  // namespace csprelay
