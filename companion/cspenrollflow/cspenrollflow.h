// The companion enrollment flow and the supervisor and route-authority
// services it relies on.
#pragma once

#include "companion/cspenrollflow/companion.h"
#include "companion/cspenrollflow/route_authority.h"
#include "companion/cspenrollflow/supervisor.h"
