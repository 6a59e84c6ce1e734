#include "companion/cspbulk/directory_clear.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "companion/internal/platform/files.h"
#include "companion/internal/platform/system_error.h"

namespace cspbulk {
namespace {

constexpr std::string_view kLiftedPrefix = ".qs-clear-";

bool AllOf(std::string_view text, bool (*accept)(char)) {
  for (char c : text)
    if (!accept(c)) return false;
  return true;
}
bool LowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// `name` is `prefix`, `width` characters all `accept`ed (any number of at
// least one when `width` is 0), then `suffix`.
bool Shaped(std::string_view name, std::string_view prefix, std::size_t width, bool (*accept)(char),
            std::string_view suffix) {
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix))
    return false;
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return (width == 0 || middle.size() == width) && AllOf(middle, accept);
}

// The names made in the directory: the store's files, the workspace's staged
// parents and what an interrupted clear lifted. Nothing else is ours to take.
bool OwnName(std::string_view name) {
  return Shaped(name, "", 64, LowerHex, ".partial") ||
         Shaped(name, "", 64, LowerHex, ".complete") ||
         Shaped(name, ".qs-upload-", 32, LowerHex, ".tmp") ||
         Shaped(name, kLiftedPrefix, 0, Digit, "");
}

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
      base::Error err =
          files.RenameBetween(dir->get(), child, dirFd, lifted, platform::RenameMode::kNoReplace);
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
      if (!OwnName(name)) continue;
      base::Result<struct stat> st = files.StatEntryAt(dirFd, name);
      if (!st) continue;
      if (!S_ISDIR(st->st_mode)) {
        progress |= !files.UnlinkAt(dirFd, name);
        continue;
      }
      // A mount point, of another file system or a bind mount of this one,
      // is not ours to empty; one that cannot be told apart stays too.
      if (st->st_dev != self->st_dev) continue;
      base::Result<bool> mounted = platform::MountRootAt(dirFd, name);
      if (!mounted || *mounted) continue;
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
