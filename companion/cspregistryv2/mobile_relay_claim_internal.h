// What the single use of a Mobile relay authorization shares with its checks
// (mobile_relay_checks.cpp): the client's bootstrap trust and the wall time
// of a prepared request.
#pragma once

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspregistryv2/client.h"
#include "companion/cspregistryv2/discovery_client.h"

namespace cspregistryv2::internal {

// The client's trust as a bootstrap client trust with a store; null otherwise.
const verifiedBootstrapClientTrust* bootstrapClientTrust(const Client& client);

// The prepared request's clocks captured and advanced, and its lifetime
// still holding at them: the wall time.
base::Result<base::WallTime> preparedWallTime(const Client& client, preparedRequest& request);

}  // namespace cspregistryv2::internal
