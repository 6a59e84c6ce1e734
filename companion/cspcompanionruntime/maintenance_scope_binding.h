// The bounded native scope held by a product run configuration: the
// maintenance window, and the continuous lifetime that bounds it.
//
// This is the scope's first form: it keeps what it was bound from, so that
// the run configuration and its tests can see exactly what was handed over.
// The native scope itself (its continuous projection, the native session it
// admits) is built on top of it by the Mobile product and external targets.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcontinuous/limit.h"

namespace cspcompanionruntime {

inline const base::Error ErrMaintenanceScopeBinding =
    base::Error::Fixed("bounded maintenance scope binding rejected");

struct MaintenanceScopeBinding {
  base::WallTime AuthorizedAt;
  base::WallTime Expiry;
  std::shared_ptr<cspcontinuous::Limit> lifetime;  // shared with the run configuration
};

// Binds the window and its lifetime. ErrMaintenanceScopeBinding when they are
// inconsistent: a zero time, an expiry not after the authorisation time, or
// no lifetime.
base::Result<MaintenanceScopeBinding> newMaintenanceScopeBinding(
    base::WallTime authorizedAt, base::WallTime expiry, std::shared_ptr<cspcontinuous::Limit> lifetime);

}  // namespace cspcompanionruntime
