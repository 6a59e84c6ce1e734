// The instant of a bounded maintenance run.
#pragma once

#include <chrono>

namespace cspcompanionrecords {

// An authorisation time or expiry, to the nanosecond (the curl host's instant).
using MaintenanceInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

}  // namespace cspcompanionrecords
