// The paste destination snapshot: which offered folders a paste is about to
// create, so that after a finished copy they get the offered times.
//
// Taken when the helper reports the folder Explorer pastes into; used when
// it reports a finished copy; closed after every outcome and when serving
// ends. Every lookup is relative to the destination held open as a root:
// the parent with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), the entry
// with fstatat(AT_SYMLINK_NOFOLLOW). Used only on the serving task.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "filebridge/internal/filetransfer/manifest.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/binding.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/rooted.h"

namespace virtualfilepipe {

inline const base::FixedError ErrDestinationNotAbsolute{"Explorer destination is not absolute"};
inline const base::FixedError ErrDestinationNotDirectory{
    "Explorer destination is not an ordinary directory"};
inline const base::FixedError ErrDestinationNonDirectory{
    "Explorer destination contains a non-directory at an offered directory path"};

inline constexpr std::string_view kWarnIncomplete =
    "Ordnerzeiten nicht korrigiert: Kopierziel unvollständig oder verändert";
inline constexpr std::string_view kWarnFileMismatch =
    "Ordnerzeiten nicht korrigiert: Zieldatei fehlt oder Größe weicht ab";
inline constexpr std::string_view kWarnFolderMissing =
    "Ordnerzeiten nicht korrigiert: Zielordner fehlt";

struct newDirectory {
  std::string name;  // backslash-joined, relative to the destination
  filetransfer::Metadata meta;
};

class destinationSnapshot {
 public:
  destinationSnapshot() = default;
  destinationSnapshot(std::string path, FD root, std::vector<newDirectory> dirs)
      : path_(std::move(path)), root_(std::move(root)), newDirs_(std::move(dirs)) {}

  // The folder exactly as the helper reported it.
  const std::string& path() const { return path_; }
  // Deepest first.
  const std::vector<newDirectory>& newDirs() const { return newDirs_; }
  bool open() const { return root_.valid(); }

  // Checks that every offered entry arrived (files of their size, folders as
  // folders; the first failing binding gives its one warning and nothing is
  // restored), then restores the recorded folders deepest first, each warning
  // led by the folder's name and ": ". Nothing once closed.
  std::vector<std::string> restoreAfterCopy(const std::vector<Binding>& bindings) const;

  // Releases the root; safe to repeat.
  void close() { root_.reset(); }

 private:
  std::string path_;
  FD root_;
  std::vector<newDirectory> newDirs_;
};

// Takes the snapshot of `folder` for the offered folders among `bindings`.
// Errors: ErrDestinationNotAbsolute; ErrDestinationNotDirectory for a
// missing folder, a link or a non-folder at `folder`; the open failure;
// ErrDestinationNonDirectory for a non-folder or a link at an offered folder
// path; any other lookup failure (a link on the way included).
base::Result<destinationSnapshot> captureDestination(const std::string& folder,
                                                     const std::vector<Binding>& bindings);

// The Metadata of an offered entry: file times from the Unix epoch on become
// times, earlier ones (0 included) stay unset; hidden and read-only from the
// attributes.
filetransfer::Metadata descriptionMetadata(const Description& d);

}  // namespace virtualfilepipe
