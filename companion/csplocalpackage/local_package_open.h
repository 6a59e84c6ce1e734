// Opening a LocalPackage on given system services, optionally over a
// Runtime another package owns (an external producer scope's package).
// OpenLocalPackage (local_package.h) is this open without a shared runtime
// on the system's services; the steps are in local_package.h's header note.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/random.h"
#include "base/wall_time.h"
#include "companion/cspcompanionrecords/package_registry_time.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/csplocalpackage/local_package.h"
#include "mediaworker/continuous/clock.h"

namespace csplocalpackage {

// The system services an open uses; each outlives the package.
struct localPackageServices {
  base::Random* random = &base::SystemRandom();
  base::WallClock* systemWall = &base::SystemWallClock();
  std::function<base::Result<std::shared_ptr<continuous::Clock>>()> newContinuous =
      continuous::NewSystemClock;
  cspcompanionruntime::RuntimeClocks runtimeClocks;
  cspcompanionrecords::registryTimeClocks registryTime;
};

// Opens the package (local_package.h's header note). With `shared`, that runtime is
// used as it is: never built, re-clocked or closed here.
base::Result<std::unique_ptr<LocalPackage>> openLocalPackage(
    std::shared_ptr<cspcompanionruntime::Runtime> shared, LocalPackageConfig config,
    localPackageServices services = {});

// The settings step of the open, over its opened vault: the initial settings
// written into a created vault (or one that holds no settings record yet,
// with InitialSettingsWhereNone), then the security relay of this run: the
// stored one for a blank choice, else `normalizedChoice`, staged for the
// next start when it differs from the stored one.
base::Result<std::string> openPackageSettings(const cspvault::Store& vault,
                                              const LocalPackageConfig& config, bool created,
                                              const std::string& normalizedChoice,
                                              base::WallTime openTime);

}  // namespace csplocalpackage
