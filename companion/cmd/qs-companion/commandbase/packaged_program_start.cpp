#include "companion/cmd/qs-companion/commandbase/packaged_program_start.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace commandbase {
namespace {

struct openedRole {
  platform::Fd fd;
  struct stat st{};
};

// Opened before the verification hashes the path, so the verified bytes are
// the ones of this file or the identity check below fails.
base::Result<openedRole> openRole(const std::string& path) {
  if (path.empty() || path.front() != '/') return base::Fail(nativepackage::ErrChangedBeforeStart);
  openedRole out;
  out.fd = platform::Fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.fd.valid() || ::fstat(out.fd.get(), &out.st) != 0 || !S_ISREG(out.st.st_mode))
    return base::Fail(nativepackage::ErrChangedBeforeStart);
  return out;
}

// The verified role path is the one in hand and names the opened file.
bool stillNamed(const nativepackage::VerifiedProductNativePackage& verified,
                packagedProgramRole role, const std::string& path, const openedRole& opened) {
  const std::string& now = verified.*role;
  struct stat named{};
  return now == path && ::lstat(now.c_str(), &named) == 0 && named.st_dev == opened.st.st_dev &&
         named.st_ino == opened.st.st_ino;
}

}  // namespace

base::Result<openedPackagedProgram> openVerifiedPackagedProgram(
    const nativepackage::VerifiedProductNativePackage& pkg, packagedProgramRole role) {
  const std::string& path = pkg.*role;
  auto opened = openRole(path);
  if (!opened) return base::Fail(opened.error());
  auto verified = nativepackage::verifyProductNativePackage(pkg.manifestPath, pkg.expectedHash);
  if (!verified || !stillNamed(*verified, role, path, *opened))
    return base::Fail(nativepackage::ErrChangedBeforeStart);
  return openedPackagedProgram{std::move(opened->fd), path, std::move(*verified)};
}

base::Result<openedPackagedScript> openVerifiedPackagedScript(
    const nativepackage::VerifiedProductNativePackage& pkg, packagedProgramRole interpreter,
    packagedProgramRole script) {
  const std::string& programPath = pkg.*interpreter;
  const std::string& scriptPath = pkg.*script;
  auto program = openRole(programPath);
  if (!program) return base::Fail(program.error());
  auto text = openRole(scriptPath);
  if (!text) return base::Fail(text.error());
  auto verified = nativepackage::verifyProductNativePackage(pkg.manifestPath, pkg.expectedHash);
  if (!verified || !stillNamed(*verified, interpreter, programPath, *program) ||
      !stillNamed(*verified, script, scriptPath, *text))
    return base::Fail(nativepackage::ErrChangedBeforeStart);
  return openedPackagedScript{
      openedPackagedProgram{std::move(program->fd), programPath, std::move(*verified)},
      std::move(text->fd)};
}

}  // namespace commandbase
