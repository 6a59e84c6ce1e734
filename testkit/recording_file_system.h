// A platform::FileSystem that records the durability steps made through it
// (flushes, links, renames) in order, each with the path of the object it
// concerns, for tests that check what reaches stable storage and when.
//
//   testkit::RecordingFileSystem files;
//   ... run the component with &files ...
//   EXPECT_EQ(files.Events(), (std::vector<std::string>{"sync " + dir, ...}));
//
// Paths are the kernel's names of the descriptors (/proc/self/fd); a link or
// rename is shown as its new name. Safe to use from several threads.
#pragma once

#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "companion/internal/platform/file_system.h"

namespace testkit {

class RecordingFileSystem : public platform::FileSystem {
 public:
  // The path the descriptor refers to now.
  static std::string PathOf(int fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : link;
  }

  base::Error Sync(int fd) override {
    Record("sync " + PathOf(fd));
    return FileSystem::Sync(fd);
  }
  base::Error LinkAt(int fromDirFd, std::string_view from, int toDirFd,
                     std::string_view to) override {
    base::Error err = FileSystem::LinkAt(fromDirFd, from, toDirFd, to);
    if (!err) Record("link " + PathOf(toDirFd) + "/" + std::string(to));
    return err;
  }
  base::Error RenameAt(int dirFd, std::string_view from, std::string_view to,
                       platform::RenameMode mode) override {
    base::Error err = FileSystem::RenameAt(dirFd, from, to, mode);
    if (!err) Record("rename " + PathOf(dirFd) + "/" + std::string(to));
    return err;
  }

  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  void Record(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }

  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace testkit
