// A scratch directory for tests, removed with everything in it at the end.
//
// Made with mkdtemp (mode 0700) under $TMPDIR or /tmp when that is a local
// disk file system (LocalDiskFileSystem), otherwise under the working directory,
// which for CTest is the build tree: the owner-only and store tests need a
// real disk file system, not tmpfs.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "companion/internal/platform/fd.h"
#include "companion/internal/platform/file_security.h"

namespace platform {

class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    if (!LocalDisk(base)) base = std::string(".");
    std::string pattern = base + "/qs-scratch-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      char* real = ::realpath(pattern.c_str(), nullptr);
      if (real != nullptr) {
        path_ = real;
        ::free(real);
      }
    }
  }
  ~ScratchDir() {
    if (!path_.empty()) {
      // Depth first, links not followed; what cannot be removed is left.
      ::nftw(
          path_.c_str(),
          [](const char* p, const struct stat*, int, struct FTW*) {
            std::remove(p);
            return 0;
          },
          16, FTW_DEPTH | FTW_PHYS);
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  static bool LocalDisk(const std::string& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return false;
    auto local = OnLocalFileSystem(fd.get());
    return local && *local;
  }

  std::string path_;
};

}  // namespace platform
