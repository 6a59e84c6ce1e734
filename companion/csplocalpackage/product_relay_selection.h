// The security relay node a new product connection names, and the producer
// trust bound to it (LocalPackage::selectProducerRelayWithTime).
//
// Three rules, in this order: stay on the relay of a product connection that
// already runs on the package (the earliest claimed one, so the choice is
// reproducible); else ask the Registry for a recommendation when the
// security relay setting is "auto"; else look the node up at the setting's
// fixed address. Every step is judged against authenticated Registry time.
#pragma once

#include "base/error.h"

namespace csplocalpackage {

inline const base::FixedError ErrRelaySelectionUnavailable{"Companion Relay selection unavailable"};
inline const base::FixedError ErrRegistryTimeOwnerUnavailable{
    "Companion Registry time owner unavailable"};
inline const base::FixedError ErrRelaySelectionTrustUnavailable{
    "Companion Relay selection trust unavailable"};
inline const base::FixedError ErrPinnedRelayRejected{"pinned Companion Relay rejected"};
inline const base::FixedError ErrFixedRelayRejected{"fixed Companion Relay rejected"};
inline const base::FixedError ErrRelayTrustUnavailable{
    "Registry Companion Relay trust unavailable"};

// What a failed node lookup may show: the Registry time reference error in
// its chain itself, else the clock validity error itself, else
// ErrRelayTrustUnavailable. Registry, relay and network details never pass.
base::Error safeProducerRelaySelectionError(const base::Error& err);

}  // namespace csplocalpackage
