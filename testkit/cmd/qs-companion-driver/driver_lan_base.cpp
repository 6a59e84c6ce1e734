#include "testkit/cmd/qs-companion-driver/driver_lan_ports.h"

#include "testkit/local_package_lan_base.h"

namespace qsdriver {

std::shared_ptr<cspcompanionruntime::DirectLANPorts> NewPackageLANBase(
    csplocalpackage::LocalPackage& pkg) {
  return std::make_shared<testkit::LocalPackageLANBase>(pkg);
}

}  // namespace qsdriver
