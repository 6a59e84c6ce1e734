#include "companion/cspbulk/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <vector>

#include "base/bytes.h"
#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspbulk/host_path.h"
#include "companion/internal/ownerfile/ownerfile.h"
#include "companion/internal/platform/file_security.h"
#include "companion/internal/platform/files.h"
#include "companion/internal/platform/path.h"
#include "companion/internal/platform/system_error.h"
#include "companion/internal/platform/user.h"

namespace cspbulk {
namespace {

constexpr std::string_view kUploadTempPrefix = ".qs-upload-";
constexpr std::string_view kUploadTempSuffix = ".tmp";

// A missing parent was made by someone else between the look and the move
// of the staged chain; the publication looks again.
const base::Error ErrParentRaceLost = base::Error::Fixed("workspace parent appeared meanwhile");

bool Missing(const base::Error& err) { return platform::ErrnoOf(err) == ENOENT; }

// `fixed` as the error shown, with `cause` kept in the chain for Is and As.
base::Error Because(const base::Error& fixed, const base::Error& cause) {
  return base::Error::Hiding(fixed.Message(), base::Join({fixed, cause}));
}

PathComponents Prefix(const PathComponents& path, std::size_t n) {
  return PathComponents(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n));
}

PathComponents DirectoryPart(const PathComponents& path) {
  return path.empty() ? path : Prefix(path, path.size() - 1);
}

}  // namespace

base::Result<std::shared_ptr<Workspace>> NewWorkspace(std::string_view path, std::uint64_t maximum,
                                                      WorkspaceOptions options) {
  if (maximum < 1 || maximum > MaxTransferSize) return base::Fail(ErrBoundedWorkspaceRequired);
  auto rootPath = ownerfile::EnsureDirectory(path);
  if (!rootPath) return base::Fail(Because(ErrWorkspaceUnavailable, rootPath.error()));
  auto root = ConfinedDirectory::Open(*rootPath, *options.files);
  if (!root) return base::Fail(ErrWorkspaceUnavailable);
  return std::shared_ptr<Workspace>(
      new Workspace(std::move(*rootPath), std::move(*root), maximum, options));
}

Workspace::Workspace(std::string rootPath, ConfinedDirectory root, std::uint64_t maximum,
                     WorkspaceOptions options)
    : rootPath_(std::move(rootPath)),
      root_(std::move(root)),
      maximum_(maximum),
      options_(options) {}

base::Result<PathComponents> Workspace::ResolveLocked(const PathComponents& cleaned,
                                                      bool regularFile) {
  for (std::size_t n = 1; n <= cleaned.size(); ++n) {
    auto entry = root_.Inspect(Prefix(cleaned, n));
    if (!entry) {
      if (Missing(entry.error())) break;  // nothing beyond it exists
      return base::Fail(ErrWorkspacePathIdentityRejected);
    }
    if (S_ISLNK(entry->st_mode)) return base::Fail(ErrWorkspacePathIdentityRejected);
    if (n < cleaned.size() && !S_ISDIR(entry->st_mode))
      return base::Fail(ErrWorkspaceParentNotDirectory);
  }
  if (regularFile) {
    auto entry = root_.Inspect(cleaned);
    if (!entry || !S_ISREG(entry->st_mode)) return base::Fail(ErrRegularWorkspaceFileRequired);
  }
  return cleaned;
}

base::Result<std::shared_ptr<PreparedFile>> Workspace::PrepareDownload(
    std::string_view path, std::string_view transferID) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrWorkspaceUnavailable);
  auto expanded = ExpandCurrentUserHome(path);
  if (!expanded) return base::Fail(expanded.error());

  base::Result<PathComponents> cleaned = base::Fail(ErrWorkspaceRelativePathRequired);
  if (IsHostAbsolute(*expanded)) {
    auto resolved = ResolveLinks(*expanded);
    if (!resolved) return base::Fail(ErrRegularHostFileRequired);
    auto relative = PathWithinRoot(rootPath_, *resolved);
    if (!relative)
      return PrepareFile(*expanded, transferID, DirectionDownload, maximum_, *options_.files);
    cleaned = CleanRootRelativeHostPath(*relative);
  } else {
    cleaned = CleanWorkspacePath(*expanded);
  }
  if (!cleaned) return base::Fail(cleaned.error());
  auto source = ResolveLocked(*cleaned, true);
  if (!source) return base::Fail(source.error());

  auto examined = root_.Inspect(*source);
  if (!examined || !S_ISREG(examined->st_mode) || examined->st_size < 0 ||
      static_cast<std::uint64_t>(examined->st_size) > maximum_)
    return base::Fail(ErrRegularWorkspaceFileRequired);
  auto file = root_.OpenRead(*source);
  if (!file) return base::Fail(ErrSourceUnavailable);
  return prepareOpenedFile(std::move(*file), *examined, transferID, DirectionDownload, maximum_,
                           *options_.files);
}

base::Error Workspace::ValidateDestinationLocked(const PathComponents& path) {
  auto entry = root_.Inspect(path);
  if (entry) return ErrUploadDestinationExists;
  if (Missing(entry.error())) return base::Error();
  return ErrUploadDestinationIdentityRejected;
}

base::Error Workspace::AuthorizeUpload(std::string_view destination, const Manifest& manifest) {
  if (manifest.Direction != DirectionUpload || manifest.Validate(maximum_))
    return ErrUploadAuthorizationRejected;
  std::lock_guard lock(mu_);
  if (closed_) return ErrWorkspaceUnavailable;
  auto expanded = ExpandCurrentUserHome(destination);
  if (!expanded) return expanded.error();

  UploadAuthorization upload;
  upload.manifest = manifest;
  // A workspace destination's path is cleaned now but its refusal waits for
  // the check of the transfer id, as every other rule of the path does.
  std::optional<base::Result<PathComponents>> workspacePath;
  if (IsHostAbsolute(*expanded)) {
    const std::string clean = platform::CleanPath(*expanded);
    auto directory = ResolveLinks(platform::ParentPath(clean));
    if (!directory) return ErrHostDestinationDirectoryUnavailable;
    const std::string joined =
        platform::CleanPath(platform::JoinPath(*directory, platform::BaseName(clean)));
    if (auto relative = PathWithinRoot(rootPath_, joined))
      workspacePath = CleanRootRelativeHostPath(*relative);
    else
      upload.hostPath = joined;
  } else {
    workspacePath = CleanWorkspacePath(*expanded);
  }

  if (uploads_.contains(manifest.TransferID)) return ErrUploadAlreadyAuthorized;

  if (!workspacePath) {
    // The directory stays open until publication: a rename or link put in its
    // place meanwhile cannot redirect the file.
    auto directory =
        ConfinedDirectory::OpenResolved(platform::ParentPath(upload.hostPath), *options_.files);
    if (!directory) return ErrHostDestinationDirectoryUnavailable;
    upload.hostName = std::string(platform::BaseName(upload.hostPath));
    if (!platform::ValidPathElement(upload.hostName)) return ErrHostDestinationExists;
    auto entry = directory->Inspect({upload.hostName});
    if (entry || !Missing(entry.error())) return ErrHostDestinationExists;
    upload.hostDirectory = std::move(*directory);
  } else {
    if (!*workspacePath) return workspacePath->error();
    auto resolved = ResolveLocked(**workspacePath, false);
    if (!resolved) return resolved.error();
    if (base::Error err = ValidateDestinationLocked(*resolved)) return err;
    upload.path = std::move(*resolved);
  }
  uploads_.emplace(manifest.TransferID, std::move(upload));
  return base::Error();
}

base::Result<std::string> Workspace::CommitUpload(std::string_view transferID,
                                                  std::string_view receivedPath) {
  if (receivedPath.empty()) return base::Fail(ErrVerifiedUploadUnavailable);
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrWorkspaceUnavailable);
  auto found = uploads_.find(transferID);
  if (found == uploads_.end()) return base::Fail(ErrUploadAuthorityUnavailable);
  const UploadAuthorization upload = std::move(found->second);
  uploads_.erase(found);

  // The received file must lie strictly inside the receive directory.
  if (!IsHostAbsolute(receivedPath)) return base::Fail(ErrVerifiedUploadIdentityRejected);
  const std::string clean = platform::CleanPath(receivedPath);
  const std::string prefix = rootPath_ + "/";
  if (clean.compare(0, prefix.size(), prefix) != 0)
    return base::Fail(ErrVerifiedUploadIdentityRejected);
  PathComponents received = platform::PathElements(clean.substr(prefix.size() - 1));
  if (received.size() < 2 || received.front() != kReceiveDirectoryName)
    return base::Fail(ErrVerifiedUploadIdentityRejected);
  auto entry = root_.Inspect(received);
  if (!entry || !S_ISREG(entry->st_mode) ||
      static_cast<std::uint64_t>(entry->st_size) != upload.manifest.TotalSize)
    return base::Fail(ErrVerifiedUploadIdentityRejected);

  if (!upload.hostPath.empty()) {
    if (base::Error err = PublishHostUploadLocked(upload, received)) return base::Fail(err);
    (void)root_.Remove(received);
    return upload.hostPath;
  }
  return PublishWorkspaceUploadLocked(upload, received);
}

PathComponents Workspace::TemporaryNameLocked() {
  std::array<std::uint8_t, 16> random{};
  options_.random->Fill(random);
  return {std::string(kUploadTempPrefix) + base::ToHex(random) + std::string(kUploadTempSuffix)};
}

base::Result<std::string> Workspace::PublishWorkspaceUploadLocked(const UploadAuthorization& upload,
                                                                  const PathComponents& received) {
  const PathComponents directory = DirectoryPart(upload.path);
  if (!directory.empty() &&
      (directory.front() == ".." || directory.front() == kReceiveDirectoryName))
    return base::Fail(ErrWorkspaceParentRejected);
  // A round lost to someone who made a missing parent meanwhile finds that
  // parent in place in the next, so one round more than there are parents
  // is enough.
  for (std::size_t round = 0; round <= directory.size(); ++round) {
    auto existing = ExistingParentsLocked(directory);
    if (!existing) return base::Fail(existing.error());
    if (*existing < directory.size()) {
      auto published = PublishWithNewParentsLocked(upload, received, *existing);
      if (!published && base::Is(published.error(), ErrParentRaceLost)) continue;
      return published;
    }
    if (base::Error err = ValidateDestinationLocked(upload.path)) return base::Fail(err);
    if (root_.Link(received, upload.path)) return base::Fail(ErrWorkspaceNoClobberFailed);
    auto dir = root_.OpenDirectory(directory);
    if (!dir) return base::Fail(Because(ErrPublicationUnflushed, dir.error()));
    if (base::Error err = root_.Sync(dir->get()))
      return base::Fail(Because(ErrPublicationUnflushed, err));
    (void)root_.Remove(received);
    return PublishedPath(upload.path);
  }
  return base::Fail(ErrWorkspaceParentCreationFailed);
}

base::Result<std::size_t> Workspace::ExistingParentsLocked(const PathComponents& directory) {
  for (std::size_t n = 1; n <= directory.size(); ++n) {
    auto entry = root_.Inspect(Prefix(directory, n));
    if (!entry && Missing(entry.error())) return n - 1;
    if (!entry || S_ISLNK(entry->st_mode) || !S_ISDIR(entry->st_mode))
      return base::Fail(ErrWorkspaceParentIdentityRejected);
  }
  return directory.size();
}

base::Result<std::string> Workspace::PublishWithNewParentsLocked(const UploadAuthorization& upload,
                                                                 const PathComponents& received,
                                                                 std::size_t existing) {
  const PathComponents directory = DirectoryPart(upload.path);
  // The missing parents are built in the receive directory, the file linked
  // into the innermost, and the whole chain moved into place by one rename:
  // a crash leaves either no new parent or the published file, never an
  // empty directory; a staged chain left behind is the receive store's to
  // clear when it next opens.
  PathComponents staged{std::string(kReceiveDirectoryName), TemporaryNameLocked().front()};
  std::vector<PathComponents> made;  // staged directories, outermost first
  PathComponents linked;             // the staged name of the file, once linked
  struct Unstage {
    const ConfinedDirectory& root;
    const std::vector<PathComponents>& made;
    const PathComponents& linked;
    bool keep = false;
    ~Unstage() {
      if (keep) return;
      if (!linked.empty()) (void)root.Remove(linked);
      for (auto it = made.rbegin(); it != made.rend(); ++it) (void)root.RemoveDirectory(*it);
    }
  } unstage{root_, made, linked};

  PathComponents at = staged;
  for (std::size_t n = existing; n < directory.size(); ++n) {
    if (n > existing) at.push_back(directory[n]);
    if (root_.MakeDirectory(at, 0700)) return base::Fail(ErrWorkspaceParentCreationFailed);
    made.push_back(at);
    // Owner-only whatever the umask gave it.
    auto created = root_.OpenDirectory(at);
    if (!created) return base::Fail(ErrWorkspaceParentIdentityRejected);
    if (base::Error err = platform::RestrictToOwnerMode(
            created->get(), platform::ObjectKind::kDirectory, platform::EffectiveUser()))
      return base::Fail(Because(ErrWorkspaceParentCreationFailed, err));
  }
  PathComponents file = at;
  file.push_back(upload.path.back());
  if (root_.Link(received, file)) return base::Fail(ErrWorkspaceNoClobberFailed);
  linked = file;
  // Each staged directory's names are made durable before the chain gets its
  // place, innermost first.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    auto dir = root_.OpenDirectory(*it);
    if (!dir) return base::Fail(Because(ErrWorkspaceParentCreationFailed, dir.error()));
    if (base::Error err = root_.Sync(dir->get()))
      return base::Fail(Because(ErrWorkspaceParentCreationFailed, err));
  }
  const PathComponents place = Prefix(directory, existing + 1);
  if (base::Error err = root_.MoveNoReplace(staged, place)) {
    if (platform::ErrnoOf(err) == EEXIST) return base::Fail(ErrParentRaceLost);
    return base::Fail(Because(ErrWorkspaceParentCreationFailed, err));
  }
  unstage.keep = true;
  auto holder = root_.OpenDirectory(Prefix(directory, existing));
  if (!holder) return base::Fail(Because(ErrPublicationUnflushed, holder.error()));
  if (base::Error err = root_.Sync(holder->get()))
    return base::Fail(Because(ErrPublicationUnflushed, err));
  (void)root_.Remove(received);
  return PublishedPath(upload.path);
}

base::Error Workspace::PublishHostUploadLocked(const UploadAuthorization& upload,
                                               const PathComponents& received) {
  const ConfinedDirectory& dir = upload.hostDirectory;
  auto existing = dir.Inspect({upload.hostName});
  if (existing || !Missing(existing.error())) return ErrHostDestinationExists;

  // Unnamed, the copy has no name in the user's directory until it is
  // complete and verified, so a crash leaves nothing there. A file system
  // without unnamed files gets a named temporary instead, removed on every
  // way out that runs.
  PathComponents temp;
  auto out = dir.CreateUnnamed(0600);
  if (!out && platform::UnnamedFilesUnsupported(out.error())) {
    temp = TemporaryNameLocked();
    out = dir.CreateExclusive(temp, 0600);
  }
  if (!out) return ErrHostTemporaryFileUnavailable;
  struct RemoveTemp {
    const ConfinedDirectory& dir;
    const PathComponents& name;
    ~RemoveTemp() {
      if (!name.empty()) (void)dir.Remove(name);
    }
  } removeTemp{dir, temp};
  if (platform::RestrictToOwnerMode(out->get(), platform::ObjectKind::kFile,
                                    platform::EffectiveUser()))
    return ErrHostTemporaryFileUnavailable;

  auto in = root_.OpenRead(received);
  if (!in) return ErrVerifiedUploadSourceUnavailable;

  platform::FileSystem& files = dir.files();
  base::Bytes buffer(MaxChunkSize);
  base::crypto::Sha256Hasher hasher;
  std::uint64_t copied = 0;
  bool ok = true;
  for (;;) {
    auto n = files.Read(in->get(), buffer);
    if (!n) {
      ok = false;
      break;
    }
    if (*n == 0) break;
    base::ByteView chunk(buffer.data(), *n);
    if (files.WriteAll(out->get(), chunk)) {
      ok = false;
      break;
    }
    hasher.Update(chunk);
    copied += *n;
  }
  base::crypto::Digest32 digest = hasher.Final();
  (void)files.Close(*in);
  if (ok && files.Sync(out->get())) ok = false;
  // A named temporary is closed before it is linked; an unnamed one can only
  // be named while open, and closes after (its bytes were flushed before it
  // had a name, so that close has nothing left to report).
  if (!temp.empty() && files.Close(*out)) ok = false;
  const bool matches = copied == upload.manifest.TotalSize &&
                       base::crypto::ConstantTimeEqual(digest, upload.manifest.SHA256);
  base::Wipe(digest);
  if (!ok || !matches) return ErrHostUploadVerificationFailed;

  if (temp.empty()) {
    base::Error linked = dir.LinkOpenFile(out->get(), {upload.hostName});
    (void)files.Close(*out);
    if (linked) return ErrHostNoClobberFailed;
  } else {
    if (dir.Link(temp, {upload.hostName})) return ErrHostNoClobberFailed;
    (void)dir.Remove(temp);
  }
  // One flush makes both the new name and the removed temporary name durable.
  if (base::Error err = dir.Sync(dir.fd())) return Because(ErrPublicationUnflushed, err);
  return base::Error();
}

void Workspace::CancelUpload(std::string_view transferID) {
  std::lock_guard lock(mu_);
  if (auto found = uploads_.find(transferID); found != uploads_.end()) uploads_.erase(found);
}

void Workspace::CancelAll() {
  std::lock_guard lock(mu_);
  uploads_.clear();
}

base::Error Workspace::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Error();
  closed_ = true;
  uploads_.clear();
  return root_.Close();
}

}  // namespace cspbulk
