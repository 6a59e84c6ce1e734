// Opening a packaged program for one start.
//
// Every start of a packaged program verifies the package again just before
// it. Starting the program by path after that check would run whatever file
// was put at the path in between, unverified. So the program is opened first
// (without following a final link), the package is verified, the verified
// role path must be the one in hand and name the very file that was opened
// (same device and inode), and the start then runs the open descriptor
// (platform::ChildSpec::programFd) rather than the path. A file swapped in
// after the open is either the one hashed by the verification, or the
// verification and identity check refuse the start. A script that an
// interpreter runs is held the same way and handed over as its descriptor.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/internal/platform/fd.h"

namespace commandbase {

// Which program of the package: a role of VerifiedProductNativePackage.
using packagedProgramRole = std::string nativepackage::VerifiedProductNativePackage::*;

struct openedPackagedProgram {
  platform::Fd fd;   // read-only, close-on-exec
  std::string path;  // the verified role path (argv[0] of the start)
  nativepackage::VerifiedProductNativePackage package;  // the new verification
};

// Opens `pkg.*role` (which must not be empty) with O_RDONLY|O_NOFOLLOW,
// requires a regular file, verifies the package again from pkg.manifestPath
// and pkg.expectedHash, and requires the new role path to equal the old one
// and to name the opened file (st_dev and st_ino, the path not followed).
// Error: nativepackage::ErrChangedBeforeStart for every refusal.
base::Result<openedPackagedProgram> openVerifiedPackagedProgram(
    const nativepackage::VerifiedProductNativePackage& pkg, packagedProgramRole role);

// An interpreter and the script it is to run, both opened before one new
// verification and both checked as above: the script is handed to the
// interpreter as its open descriptor (platform::ChildSpec::passFd), never
// opened again by path.
struct openedPackagedScript {
  openedPackagedProgram interpreter;
  platform::Fd script;  // read-only, close-on-exec
};
base::Result<openedPackagedScript> openVerifiedPackagedScript(
    const nativepackage::VerifiedProductNativePackage& pkg, packagedProgramRole interpreter,
    packagedProgramRole script);

}  // namespace commandbase
