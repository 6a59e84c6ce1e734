// The fixed errors of the enrollment records. Every check reports exactly one
// of these, without detail of the field that failed.
#pragma once

#include "base/error.h"

namespace cspenroll {

inline const base::Error ErrConsent = base::Error::Fixed("enrollment consent rejected");
inline const base::Error ErrRequest = base::Error::Fixed("OPAQUE registration request rejected");
inline const base::Error ErrRequestHash =
    base::Error::Fixed("OPAQUE registration request hash rejected");
inline const base::Error ErrResponse = base::Error::Fixed("OPAQUE registration response rejected");
inline const base::Error ErrResponseHash =
    base::Error::Fixed("OPAQUE registration response hash rejected");
inline const base::Error ErrResponseRouteSet =
    base::Error::Fixed("OPAQUE registration response route set rejected");
inline const base::Error ErrBindingRecord = base::Error::Fixed("OPAQUE binding record rejected");
inline const base::Error ErrBindingContext = base::Error::Fixed("OPAQUE binding context rejected");
inline const base::Error ErrUpload = base::Error::Fixed("OPAQUE registration upload rejected");
inline const base::Error ErrUploadBinding =
    base::Error::Fixed("OPAQUE registration upload binding rejected");
inline const base::Error ErrReceiptBody = base::Error::Fixed("authorized receipt body rejected");
inline const base::Error ErrReceiptRouteSet =
    base::Error::Fixed("authorized receipt route set rejected");
inline const base::Error ErrRouteSet = base::Error::Fixed("post-Join route set rejected");
inline const base::Error ErrRouteSetDigest =
    base::Error::Fixed("post-Join route set digest rejected");

// Route-set profiles.
inline const base::Error ErrConsentRouteSet =
    base::Error::Fixed("enrollment consent route set rejected");
inline const base::Error ErrConsentRouteSetProfile =
    base::Error::Fixed("enrollment consent route-set profile rejected");
inline const base::Error ErrResponseRouteSetProfile =
    base::Error::Fixed("registration response route set rejected");
inline const base::Error ErrBindingRouteSet =
    base::Error::Fixed("OPAQUE binding route set rejected");
inline const base::Error ErrUploadRouteSet =
    base::Error::Fixed("registration upload route set rejected");

// Receipt and acknowledgement.
inline const base::Error ErrReceiptInputs =
    base::Error::Fixed("authorized receipt inputs rejected");
inline const base::Error ErrReceiptEncoding =
    base::Error::Fixed("authorized receipt body encoding rejected");
inline const base::Error ErrReceipt = base::Error::Fixed("authorized receipt rejected");
inline const base::Error ErrAck = base::Error::Fixed("authorized ack rejected");
inline const base::Error ErrAckMAC = base::Error::Fixed("authorized ack MAC rejected");

}  // namespace cspenroll
