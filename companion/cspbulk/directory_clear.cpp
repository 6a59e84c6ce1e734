#include "companion/cspbulk/directory_clear.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "companion/internal/platform/files.h"
#include "companion/internal/platform/system_error.h"

namespace cspbulk {
namespace {

constexpr std::string_view kLiftedPrefix = ".qs-clear-";

// Empties the subdirectory `name` of `dirFd` one level deep: its files and
// links go, its subdirectories are lifted into `dirFd` under fresh names for a
// later pass. True when anything was removed or lifted.
bool EmptyOneLevel(platform::FileSystem& files, int dirFd, const std::string& name,
                   std::uint64_t& fresh) {
  base::Result<platform::Fd> dir = files.OpenDirectoryAt(dirFd, name);
  if (!dir) return false;
  base::Result<std::vector<std::string>> names = platform::ListDirectory(dir->get());
  if (!names) return false;
  bool progress = false;
  for (const std::string& child : *names) {
    base::Result<struct stat> st = files.StatEntryAt(dir->get(), child);
    if (!st) continue;
    if (!S_ISDIR(st->st_mode)) {
      progress |= !files.UnlinkAt(dir->get(), child);
      continue;
    }
    for (;;) {
      const std::string lifted = std::string(kLiftedPrefix) + std::to_string(fresh++);
      base::Error err = files.RenameBetween(dir->get(), child, dirFd, lifted,
                                            platform::RenameMode::kNoReplace);
      if (!err) progress = true;
      if (platform::ErrnoOf(err) != EEXIST) break;
    }
  }
  return progress;
}

}  // namespace

void ClearDirectoryContent(platform::FileSystem& files, int dirFd) {
  base::Result<struct stat> self = files.StatDescriptor(dirFd);
  if (!self) return;
  std::uint64_t fresh = 0;
  // Each pass removes entries or lifts directories one level up, so the
  // passes end; a pass that changes nothing means the rest cannot go.
  for (bool progress = true; progress;) {
    progress = false;
    base::Result<std::vector<std::string>> names = platform::ListDirectory(dirFd);
    if (!names) return;
    for (const std::string& name : *names) {
      base::Result<struct stat> st = files.StatEntryAt(dirFd, name);
      if (!st) continue;
      if (!S_ISDIR(st->st_mode)) {
        progress |= !files.UnlinkAt(dirFd, name);
        continue;
      }
      if (st->st_dev != self->st_dev) continue;  // a mount point: not ours to empty
      if (!files.RemoveDirectoryAt(dirFd, name)) {
        progress = true;
        continue;
      }
      progress |= EmptyOneLevel(files, dirFd, name, fresh);
      progress |= !files.RemoveDirectoryAt(dirFd, name);
    }
  }
}

}  // namespace cspbulk
