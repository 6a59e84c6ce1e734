#include "companion/cspcompanionruntime/login_host_boot_generation.h"

#include "companion/attachsupervisor/companion_supervisor.h"

namespace cspcompanionruntime {

attachsupervisor::BootGeneration loginHostBootGeneration(
    const attachsupervisor::CompanionSupervisor& supervisor) {
  return supervisor.BootGeneration();
}

}  // namespace cspcompanionruntime
