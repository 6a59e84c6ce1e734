// Package root checks, private directories and run directory trees.
#include "companion/cspcompanionrecords/portable_root.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <vector>

#include "companion/internal/platform/fd.h"
#include "companion/internal/platform/file_security.h"
#include "companion/internal/platform/files.h"
#include "companion/internal/platform/path.h"
#include "companion/internal/platform/system_error.h"
#include "companion/internal/platform/user.h"

namespace cspcompanionrecords {
namespace {

constexpr std::string_view kRunPrefix = "run-";
constexpr std::size_t kRunHexDigits = 32;

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool realDirectory(const struct stat& st) { return S_ISDIR(st.st_mode); }

// Removes the directory `name` inside `parent` and everything below it. Each
// level is opened with O_NOFOLLOW, so a link inside is unlinked, never
// entered; an entry that turns out not to be a directory is unlinked.
base::Error removeTreeAt(int parent, std::string_view name) {
  auto dir = platform::OpenDirectoryAt(parent, name);
  if (!dir) {
    int code = platform::ErrnoOf(dir.error());
    if (code == ENOENT) return base::Error();
    if (code == ELOOP || code == ENOTDIR) return platform::UnlinkAt(parent, name);
    return dir.error();
  }
  auto names = platform::ListDirectory(dir->get());
  if (!names) return names.error();
  for (const std::string& entry : *names) {
    auto st = platform::StatEntryAt(dir->get(), entry);
    if (!st) {
      if (platform::ErrnoOf(st.error()) == ENOENT) continue;
      return st.error();
    }
    base::Error err = S_ISDIR(st->st_mode) ? removeTreeAt(dir->get(), entry)
                                           : platform::UnlinkAt(dir->get(), entry);
    if (err && platform::ErrnoOf(err) != ENOENT) return err;
  }
  base::Error err = platform::RemoveDirectoryAt(parent, name);
  if (err && platform::ErrnoOf(err) != ENOENT) return err;
  return base::Error();
}

// The run parent's descriptor, its links followed like the root's ancestors.
base::Result<platform::Fd> openRunParent(const std::string& cleanParent) {
  return platform::OpenAncestorDirectory(cleanParent);
}

base::Error removeRunRootAt(int parent, std::string_view name) {
  auto st = platform::StatEntryAt(parent, name);
  if (!st) {
    if (platform::ErrnoOf(st.error()) == ENOENT) return base::Error();
    return ErrRunCleanupTarget;
  }
  if (!realDirectory(*st)) return ErrRunCleanupTarget;
  return removeTreeAt(parent, name);
}

std::string hexDigits(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(kRunHexDigits);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace

bool isRunDirectoryName(std::string_view name) {
  if (name.size() != kRunPrefix.size() + kRunHexDigits || !name.starts_with(kRunPrefix))
    return false;
  for (char c : name.substr(kRunPrefix.size()))
    if (!isLowerHex(c)) return false;
  return true;
}

base::Result<std::string> securePackageRoot(std::string_view root) {
  auto clean = platform::AbsoluteClean(root);
  if (!clean || *clean == "/") return base::Fail(ErrPackageRootRejected);
  struct stat st{};
  if (::lstat(clean->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Fail(ErrPackageRootNotDirectory);
  return *clean;
}

base::Error ensurePrivateDirectory(const std::string& path) {
  std::string clean = platform::CleanPath(path);
  std::string name(platform::BaseName(clean));
  if (name.empty()) return ErrPrivateDirectoryRejected;
  auto parent = platform::OpenAncestorDirectory(platform::ParentPath(clean));
  if (!parent) return parent.error();
  if (base::Error err = platform::MakeDirectoryAt(parent->get(), name, 0700);
      err && platform::ErrnoOf(err) != EEXIST)
    return err;
  // The Windows layout relied on an owner-only ACL that Linux lacks: open the
  // directory itself (never a link), refuse another user's, and take back
  // group and other access from our own.
  auto dir = platform::OpenDirectoryAt(parent->get(), name);
  if (!dir) {
    int code = platform::ErrnoOf(dir.error());
    if (code == ELOOP || code == ENOTDIR) return ErrPrivateDirectoryRejected;
    return dir.error();
  }
  auto st = platform::StatDescriptor(dir->get());
  if (!st) return st.error();
  uid_t user = platform::EffectiveUser();
  if (!S_ISDIR(st->st_mode) || st->st_uid != user) return ErrPrivateDirectoryRejected;
  return platform::RestrictToOwnerMode(dir->get(), platform::ObjectKind::kDirectory, user);
}

base::Error cleanupStaleRuns(const std::string& runParent) {
  auto parent = openRunParent(platform::CleanPath(runParent));
  if (!parent) return parent.error();
  auto names = platform::ListDirectory(parent->get());
  if (!names) return names.error();
  for (const std::string& name : *names) {
    if (!isRunDirectoryName(name)) continue;
    auto st = platform::StatEntryAt(parent->get(), name);
    if (!st || !realDirectory(*st)) return ErrRunRemnant;
    if (base::Error err = removeRunRootAt(parent->get(), name)) return err;
  }
  return base::Error();
}

base::Result<std::string> createRunRoot(const std::string& runParent, base::Random& random) {
  std::string clean = platform::CleanPath(runParent);
  auto parent = openRunParent(clean);
  if (!parent) return base::Fail(parent.error());
  for (int attempt = 0; attempt < kRunDirectoryAttempts; ++attempt) {
    std::array<std::uint8_t, 16> bytes{};
    random.Fill(bytes);
    std::string name = std::string(kRunPrefix) + hexDigits(bytes);
    base::Error err = platform::MakeDirectoryAt(parent->get(), name, 0700);
    if (!err) return platform::JoinPath(clean, name);
    if (platform::ErrnoOf(err) != EEXIST) return base::Fail(err);
  }
  return base::Fail(ErrRunDirectoryCollision);
}

base::Error removeRunRoot(const std::string& runParent, const std::string& target) {
  if (runParent.empty() || target.empty()) return ErrRunCleanupRejected;
  auto parent = platform::AbsoluteClean(runParent);
  if (!parent) return parent.error();
  auto cleanTarget = platform::AbsoluteClean(target);
  if (!cleanTarget || platform::ParentPath(*cleanTarget) != *parent ||
      !isRunDirectoryName(platform::BaseName(*cleanTarget)))
    return ErrRunCleanupEscaped;
  auto dir = openRunParent(*parent);
  if (!dir) {
    // A run parent that is gone holds no run directory any more.
    if (platform::ErrnoOf(dir.error()) == ENOENT) return base::Error();
    return dir.error();
  }
  return removeRunRootAt(dir->get(), platform::BaseName(*cleanTarget));
}

}  // namespace cspcompanionrecords
