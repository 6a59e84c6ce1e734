// loginHostBootGeneration: the supervisor's boot generation, which the Login
// host's construction hands to its Login flow and its decision projects each
// offer's candidate under; read in a file of its own so that those units need
// no more of the supervisor than its name.
#pragma once

#include "companion/attachsupervisor/ids.h"

namespace attachsupervisor {
class CompanionSupervisor;
}  // namespace attachsupervisor

namespace cspcompanionruntime {

// supervisor.BootGeneration().
attachsupervisor::BootGeneration loginHostBootGeneration(
    const attachsupervisor::CompanionSupervisor& supervisor);

}  // namespace cspcompanionruntime
