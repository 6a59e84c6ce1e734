// loginHostCustomerPorts: the customer runtime's view of a Login host's
// runtime (its local access records, its supervisor and its application
// time), the ports the host's channel hooks give the customer application
// runtime.
#pragma once

#include <memory>

namespace cspcompanionrecords {
class CustomerApplicationPorts;
}  // namespace cspcompanionrecords

namespace cspsessionhosts {
class SessionHostRuntime;
}  // namespace cspsessionhosts

namespace cspcompanionruntime {

// Ports over `runtime`, which must outlive them; the supervisor's binding
// resolver is taken once, now (none without a supervisor).
std::shared_ptr<cspcompanionrecords::CustomerApplicationPorts> loginHostCustomerPorts(
    cspsessionhosts::SessionHostRuntime& runtime);

}  // namespace cspcompanionruntime
