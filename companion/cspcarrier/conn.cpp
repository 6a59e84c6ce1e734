#include "companion/cspcarrier/conn.h"

namespace cspcarrier {

using cspconnectioninfo::IPFamily;

std::string NetAddress::ToString() const {
  if (ip.family == IPFamily::kInvalid) return "";
  std::string host = cspconnectioninfo::FormatIPAddress(ip);
  if (ip.family == IPFamily::kIPv6) {
    if (!ip.zone.empty()) host += "%" + ip.zone;
    host = "[" + host + "]";
  }
  return host + ":" + std::to_string(port);
}

base::Error NetworkOperationFailure(const base::Error& cause, std::string_view operation) {
  return base::Error::Typed(
      std::make_shared<NetworkOperationError>(std::string(operation), cause.Message()), cause);
}

}  // namespace cspcarrier
