// The source claimant of the maintenance continuation store inside the
// phone-owned product: carries the store's claims to the phone.
#pragma once

#include <memory>
#include <string>

namespace cspcompanionrecords {
class mobileCompanionMaintenanceSourceControl;
}  // namespace cspcompanionrecords
namespace cspsessionhosts {
class maintenanceSourceClaimant;
}  // namespace cspsessionhosts

namespace cspcompanionruntime {

// The source claimant of the continuation store: sends the claim over the
// product's control transport and accepts only an answer that confirms this
// very claim with a remaining time of 1 ms to 8 h. Every refusal is
// ErrMaintenanceContinuationUnavailable. Takes no lock of its own.
std::shared_ptr<cspsessionhosts::maintenanceSourceClaimant> boundMaintenanceSourceClaimant(
    std::string sessionID, std::string controlEpoch,
    std::shared_ptr<cspcompanionrecords::mobileCompanionMaintenanceSourceControl> control);

}  // namespace cspcompanionruntime
