// The maintenance continuation's part of a Join run's decision
// (join_run_decision.cpp): the request capped by the continuation, and the
// continuation's own confirmation in place of the local prompt.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"

namespace cspsupervisor {
struct ConsentRequest;
}  // namespace cspsupervisor

namespace cspsessionhosts {

class LocalAccessSelection;
class maintenanceJoinAdmission;

// The continuation's constraint of `request` at `at` (maintenanceJoinAdmission::constrain).
std::pair<bool, base::Error> constrainJoinRunRequest(maintenanceJoinAdmission& maintenance,
                                                     base::WallTime at,
                                                     cspsupervisor::ConsentRequest& request);

// A maintenance continuation is confirmed by its own dialog, and only when
// another controller is attached (`cooperative`); it is shown, never
// compared. The answer as a LocalJoinConsent gives it.
std::tuple<std::string, std::string, bool, base::Error> continueJoinRunMaintenance(
    maintenanceJoinAdmission& maintenance, const base::CancelableContext& decision,
    LocalAccessSelection& selection, bool cooperative, std::size_t attached,
    base::WallTime authorizationExpiry, const std::string& label);

}  // namespace cspsessionhosts
