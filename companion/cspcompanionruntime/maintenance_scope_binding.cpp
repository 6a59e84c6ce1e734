#include "companion/cspcompanionruntime/maintenance_scope_binding.h"

namespace cspcompanionruntime {

base::Result<MaintenanceScopeBinding> newMaintenanceScopeBinding(
    base::WallTime authorizedAt, base::WallTime expiry, std::shared_ptr<cspcontinuous::Limit> lifetime) {
  if (authorizedAt.IsZero() || expiry.IsZero() || !(expiry > authorizedAt) || !lifetime)
    return base::Fail(ErrMaintenanceScopeBinding);
  return MaintenanceScopeBinding{authorizedAt, expiry, std::move(lifetime)};
}

}  // namespace cspcompanionruntime
