// The direct LAN host's run consent.
#pragma once

#include <string>

#include "base/error.h"
#include "companion/cspcompanionrecords/maintenance_instant.h"

namespace cspsupervisor {
struct ConsentRequest;
}  // namespace cspsupervisor

namespace qsdriver {

// The fake builders' maintenance consent authorised at `at` for two hours,
// and its effective grant digest in hex. Errors: the builders' or the
// digest's.
base::Error MakeLANConsent(cspcompanionrecords::MaintenanceInstant at,
                           cspsupervisor::ConsentRequest& consent, std::string& grantDigest);

}  // namespace qsdriver
