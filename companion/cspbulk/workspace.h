// Workspace: the companion-side file area of one application channel.
//
// The transfer operations use it to find, open and hash the source of a
// download, to record where an announced upload may be published, and to
// publish a received file once the receive store verified it. It decides which
// paths an agent may name, keeps the receive store's directory
// (".qs-bulk-receive" directly under the root) out of reach, bounds file sizes
// and never overwrites an existing file.
//
// Paths. An agent names a file either by a workspace path, relative and taken
// beneath the root ("/" and "\" both separate components, workspace_path.h), or
// by a host path, absolute ("/..."), or beginning with "~/" or "~\" for the
// home directory; in a host path "\" is an ordinary character of a Linux name
// (host_path.h). A host path that lands inside the root, also through a link,
// is handled as the workspace path it names, with every workspace rule.
//
// On disk. Every workspace access goes through one confined handle on the root
// (workspace_dir.h): components are opened one by one without following a
// link, so an existing component that is a symbolic link (on Linux the only
// kind of reparse point) is refused with "workspace path identity rejected".
// The only step that creates a published name is a hard link (linkat), which
// fails with EEXIST rather than replace or follow an existing name, a planted
// link included; the existence checks before it only give a clearer message
// sooner. A workspace upload becomes the received file itself (a second name
// of the same inode, no copy); a host upload is copied into an owner-only
// (0600) file beside the destination, checked against the manifest, flushed
// and linked to its name.
//
// Crashes. A publication killed at any point leaves nothing in a directory
// the agent named but, possibly, the whole published file. The host copy is
// an unnamed file (O_TMPFILE) until its link; only on a file system without
// unnamed files is it a named temporary ".qs-upload-<32 hex>.tmp", removed on
// every way out that runs. Parents a workspace destination lacks are built in
// the receive directory (as ".qs-bulk-receive/.qs-upload-<32 hex>.tmp/..."),
// the file linked into the innermost, and the chain moved into place by one
// rename that never replaces: there is no moment at which a new parent stands
// empty, and no directory is ever removed that this publication did not make
// and still holds in the receive directory. What a crash leaves in the
// receive directory, the receive store clears when it next opens.
//
// Durability. A new name is durable only once its directory is flushed, so
// every publication flushes what it changed before CommitUpload returns (and
// so before the acknowledgement goes out): a staged chain's directories,
// innermost first, then the directory the chain (or the file) was placed in.
//
// Upload authorisations. AuthorizeUpload records where a transfer will be
// published; CommitUpload consumes the record whatever its outcome, and
// CancelUpload, CancelAll and Close drop records. A host destination keeps the
// open descriptor of its directory from authorisation to publication, so the
// directory cannot be swapped by a rename or a link in between; a workspace
// destination is reached from the root handle (kept from NewWorkspace), since
// its parents may only be created at publication.
//
// Locking. One mutex serialises every operation, including the whole copy of
// a host publication; the workspace calls nothing outside itself while holding
// it. Callers: the transfer operations' call tasks, the controller's receive
// path (through the verified-file callback) and the channel's close.
//
//   auto ws = cspbulk::NewWorkspace(root, cspbulk::MaxTransferSize);
//   (*ws)->AuthorizeUpload("out/report.pdf", manifest);     // at the call
//   auto published = (*ws)->CommitUpload(id, receivedPath);  // once verified
//   (*ws)->Close();                                          // channel closed
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"
#include "companion/cspbulk/file_sender.h"
#include "companion/cspbulk/messages.h"
#include "companion/cspbulk/workspace_dir.h"
#include "companion/cspbulk/workspace_errors.h"
#include "companion/cspbulk/workspace_path.h"
#include "companion/internal/platform/file_system.h"

namespace cspbulk {

// The file system and random source a workspace uses; tests replace them.
struct WorkspaceOptions {
  platform::FileSystem* files = &platform::SystemFileSystem();
  base::Random* random = &base::SystemRandom();
};

class Workspace {
 public:
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // Finds the source of a download, opens and hashes it, and returns it ready
  // to stream with a manifest of direction download, `transferID`, its size
  // and its SHA-256. A host path outside the root is prepared by path
  // (PrepareFile, which refuses a link at the file itself); a workspace path,
  // or a host path inside the root, is opened through the root handle.
  // Errors: ErrWorkspaceUnavailable; ErrHomeDirectoryUnavailable;
  // ErrRegularHostFileRequired (an absolute path that does not resolve, also a
  // missing file); the resolve errors; ErrRegularWorkspaceFileRequired
  // (missing, not a regular file, a link, or above the maximum);
  // ErrSourceUnavailable; and those of PrepareFile and prepareOpenedFile.
  base::Result<std::shared_ptr<PreparedFile>> PrepareDownload(std::string_view path,
                                                              std::string_view transferID);

  // Records where the upload `manifest` describes will be published.
  // Errors: ErrUploadAuthorizationRejected (not an upload manifest, or over
  // the maximum); ErrWorkspaceUnavailable; ErrHomeDirectoryUnavailable;
  // ErrHostDestinationDirectoryUnavailable; ErrUploadAlreadyAuthorized;
  // ErrHostDestinationExists; the resolve errors (ErrWorkspaceRelativePathRequired,
  // ErrPathEscapesWorkspace, ErrPrivateReceivePathRejected,
  // ErrWorkspacePathIdentityRejected, ErrWorkspaceParentNotDirectory);
  // ErrUploadDestinationExists; ErrUploadDestinationIdentityRejected.
  base::Error AuthorizeUpload(std::string_view destination, const Manifest& manifest);

  // Publishes the verified received file at `receivedPath` (inside the
  // receive directory) for the authorised upload `transferID`, and returns the
  // published path: the host path, or the workspace path with "/" separators.
  // The authorisation is consumed whatever the outcome; a failure leaves the
  // received file for the receive store and never touches an existing file.
  // Errors: ErrVerifiedUploadUnavailable; ErrWorkspaceUnavailable;
  // ErrUploadAuthorityUnavailable; ErrVerifiedUploadIdentityRejected; for a
  // workspace destination ErrWorkspaceParentRejected,
  // ErrWorkspaceParentCreationFailed, ErrWorkspaceParentIdentityRejected,
  // ErrUploadDestinationExists, ErrUploadDestinationIdentityRejected,
  // ErrWorkspaceNoClobberFailed; for a host destination
  // ErrHostDestinationExists, ErrHostTemporaryIdentityUnavailable,
  // ErrHostTemporaryFileUnavailable, ErrVerifiedUploadSourceUnavailable,
  // ErrHostUploadVerificationFailed, ErrHostNoClobberFailed; and
  // ErrPublicationUnflushed when the new name is in place but its directory
  // could not be flushed.
  base::Result<std::string> CommitUpload(std::string_view transferID,
                                         std::string_view receivedPath);

  // Drops the authorisation of `transferID`, if any; also after Close.
  void CancelUpload(std::string_view transferID);
  // Drops every authorisation; also after Close.
  void CancelAll();

  // Marks the workspace closed, drops every authorisation and closes the root
  // handle, answering that close's error. A second Close answers no error.
  base::Error Close();

  // The absolute root path as the owner-only directory call returned it.
  const std::string& rootPath() const { return rootPath_; }

 private:
  friend base::Result<std::shared_ptr<Workspace>> NewWorkspace(std::string_view path,
                                                               std::uint64_t maximum,
                                                               WorkspaceOptions options);
  struct UploadAuthorization {
    Manifest manifest;
    PathComponents path;              // workspace destination, or empty
    std::string hostPath;             // host destination, or empty
    ConfinedDirectory hostDirectory;  // open from authorisation to publication
    std::string hostName;             // the destination's name in hostDirectory
  };

  Workspace(std::string rootPath, ConfinedDirectory root, std::uint64_t maximum,
            WorkspaceOptions options);

  base::Result<PathComponents> ResolveLocked(const PathComponents& cleaned, bool regularFile);
  base::Error ValidateDestinationLocked(const PathComponents& path);
  base::Result<std::size_t> ExistingParentsLocked(const PathComponents& directory);
  base::Result<std::string> PublishWithNewParentsLocked(const UploadAuthorization& upload,
                                                        const PathComponents& received,
                                                        std::size_t existing);
  PathComponents TemporaryNameLocked();
  base::Error PublishHostUploadLocked(const UploadAuthorization& upload,
                                      const PathComponents& received);
  base::Result<std::string> PublishWorkspaceUploadLocked(const UploadAuthorization& upload,
                                                         const PathComponents& received);

  std::mutex mu_;
  const std::string rootPath_;
  ConfinedDirectory root_;
  const std::uint64_t maximum_;
  const WorkspaceOptions options_;
  std::map<std::string, UploadAuthorization, std::less<>> uploads_;
  bool closed_ = false;
};

// Makes `path` an owner-only directory (ownerfile::EnsureDirectory) and opens
// it as the workspace root. The maximum bounds every file, 1 to
// MaxTransferSize. Errors: ErrBoundedWorkspaceRequired; ErrWorkspaceUnavailable.
base::Result<std::shared_ptr<Workspace>> NewWorkspace(std::string_view path, std::uint64_t maximum,
                                                      WorkspaceOptions options = {});

}  // namespace cspbulk
