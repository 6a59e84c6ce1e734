#include "companion/cmd/qs-companion/companiongui/running_package.h"

#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/csplocalpackage/local_package.h"

namespace companiongui {

cspcompanionrecords::Settings runningPackageSettings(const commandbase::runningCompanion& running) {
  return running.product->Settings();
}

base::Result<base::WallTime> packageMaintenanceTime(const csplocalpackage::LocalPackage& package) {
  return package.MaintenanceTime();
}

std::string packageRunRoot(const csplocalpackage::LocalPackage& package) {
  return package.RunRoot();
}

}  // namespace companiongui
