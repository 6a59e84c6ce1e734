// Test helpers of the platform host's tests: private temporary directories,
// small files, a generated package root, and request arguments from JSON text.
// Only tests include this header.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/classic_json.h"

namespace platformhost::testing {

// A fresh 0700 directory under /tmp, removed with its contents at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/qs-phost-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (path_.empty()) return;
    ::nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) std::abort();
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::fchmod(fd, mode);
  ::close(fd);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::string SourcePath(const std::string& relative) {
  return std::string(qs_test::SourceRoot()) + "/" + relative;
}

// The object `json` holds; a test failure, and an empty object, when it holds none.
inline base::ClassicObject Args(const std::string& json) {
  auto object = base::ReadClassicObject(json);
  EXPECT_TRUE(object) << json;
  return object.value_or(base::ClassicObject());
}

}  // namespace platformhost::testing
