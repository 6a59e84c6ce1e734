#include "testkit/cmd/qs-companion-driver/driver_lan_ports.h"

#include "testkit/real_direct_lan_ports.h"

namespace qsdriver {

std::shared_ptr<cspcompanionruntime::DirectLANPorts> NewRealLANPorts(
    cspcompanionruntime::DirectLANPorts& base) {
  return std::make_shared<testkit::RealDirectLANPorts>(base);
}

}  // namespace qsdriver
