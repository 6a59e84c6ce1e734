#include "companion/cspbulk/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "base/bytes.h"
#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspbulk/host_path.h"
#include "companion/internal/ownerfile/ownerfile.h"
#include "companion/internal/platform/file_security.h"
#include "companion/internal/platform/path.h"
#include "companion/internal/platform/system_error.h"
#include "companion/internal/platform/user.h"

namespace cspbulk {
namespace {

constexpr std::string_view kUploadTempPrefix = ".qs-upload-";
constexpr std::string_view kUploadTempSuffix = ".tmp";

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
    : rootPath_(std::move(rootPath)), root_(std::move(root)), maximum_(maximum), options_(options) {}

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
    const std::string joined = platform::CleanPath(
        platform::JoinPath(*directory, platform::BaseName(clean)));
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
    auto directory = ConfinedDirectory::OpenResolved(platform::ParentPath(upload.hostPath),
                                                     *options_.files);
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

base::Result<std::string> Workspace::PublishWorkspaceUploadLocked(
    const UploadAuthorization& upload, const PathComponents& received) {
  const PathComponents directory = DirectoryPart(upload.path);
  if (base::Error err = EnsureParentLocked(directory)) return base::Fail(err);
  if (base::Error err = ValidateDestinationLocked(upload.path)) return base::Fail(err);
  if (root_.Link(received, upload.path)) return base::Fail(ErrWorkspaceNoClobberFailed);
  auto dir = root_.OpenDirectory(directory);
  if (!dir) return base::Fail(Because(ErrPublicationUnflushed, dir.error()));
  if (base::Error err = root_.Sync(dir->get()))
    return base::Fail(Because(ErrPublicationUnflushed, err));
  (void)root_.Remove(received);
  return PublishedPath(upload.path);
}

base::Error Workspace::EnsureParentLocked(const PathComponents& directory) {
  if (directory.empty()) return base::Error();
  if (directory.front() == ".." || directory.front() == kReceiveDirectoryName)
    return ErrWorkspaceParentRejected;
  for (std::size_t n = 1; n <= directory.size(); ++n) {
    const PathComponents prefix = Prefix(directory, n);
    base::Error made = root_.MakeDirectory(prefix, 0700);
    if (made && platform::ErrnoOf(made) != EEXIST) return ErrWorkspaceParentCreationFailed;
    if (!made) {
      // New: owner-only whatever the umask gave it, and its name made durable
      // in the directory that holds it.
      auto created = root_.OpenDirectory(prefix);
      if (!created) return ErrWorkspaceParentIdentityRejected;
      if (base::Error err = platform::RestrictToOwnerMode(created->get(),
                                                          platform::ObjectKind::kDirectory,
                                                          platform::EffectiveUser()))
        return Because(ErrWorkspaceParentCreationFailed, err);
      auto holder = root_.OpenDirectory(Prefix(directory, n - 1));
      if (!holder) return Because(ErrWorkspaceParentCreationFailed, holder.error());
      if (base::Error err = root_.Sync(holder->get()))
        return Because(ErrWorkspaceParentCreationFailed, err);
    }
    auto entry = root_.Inspect(prefix);
    if (!entry || S_ISLNK(entry->st_mode) || !S_ISDIR(entry->st_mode))
      return ErrWorkspaceParentIdentityRejected;
  }
  return base::Error();
}

base::Error Workspace::PublishHostUploadLocked(const UploadAuthorization& upload,
                                               const PathComponents& received) {
  const ConfinedDirectory& dir = upload.hostDirectory;
  auto existing = dir.Inspect({upload.hostName});
  if (existing || !Missing(existing.error())) return ErrHostDestinationExists;

  std::array<std::uint8_t, 16> random{};
  options_.random->Fill(random);
  const PathComponents temp{std::string(kUploadTempPrefix) + base::ToHex(random) +
                            std::string(kUploadTempSuffix)};
  auto out = dir.CreateExclusive(temp, 0600);
  if (!out) return ErrHostTemporaryFileUnavailable;
  // From here the temporary name goes on every way out; after the link the
  // data stays reachable under the destination name.
  struct RemoveTemp {
    const ConfinedDirectory& dir;
    const PathComponents& name;
    ~RemoveTemp() { (void)dir.Remove(name); }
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
  if (files.Close(*out)) ok = false;
  const bool matches = copied == upload.manifest.TotalSize &&
                       base::crypto::ConstantTimeEqual(digest, upload.manifest.SHA256);
  base::Wipe(digest);
  if (!ok || !matches) return ErrHostUploadVerificationFailed;

  if (dir.Link(temp, {upload.hostName})) return ErrHostNoClobberFailed;
  (void)dir.Remove(temp);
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
