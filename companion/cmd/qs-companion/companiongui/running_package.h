// What the developer page reads of the running companion's package: its
// settings once it is opened, and the maintenance time and run root of its
// pinned-curl session.
#pragma once

#include <string>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcompanionrecords/settings_record.h"

namespace commandbase {
class runningCompanion;
}  // namespace commandbase

namespace csplocalpackage {
class LocalPackage;
}  // namespace csplocalpackage

namespace companiongui {

// The settings record of `running`'s package; `running` holds a package.
cspcompanionrecords::Settings runningPackageSettings(const commandbase::runningCompanion& running);
// The package's maintenance time (LocalPackage::MaintenanceTime).
base::Result<base::WallTime> packageMaintenanceTime(const csplocalpackage::LocalPackage& package);
// The package's run root.
std::string packageRunRoot(const csplocalpackage::LocalPackage& package);

}  // namespace companiongui
