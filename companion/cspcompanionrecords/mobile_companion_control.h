// The phone owner's authenticated control transport as the phone-owned
// product sees it: JSON requests to the phone and their answers.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace cspcompanionrecords {

// Sends one JSON request to the phone owner and returns the answer bytes.
class MobileCompanionAuthenticatedControl {
 public:
  virtual ~MobileCompanionAuthenticatedControl() = default;
  virtual base::Result<std::string> DispatchControl(const base::Context& ctx,
                                                    std::string_view request) = 0;
};

// Offered by a transport that also carries maintenance source claims.
class mobileCompanionMaintenanceSourceControl {
 public:
  virtual ~mobileCompanionMaintenanceSourceControl() = default;
  virtual base::Result<std::string> ClaimMaintenanceSource(const base::Context& ctx,
                                                           std::string_view claim) = 0;
};

}  // namespace cspcompanionrecords
