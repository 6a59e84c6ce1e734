// The tree check: every listed entry against what lies under the roots.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "companion/cmd/qs-companion/nativepackage/bounded_file_internal.h"
#include "companion/cmd/qs-companion/nativepackage/manifest_internal.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/nativepackage/paths_internal.h"
#include "companion/internal/platform/fd.h"
#include "companion/internal/platform/system_error.h"

namespace nativepackage {
namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Paths compared without regard to ASCII letter case (paths are ASCII only).
struct CaseFoldedHash {
  std::size_t operator()(std::string_view text) const {
    std::size_t h = 14695981039346656037ull;
    for (char c : text) h = (h ^ static_cast<unsigned char>(lowerASCII(c))) * 1099511628211ull;
    return h;
  }
};
struct CaseFoldedEqual {
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
    }
    return true;
  }
};
using CaseFoldedSet = std::unordered_set<std::string_view, CaseFoldedHash, CaseFoldedEqual>;
using CaseFoldedIndex =
    std::unordered_map<std::string_view, std::size_t, CaseFoldedHash, CaseFoldedEqual>;

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

class TreeCheck {
 public:
  TreeCheck(std::string_view root, const Manifest& manifest) : root_(root), manifest_(manifest) {}

  base::Error Run() {
    if (base::Error err = indexEntries()) return err;
    std::vector<std::string> rootPaths;
    if (base::Error err = checkRoots(rootPaths)) return err;
    for (std::size_t i = 0; i < rootPaths.size(); ++i) {
      const int fd = ::open(rootPaths[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return platform::LastSystemFailure("open");
      std::string relative = manifest_.roots[i];
      if (base::Error err = walk(platform::Fd(fd), relative)) return err;
    }
    if (met_ != manifest_.files.size()) return ErrUnavailableFile;
    return {};
  }

 private:
  base::Error indexEntries() {
    const auto& files = manifest_.files;
    byPath_.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string& path = files[i].path;
      if (!validProductRelativePath(path)) return ErrManifestPath;
      // One index, by the case-folded path: the first entry of each folded
      // path stays, so a later one equals it exactly or differs in case only.
      const auto [at, inserted] = byPath_.emplace(path, i);
      if (!inserted) return at->first == path ? ErrDuplicatePath : ErrCaseAmbiguousPath;
    }
    metFlags_.assign(files.size(), false);
    return {};
  }

  base::Error checkRoots(std::vector<std::string>& rootPaths) {
    CaseFoldedSet lower;
    for (const std::string& name : manifest_.roots) {
      if (!validProductRelativePath(name) || name.find('/') != std::string::npos) {
        return ErrManifestRoot;
      }
      if (!lower.insert(name).second) return ErrDuplicateRoot;
      base::Result<std::string> joined = productManifestPath(root_, name);
      if (!joined) return ErrManifestRoot;
      struct stat st{};
      if (::lstat(joined->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ErrRootUnavailable;
      rootPaths.push_back(*std::move(joined));
    }
    return {};
  }

  // Walks the open directory `dir` (manifest path `relative`) without
  // following links. `relative` is one buffer for the whole walk: each level
  // appends its names and restores it. The directory stream takes over
  // `dir`, so each level the walk is inside holds one descriptor and no path
  // of its own.
  base::Error walk(platform::Fd dir, std::string& relative) {
    const std::size_t base = relative.size();
    std::unique_ptr<DIR, CloseDir> list(::fdopendir(dir.get()));
    if (!list) return platform::LastSystemFailure("fdopendir");
    const int dirFd = dir.Release();
    for (;;) {
      errno = 0;
      const dirent* ent = ::readdir(list.get());
      if (ent == nullptr) {
        if (errno != 0) return platform::LastSystemFailure("readdir");
        break;
      }
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = ent->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (::fstatat(dirFd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
          type = DT_DIR;
        }
      }
      relative.resize(base);
      relative.push_back('/');
      relative.append(name);
      if (type == DT_DIR) {
        const int fd =
            ::openat(dirFd, ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return platform::LastSystemFailure("openat");
        if (base::Error err = walk(platform::Fd(fd), relative)) return err;
        continue;
      }
      // Letter case decides here: a name that differs from its entry in case
      // only is unlisted.
      const auto found = byPath_.find(std::string_view(relative));
      if (found == byPath_.end() || found->first != relative) return ErrUnlistedFile;
      if (metFlags_[found->second]) return ErrDuplicateTraversal;
      metFlags_[found->second] = true;
      ++met_;
      if (base::Error err =
              checkEntry(dirFd, ent->d_name, type, relative, manifest_.files[found->second])) {
        return err;
      }
    }
    return {};
  }

  // `type` is the directory's word on the entry; `relative` its path below
  // the package root.
  base::Error checkEntry(int dirFd, const char* name, unsigned char type, std::string_view relative,
                         const ManifestEntry& entry) {
    if (entry.type == "file" && type == DT_REG) return checkRegularFile(dirFd, name, entry);
    struct stat st{};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return ErrFileUnavailable;
    if (entry.type == "file") {
      if (!S_ISREG(st.st_mode) || entry.bytes < 0 || entry.bytes > kFileLimit ||
          entry.bytes != st.st_size || !validProductSHA256(entry.sha256) || !entry.target.empty()) {
        return ErrFileMetadata;
      }
      base::Result<RawFileHash> hash = hashBoundedAt(dirFd, name, kFileLimit);
      if (!hash || hash->bytes != static_cast<std::uint64_t>(entry.bytes) ||
          !digestMatchesHex(hash->digest, entry.sha256)) {
        return ErrFileIdentity;
      }
      return {};
    }
    if (entry.type == "symlink") {
      if (!S_ISLNK(st.st_mode) || entry.bytes != 0 || !entry.sha256.empty() || entry.executable ||
          !validProductRelativeTarget(entry.target)) {
        return ErrSymlinkMetadata;
      }
      char text[PATH_MAX];
      const ssize_t n = ::readlinkat(dirFd, name, text, sizeof text);
      if (n < 0 || static_cast<std::size_t>(n) >= sizeof text ||
          std::string_view(text, static_cast<std::size_t>(n)) != entry.target) {
        return ErrSymlinkIdentity;
      }
      const std::string absolute = root_ + "/" + std::string(relative);
      std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(absolute.c_str(), nullptr),
                                                           &std::free);
      if (!resolved || !containedIn(root_, resolved.get())) return ErrSymlinkEscaped;
      return {};
    }
    return ErrFileType;
  }

  // A "file" entry the directory lists as a regular file: its status is
  // taken on the descriptor the content is read from, which is opened
  // without following a link, so the status checked is the content's.
  base::Error checkRegularFile(int dirFd, const char* name, const ManifestEntry& entry) {
    if (entry.bytes < 0 || entry.bytes > kFileLimit || !validProductSHA256(entry.sha256) ||
        !entry.target.empty()) {
      return ErrFileMetadata;
    }
    base::Result<RawFileHash> hash = hashBoundedAt(dirFd, name, kFileLimit, entry.bytes);
    if (!hash) {
      if (base::Is(hash.error(), ErrEntryMetadata)) return ErrFileMetadata;
      if (base::Is(hash.error(), ErrEntryUnavailable)) return ErrFileUnavailable;
      return ErrFileIdentity;
    }
    if (hash->bytes != static_cast<std::uint64_t>(entry.bytes) ||
        !digestMatchesHex(hash->digest, entry.sha256)) {
      return ErrFileIdentity;
    }
    return {};
  }

  const std::string root_;
  const Manifest& manifest_;
  CaseFoldedIndex byPath_;  // views into manifest_
  std::vector<bool> metFlags_;
  std::size_t met_ = 0;
};

}  // namespace

base::Error verifyProductNativeManifestTree(std::string_view root, const Manifest& manifest) {
  return TreeCheck(root, manifest).Run();
}

}  // namespace nativepackage
