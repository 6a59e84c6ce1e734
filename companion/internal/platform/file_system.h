// FileSystem: the descriptor-relative file operations of files.h behind one
// interface, for packages whose durability steps (writes, flushes, renames,
// links) tests must observe or fail on purpose.
//
// Each method does exactly what the free function of the same name in
// files.h does; SystemFileSystem() is the one that calls the operating
// system. A test derives from FileSystem and overrides only the operations
// it watches, the others keep calling the system:
//
//   struct CountingSyncs : platform::FileSystem {
//     base::Error Sync(int fd) override { ++syncs; return FileSystem::Sync(fd); }
//     int syncs = 0;
//   };
//
// Implementations must be safe to call from several threads at once (the
// system one is stateless).
#pragma once

#include <sys/stat.h>

#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/internal/platform/fd.h"
#include "companion/internal/platform/files.h"

namespace platform {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual base::Result<Fd> OpenDirectoryAt(int dirFd, std::string_view name);
  virtual base::Result<Fd> OpenFileAt(int dirFd, std::string_view name, int access,
                                      mode_t mode = 0);
  virtual base::Error MakeDirectoryAt(int dirFd, std::string_view name, mode_t mode);
  virtual base::Error UnlinkAt(int dirFd, std::string_view name);
  virtual base::Error RenameAt(int dirFd, std::string_view from, std::string_view to,
                               RenameMode mode);
  virtual base::Error LinkAt(int fromDirFd, std::string_view from, int toDirFd,
                             std::string_view to);
  virtual base::Error RenameBetween(int fromDirFd, std::string_view from, int toDirFd,
                                    std::string_view to, RenameMode mode);
  virtual base::Error RemoveDirectoryAt(int dirFd, std::string_view name);
  virtual base::Result<Fd> OpenUnnamedFileAt(int dirFd, int access, mode_t mode);
  virtual base::Error LinkDescriptorAt(int fd, int toDirFd, std::string_view to);
  // fsync of a file or directory descriptor.
  virtual base::Error Sync(int fd);
  virtual base::Error WriteAll(int fd, base::ByteView data);
  // Reads until `buf` is full or the file ends; the count read.
  virtual base::Result<std::size_t> Read(int fd, base::MutableByteView buf);
  // Closes the descriptor; its close error.
  virtual base::Error Close(Fd& fd);
  virtual base::Result<struct stat> StatDescriptor(int fd);
  virtual base::Result<struct stat> StatEntryAt(int dirFd, std::string_view name);
};

// The operating system's files; lives for the whole process.
FileSystem& SystemFileSystem();

}  // namespace platform
