// ErrMaintenanceContinuationUnavailable: the one refusal of every maintenance
// continuation check (maintenance_continuation_store.h and its users), on its
// own for callers that only report it.
#pragma once

#include "base/error.h"

namespace cspsessionhosts {

inline const base::FixedError ErrMaintenanceContinuationUnavailable{
    "maintenance continuation unavailable"};

}  // namespace cspsessionhosts
