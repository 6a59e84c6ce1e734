#include "companion/internal/platform/file_system.h"

namespace platform {

base::Result<Fd> FileSystem::OpenDirectoryAt(int dirFd, std::string_view name) {
  return platform::OpenDirectoryAt(dirFd, name);
}
base::Result<Fd> FileSystem::OpenFileAt(int dirFd, std::string_view name, int access, mode_t mode) {
  return platform::OpenFileAt(dirFd, name, access, mode);
}
base::Error FileSystem::MakeDirectoryAt(int dirFd, std::string_view name, mode_t mode) {
  return platform::MakeDirectoryAt(dirFd, name, mode);
}
base::Error FileSystem::UnlinkAt(int dirFd, std::string_view name) {
  return platform::UnlinkAt(dirFd, name);
}
base::Error FileSystem::RenameAt(int dirFd, std::string_view from, std::string_view to,
                                 RenameMode mode) {
  return platform::RenameAt(dirFd, from, to, mode);
}
base::Error FileSystem::LinkAt(int fromDirFd, std::string_view from, int toDirFd,
                               std::string_view to) {
  return platform::LinkAt(fromDirFd, from, toDirFd, to);
}
base::Error FileSystem::RenameBetween(int fromDirFd, std::string_view from, int toDirFd,
                                      std::string_view to, RenameMode mode) {
  return platform::RenameBetween(fromDirFd, from, toDirFd, to, mode);
}
base::Error FileSystem::RemoveDirectoryAt(int dirFd, std::string_view name) {
  return platform::RemoveDirectoryAt(dirFd, name);
}
base::Result<Fd> FileSystem::OpenUnnamedFileAt(int dirFd, int access, mode_t mode) {
  return platform::OpenUnnamedFileAt(dirFd, access, mode);
}
base::Error FileSystem::LinkDescriptorAt(int fd, int toDirFd, std::string_view to) {
  return platform::LinkDescriptorAt(fd, toDirFd, to);
}
base::Error FileSystem::Sync(int fd) { return SyncDescriptor(fd); }
base::Error FileSystem::WriteAll(int fd, base::ByteView data) { return WriteAllTo(fd, data); }
base::Result<std::size_t> FileSystem::Read(int fd, base::MutableByteView buf) {
  return ReadInto(fd, buf);
}
base::Error FileSystem::Close(Fd& fd) { return fd.Close(); }
base::Result<struct stat> FileSystem::StatDescriptor(int fd) {
  return platform::StatDescriptor(fd);
}
base::Result<struct stat> FileSystem::StatEntryAt(int dirFd, std::string_view name) {
  return platform::StatEntryAt(dirFd, name);
}

FileSystem& SystemFileSystem() {
  static FileSystem* const system = new FileSystem();
  return *system;
}

}  // namespace platform
