#include "filebridge/internal/filetransfer/virtualfilepipe/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "filebridge/internal/filetransfer/metadata.h"

namespace virtualfilepipe {
namespace {

constexpr std::uint32_t kAttrDirectory = 0x10;
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ull;

// Howard Hinnant's civil_from_days.
void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

filetransfer::Time FromFiletime(std::uint64_t ticks) {
  filetransfer::Time t;
  if (ticks < kUnixEpochTicks || ticks > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return t;
  const std::uint64_t since = ticks - kUnixEpochTicks;
  const std::int64_t seconds = static_cast<std::int64_t>(since / 10000000u);
  t.Set = true;
  t.Nanos = static_cast<std::uint32_t>(since % 10000000u) * 100u;
  const std::int64_t days = seconds / 86400;
  const std::int64_t rest = seconds % 86400;
  CivilFromDays(days, t.Year, t.Month, t.Day);
  t.Hour = static_cast<int>(rest / 3600);
  t.Minute = static_cast<int>(rest / 60 % 60);
  t.Second = static_cast<int>(rest % 60);
  return t;
}

// A link is told apart from other non-files: a link at an entry means the
// copy was tampered with, a pipe or device merely that the entry is not what
// was offered.
enum class Lookup { kMissing, kDirectory, kFile, kLink, kOther };

struct Found {
  Lookup kind = Lookup::kMissing;
  std::uint64_t size = 0;
};

// Looks `name` up below the root: the parent through openat2, the entry
// itself with fstatat without following a link. A missing parent or entry is
// kMissing; a link at the entry is kLink.
base::Result<Found> LookUp(int root, const std::string& name) {
  const std::string rel = SlashPath(name);
  const std::size_t slash = rel.rfind('/');
  FD parent;
  std::string leaf = rel;
  int dirfd = root;
  if (slash != std::string::npos) {
    auto opened = OpenBeneath(root, rel.substr(0, slash), O_PATH | O_DIRECTORY);
    if (!opened) {
      if (ErrnoOf(opened.error()) == ENOENT) return Found{};
      return base::Fail(opened.error());
    }
    parent = std::move(*opened);
    dirfd = parent.get();
    leaf = rel.substr(slash + 1);
  }
  struct stat st{};
  if (::fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Found{};
    return base::Fail(ErrnoError("fstatat " + rel, errno));
  }
  if (S_ISDIR(st.st_mode)) return Found{Lookup::kDirectory, 0};
  if (S_ISREG(st.st_mode)) return Found{Lookup::kFile, static_cast<std::uint64_t>(st.st_size)};
  if (S_ISLNK(st.st_mode)) return Found{Lookup::kLink, 0};
  return Found{Lookup::kOther, 0};
}

std::size_t Depth(const std::string& name) { return std::count(name.begin(), name.end(), '\\'); }

}  // namespace

filetransfer::Metadata descriptionMetadata(const Description& d) {
  filetransfer::Metadata meta;
  meta.Created = FromFiletime(d.Created);
  meta.Accessed = FromFiletime(d.Accessed);
  meta.Modified = FromFiletime(d.Modified);
  meta.Hidden = (d.Attributes & 0x2) != 0;
  meta.ReadOnly = (d.Attributes & 0x1) != 0;
  return meta;
}

base::Result<destinationSnapshot> captureDestination(const std::string& folder,
                                                     const std::vector<Binding>& bindings) {
  if (folder.empty() || folder.front() != '/') return base::Fail(ErrDestinationNotAbsolute);
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Fail(ErrDestinationNotDirectory);
  auto root = OpenRoot(folder);
  if (!root) return base::Fail(root.error());
  std::vector<newDirectory> dirs;
  for (const Binding& b : bindings) {
    if ((b.Description.Attributes & kAttrDirectory) == 0) continue;
    auto found = LookUp(root->get(), b.Description.Name);
    if (!found) return base::Fail(found.error());
    switch (found->kind) {
      case Lookup::kMissing:
        if (b.Description.Modified != 0)
          dirs.push_back({b.Description.Name, descriptionMetadata(b.Description)});
        break;
      case Lookup::kDirectory:
        break;
      default:
        return base::Fail(ErrDestinationNonDirectory);
    }
  }
  // The order among folders of equal depth does not matter.
  std::sort(dirs.begin(), dirs.end(), [](const newDirectory& a, const newDirectory& b) {
    return Depth(a.name) > Depth(b.name);
  });
  return destinationSnapshot(folder, std::move(*root), std::move(dirs));
}

std::vector<std::string> destinationSnapshot::restoreAfterCopy(
    const std::vector<Binding>& bindings) const {
  if (!root_.valid()) return {};
  for (const Binding& b : bindings) {
    auto found = LookUp(root_.get(), b.Description.Name);
    if (!found || found->kind == Lookup::kMissing || found->kind == Lookup::kLink)
      return {std::string(kWarnIncomplete)};
    const bool folder = (b.Description.Attributes & kAttrDirectory) != 0;
    if (!folder && (found->kind != Lookup::kFile || found->size != b.Description.Size))
      return {std::string(kWarnFileMismatch)};
    if (folder && found->kind != Lookup::kDirectory) return {std::string(kWarnFolderMissing)};
  }
  std::vector<std::string> warnings;
  for (const newDirectory& dir : newDirs_) {
    for (const std::string& w : filetransfer::RestoreMetadata(root_.get(), dir.name, dir.meta))
      warnings.push_back(dir.name + ": " + w);
  }
  return warnings;
}

}  // namespace virtualfilepipe
