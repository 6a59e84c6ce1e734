#include "companion/cspupdatepolicy/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "companion/internal/platform/fd.h"
#include "companion/internal/platform/files.h"
#include "companion/internal/platform/path.h"
#include "companion/internal/platform/system_error.h"

namespace cspupdatepolicy {
namespace {

struct Location {
  platform::Fd dir;
  std::string name;
};

base::Result<Location> openParent(std::string_view path) {
  base::Result<std::string> absolute = platform::AbsoluteClean(path);
  if (!absolute) return base::Fail(absolute.error());
  const std::string name(platform::BaseName(*absolute));
  if (!platform::ValidPathElement(name)) return base::Fail(platform::ErrPathElementRejected);
  base::Result<platform::Fd> dir = platform::OpenAncestorDirectory(platform::ParentPath(*absolute));
  if (!dir) return base::Fail(dir.error());
  return Location{*std::move(dir), name};
}

// Removes the temporary file unless it was published.
class TemporaryFile {
 public:
  TemporaryFile(int dirFd, std::string name) : dirFd_(dirFd), name_(std::move(name)) {}
  ~TemporaryFile() {
    if (!published_) ::unlinkat(dirFd_, name_.c_str(), 0);
  }
  void Published() { published_ = true; }

 private:
  int dirFd_;
  std::string name_;
  bool published_ = false;
};

}  // namespace

std::string TemporaryName(std::string_view policyFileName, long pid) {
  return std::string(policyFileName) + ".tmp-" + std::to_string(pid);
}

base::Result<Verified> Store::LoadWithKeys(std::span<const base::Bytes> keys) const {
  if (path_.empty()) return base::Fail(ErrStateUnknown);
  base::Result<Location> at = openParent(path_);
  if (!at) return base::Fail(ErrStateUnknown);
  base::Result<struct stat> entry = platform::StatEntryAt(at->dir.get(), at->name);
  if (!entry || !S_ISREG(entry->st_mode) || entry->st_size < 1 ||
      entry->st_size > static_cast<off_t>(kMaxEnvelopeBytes)) {
    return base::Fail(ErrStateUnknown);
  }
  base::Result<platform::Fd> fd = platform::OpenFileAt(at->dir.get(), at->name, O_RDONLY);
  if (!fd) return base::Fail(ErrStateUnknown);
  base::Result<struct stat> st = platform::StatDescriptor(fd->get());
  if (!st || !S_ISREG(st->st_mode) || st->st_size < 1 ||
      st->st_size > static_cast<off_t>(kMaxEnvelopeBytes)) {
    return base::Fail(ErrStateUnknown);
  }
  // One byte more than the bound shows a file that grew.
  base::Bytes bytes(kMaxEnvelopeBytes + 1);
  base::Result<std::size_t> got = platform::ReadInto(fd->get(), bytes);
  if (!got || *got != static_cast<std::size_t>(st->st_size)) return base::Fail(ErrStateUnknown);
  bytes.resize(*got);
  base::Result<Verified> v = VerifyWithKeys(bytes, keys);
  if (!v) return base::Fail(ErrStateUnknown);
  return v;
}

base::Error Store::ReplaceWithKeys(std::span<const base::Bytes> keys,
                                   const Verified& candidate) const {
  if (path_.empty() || candidate.body.revision == 0 || candidate.EnvelopeBytes.empty()) {
    return ErrCandidateUnavailable;
  }
  base::Result<Verified> fresh = VerifyWithKeys(candidate.EnvelopeBytes, keys);
  if (!fresh) return fresh.error();
  if (base::Result<Verified> stored = LoadWithKeys(keys)) {
    if (fresh->body.revision < stored->body.revision) return ErrRollback;
    if (fresh->body.revision == stored->body.revision) {
      return fresh->EnvelopeBytes == stored->EnvelopeBytes ? base::Error() : ErrSubstitution;
    }
  }
  base::Result<Location> at = openParent(path_);
  if (!at) return ErrDirectoryUnavailable;
  const std::string temporary = TemporaryName(at->name, static_cast<long>(::getpid()));
  // A name this process id left behind in a crash would make the exclusive
  // create fail forever; it can only be ours.
  ::unlinkat(at->dir.get(), temporary.c_str(), 0);
  base::Result<platform::Fd> out = platform::OpenFileAt(
      at->dir.get(), temporary, O_WRONLY | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
  if (!out) return out.error();
  TemporaryFile guard(at->dir.get(), temporary);
  if (base::Error err = platform::WriteAllTo(out->get(), fresh->EnvelopeBytes)) return err;
  if (base::Error err = platform::SyncDescriptor(out->get())) return err;
  if (::close(out->Release()) != 0) return platform::LastSystemFailure("close");
  if (base::Error err =
          platform::RenameAt(at->dir.get(), temporary, at->name, platform::RenameMode::kReplace)) {
    return err;
  }
  guard.Published();
  (void)platform::SyncDescriptor(at->dir.get());
  return {};
}

}  // namespace cspupdatepolicy
