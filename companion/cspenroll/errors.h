// The fixed errors of the enrollment records. Every check reports exactly one
// of these, without detail of the field that failed.
#pragma once

#include "base/error.h"

namespace cspenroll {

inline const base::FixedError ErrConsent{"enrollment consent rejected"};
inline const base::FixedError ErrRequest{"OPAQUE registration request rejected"};
inline const base::FixedError ErrRequestHash{"OPAQUE registration request hash rejected"};
inline const base::FixedError ErrResponse{"OPAQUE registration response rejected"};
inline const base::FixedError ErrResponseHash{"OPAQUE registration response hash rejected"};
inline const base::FixedError ErrResponseRouteSet{
    "OPAQUE registration response route set rejected"};
inline const base::FixedError ErrBindingRecord{"OPAQUE binding record rejected"};
inline const base::FixedError ErrBindingContext{"OPAQUE binding context rejected"};
inline const base::FixedError ErrUpload{"OPAQUE registration upload rejected"};
inline const base::FixedError ErrUploadBinding{"OPAQUE registration upload binding rejected"};
inline const base::FixedError ErrReceiptBody{"authorized receipt body rejected"};
inline const base::FixedError ErrReceiptRouteSet{"authorized receipt route set rejected"};
inline const base::FixedError ErrRouteSet{"post-Join route set rejected"};
inline const base::FixedError ErrRouteSetDigest{"post-Join route set digest rejected"};

// Route-set profiles.
inline const base::FixedError ErrConsentRouteSet{"enrollment consent route set rejected"};
inline const base::FixedError ErrConsentRouteSetProfile{
    "enrollment consent route-set profile rejected"};
inline const base::FixedError ErrResponseRouteSetProfile{
    "registration response route set rejected"};
inline const base::FixedError ErrBindingRouteSet{"OPAQUE binding route set rejected"};
inline const base::FixedError ErrUploadRouteSet{"registration upload route set rejected"};

// Receipt and acknowledgement.
inline const base::FixedError ErrReceiptInputs{"authorized receipt inputs rejected"};
inline const base::FixedError ErrReceiptEncoding{"authorized receipt body encoding rejected"};
inline const base::FixedError ErrReceipt{"authorized receipt rejected"};
inline const base::FixedError ErrAck{"authorized ack rejected"};
inline const base::FixedError ErrAckMAC{"authorized ack MAC rejected"};

}  // namespace cspenroll
