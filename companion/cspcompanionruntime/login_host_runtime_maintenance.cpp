// The login host maintenance over the runtime's own continuation store.
#include <memory>

#include "companion/cspcompanionruntime/login_host_bindings.h"
#include "companion/cspcompanionruntime/runtime.h"

namespace cspcompanionruntime {

std::shared_ptr<LoginHostMaintenance> NewRuntimeLoginHostMaintenance(
    const std::shared_ptr<Runtime>& runtime) {
  if (!runtime) return NewLoginHostMaintenance({}, {});
  // The store lives inside the runtime: held through the runtime's own count.
  std::shared_ptr<cspsessionhosts::maintenanceContinuationStore> store(runtime,
                                                                       &runtime->continuations());
  return NewLoginHostMaintenance(std::shared_ptr<cspsessionhosts::SessionHostRuntime>(runtime),
                                 store);
}

}  // namespace cspcompanionruntime
