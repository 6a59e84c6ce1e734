#include "companion/cspconnectioninfo/clock_validity.h"

#include <memory>

namespace cspconnectioninfo {

std::string ClockValidityError::Message() const {
  if (ConnectionInfo && NotYetValid)
    return "Connection blocked: the signed connection invitation is not yet active at the "
           "verified Registry time. Prepare a fresh connection.";
  if (ConnectionInfo)
    return "Connection blocked: the signed connection invitation has expired. Prepare a fresh "
           "connection.";
  if (NotYetValid)
    return "Connection blocked: the authenticated Relay proof is not yet active at the verified "
           "connection time. Prepare a fresh connection using Registry time; the device clock "
           "does not need to be synchronized.";
  return "Connection blocked: the signed Relay proof has expired. Prepare a fresh connection.";
}

base::Error ClockValidity(bool notYetValid, bool connectionInfo) {
  return base::Error::Typed(
      std::make_shared<const ClockValidityError>(notYetValid, connectionInfo));
}

}  // namespace cspconnectioninfo
