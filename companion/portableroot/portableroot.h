// The portable package root: the directory the companion's package lives in,
// found from the running executable.
//
// The package (vault, run directory, packaged runtime) sits beside the
// program. On Linux and Windows that is the executable's own directory. A
// macOS application bundle keeps its executable in "Contents/MacOS", so there
// the root is the folder that holds the bundle; the product's helper bundle,
// nested in "Helpers" inside the outer application bundle, climbs to the
// folder that holds the outer bundle. The bundle rules are a pure function of
// the path text, kept for the operating-system name "darwin".
//
// Stateless; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace portableroot {

// The package root of the running program: the path of the executable with
// its links resolved (the unresolved path when resolving fails), given to
// ForExecutable for this system ("linux"). Errors: the lookup of the
// executable's path.
base::Result<std::string> Current();

// The package root of the executable at `executable` (an absolute path) for
// the operating system `goos` ("linux", "windows", "darwin"): its directory,
// except under "darwin" when that directory is "MacOS" inside "Contents" (a
// bundle): then the folder holding the bundle, or, for the executable
// "QuorvelStackCompanionProduct" in the bundle "TelvoraCompanionHost.app"
// inside "Helpers" inside "Contents" of a bundle ending in ".app", the folder
// holding that outer bundle.
std::string ForExecutable(std::string_view executable, std::string_view goos);

}  // namespace portableroot
