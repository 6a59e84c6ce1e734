// Post-join routes: the context records, route capabilities and signed route
// sets, the status-2 retry release, the prepared route set and its
// registry-side checks, and the companion's route set authority.
#pragma once

#include "companion/csppostjoin/adoption.h"                  // IWYU pragma: export
#include "companion/csppostjoin/capability.h"                // IWYU pragma: export
#include "companion/csppostjoin/context.h"                   // IWYU pragma: export
#include "companion/csppostjoin/conventions.h"               // IWYU pragma: export
#include "companion/csppostjoin/prepared_route_set.h"        // IWYU pragma: export
#include "companion/csppostjoin/registry_verification.h"     // IWYU pragma: export
#include "companion/csppostjoin/route_authority.h"           // IWYU pragma: export
#include "companion/csppostjoin/route_authority_services.h"  // IWYU pragma: export
#include "companion/csppostjoin/route_set.h"                 // IWYU pragma: export
#include "companion/csppostjoin/status2.h"                   // IWYU pragma: export
#include "companion/csppostjoin/status2_prepared.h"          // IWYU pragma: export
