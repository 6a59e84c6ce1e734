// RecordingFileSystem: a platform::FileSystem for tests that notes every
// durability step (write, flush, close, rename, link, unlink, open, unnamed
// open, directory removal) in order, with the path of the object it touched,
// and can make a chosen step fail.
//
//   testkit::RecordingFileSystem files;
//   files.FailNext("sync", EIO);                 // the next Sync fails with EIO
//   auto store = cspbulk::NewReceiveStore(dir, max, 8, files);
//   ...
//   files.Steps()   // {"open /d/x.partial", "sync /d/x.partial", "rename x.partial x.complete",
//   "sync /d", ...}
//
// Paths of descriptors are read from /proc/self/fd, so a flush names the file
// or directory it flushed. Thread-safe.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "companion/internal/platform/file_system.h"
#include "companion/internal/platform/system_error.h"

namespace testkit {

class RecordingFileSystem : public platform::FileSystem {
 public:
  // A call of `op` ("open", "tmpfile", "write", "sync", "close", "rename",
  // "link", "unlink", "read", "mkdir", "rmdir") fails with `code` instead of running: the next
  // one, or the one after `skip` more calls that still run.
  void FailNext(const std::string& op, int code, int skip = 0) {
    std::lock_guard lock(mu_);
    fail_[op] = {skip, code};
  }

  std::vector<std::string> Steps() const {
    std::lock_guard lock(mu_);
    return steps_;
  }
  // Only the steps of one operation, e.g. every "sync <path>".
  std::vector<std::string> StepsOf(const std::string& op) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& s : steps_)
      if (s.starts_with(op + " ")) out.push_back(s);
    return out;
  }
  void ClearSteps() {
    std::lock_guard lock(mu_);
    steps_.clear();
  }

  static std::string PathOf(int fd) {
    char buf[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("?");
  }

  base::Result<platform::Fd> OpenDirectoryAt(int dirFd, std::string_view name) override {
    return platform::FileSystem::OpenDirectoryAt(dirFd, name);
  }
  base::Result<platform::Fd> OpenFileAt(int dirFd, std::string_view name, int access,
                                        mode_t mode) override {
    if (base::Error err = step("open", PathOf(dirFd) + "/" + std::string(name)))
      return base::Fail(err);
    return platform::FileSystem::OpenFileAt(dirFd, name, access, mode);
  }
  base::Error MakeDirectoryAt(int dirFd, std::string_view name, mode_t mode) override {
    if (base::Error err = step("mkdir", PathOf(dirFd) + "/" + std::string(name))) return err;
    return platform::FileSystem::MakeDirectoryAt(dirFd, name, mode);
  }
  base::Error UnlinkAt(int dirFd, std::string_view name) override {
    if (base::Error err = step("unlink", PathOf(dirFd) + "/" + std::string(name))) return err;
    return platform::FileSystem::UnlinkAt(dirFd, name);
  }
  base::Error RenameAt(int dirFd, std::string_view from, std::string_view to,
                       platform::RenameMode mode) override {
    if (base::Error err = step("rename", PathOf(dirFd) + "/" + std::string(from) + " " +
                                             PathOf(dirFd) + "/" + std::string(to)))
      return err;
    return platform::FileSystem::RenameAt(dirFd, from, to, mode);
  }
  base::Error LinkAt(int fromDirFd, std::string_view from, int toDirFd,
                     std::string_view to) override {
    if (base::Error err = step("link", PathOf(fromDirFd) + "/" + std::string(from) + " " +
                                           PathOf(toDirFd) + "/" + std::string(to)))
      return err;
    return platform::FileSystem::LinkAt(fromDirFd, from, toDirFd, to);
  }
  base::Error RenameBetween(int fromDirFd, std::string_view from, int toDirFd, std::string_view to,
                            platform::RenameMode mode) override {
    if (base::Error err = step("rename", PathOf(fromDirFd) + "/" + std::string(from) + " " +
                                             PathOf(toDirFd) + "/" + std::string(to)))
      return err;
    return platform::FileSystem::RenameBetween(fromDirFd, from, toDirFd, to, mode);
  }
  base::Error RemoveDirectoryAt(int dirFd, std::string_view name) override {
    if (base::Error err = step("rmdir", PathOf(dirFd) + "/" + std::string(name))) return err;
    return platform::FileSystem::RemoveDirectoryAt(dirFd, name);
  }
  // An unnamed file is listed as its directory; once open, its descriptor's
  // path reads "<directory>/#<inode> (deleted)" until it is linked.
  base::Result<platform::Fd> OpenUnnamedFileAt(int dirFd, int access, mode_t mode) override {
    if (base::Error err = step("tmpfile", PathOf(dirFd))) return base::Fail(err);
    return platform::FileSystem::OpenUnnamedFileAt(dirFd, access, mode);
  }
  base::Error LinkDescriptorAt(int fd, int toDirFd, std::string_view to) override {
    if (base::Error err = step("link", PathOf(fd) + " " + PathOf(toDirFd) + "/" + std::string(to)))
      return err;
    return platform::FileSystem::LinkDescriptorAt(fd, toDirFd, to);
  }
  base::Error Sync(int fd) override {
    if (base::Error err = step("sync", PathOf(fd))) return err;
    return platform::FileSystem::Sync(fd);
  }
  base::Error WriteAll(int fd, base::ByteView data) override {
    if (base::Error err = step("write", PathOf(fd), /*record=*/false)) return err;
    return platform::FileSystem::WriteAll(fd, data);
  }
  base::Result<std::size_t> Read(int fd, base::MutableByteView buf) override {
    if (base::Error err = step("read", PathOf(fd), /*record=*/false)) return base::Fail(err);
    return platform::FileSystem::Read(fd, buf);
  }
  base::Error Close(platform::Fd& fd) override {
    if (base::Error err = step("close", PathOf(fd.get()))) {
      fd.Close();  // the descriptor is gone whatever close reports
      return err;
    }
    return platform::FileSystem::Close(fd);
  }

 private:
  // Writes and reads are many; they are not listed, only failed on demand.
  base::Error step(const std::string& op, const std::string& what, bool record = true) {
    std::lock_guard lock(mu_);
    if (record) steps_.push_back(op + " " + what);
    auto found = fail_.find(op);
    if (found == fail_.end()) return {};
    if (found->second.first > 0) {
      --found->second.first;
      return {};
    }
    int code = found->second.second;
    fail_.erase(found);
    return base::Error::Typed(std::make_shared<platform::SystemError>(op, code));
  }

  mutable std::mutex mu_;
  std::vector<std::string> steps_;
  std::map<std::string, std::pair<int, int>> fail_;  // op -> (calls to let run, errno)
};

}  // namespace testkit
