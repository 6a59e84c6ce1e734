#include "companion/cmd/qs-companion/packaged_program_start.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace qscompanion {

base::Result<openedPackagedProgram> openVerifiedPackagedProgram(
    const nativepackage::VerifiedProductNativePackage& pkg, packagedProgramRole role) {
  const std::string& path = pkg.*role;
  if (path.empty() || path.front() != '/') return base::Fail(nativepackage::ErrChangedBeforeStart);
  // Opened before the verification hashes the path, so the verified bytes
  // are the ones of this file or the identity check below fails.
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
    return base::Fail(nativepackage::ErrChangedBeforeStart);
  auto verified = nativepackage::verifyProductNativePackage(pkg.manifestPath, pkg.expectedHash);
  if (!verified) return base::Fail(nativepackage::ErrChangedBeforeStart);
  const std::string& now = (*verified).*role;
  struct stat named {};
  if (now != path || ::lstat(now.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino)
    return base::Fail(nativepackage::ErrChangedBeforeStart);
  return openedPackagedProgram{std::move(fd), now, std::move(*verified)};
}

}  // namespace qscompanion
