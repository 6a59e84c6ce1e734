// Giving an existing file or folder the times and attributes of a Metadata
// record, inside a folder opened as a root, never following a link on the way.
//
//   int root = ::open(dest, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
//   for (const std::string& w : filetransfer::RestoreMetadata(root, "a\\b", meta)) warn(w);
//
// The name is relative to the root, its components separated by "\" or "/".
// Each component is opened with openat(O_PATH | O_NOFOLLOW) from the one
// before it and checked with fstat: a symbolic link anywhere on the path is
// refused as a junction would be. On Linux:
//   - access and write times are set with utimensat(parent, name,
//     AT_SYMLINK_NOFOLLOW); an unset access time takes the write time, and an
//     unset write time is left as it is (UTIME_OMIT);
//   - a creation time cannot be set and is skipped without a warning;
//   - "hidden" has no attribute here and is ignored;
//   - "read-only" clears the write bits of a regular file; a folder keeps
//     its mode (clearing it would lock the user out of it);
//   - Mode is not applied.
// Nothing here fails: every problem becomes a German warning for the caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "filebridge/internal/filetransfer/manifest.h"

namespace filetransfer {

inline const base::FixedError ErrInvalidArgument{"invalid argument"};
inline const base::FixedError ErrMetadataJunction{
    "Metadatenziel enthält eine Junction oder einen Reparse Point"};

inline constexpr std::string_view kWarnTimes =
    "Dateizeiten konnten nicht vollständig gesetzt werden: ";
inline constexpr std::string_view kWarnTarget = "Metadatenziel ohne Junction nicht erreichbar: ";
inline constexpr std::string_view kWarnReadAttributes = "Dateiattribute lesen: ";
inline constexpr std::string_view kWarnAttributes = "Dateiattribute: ";

// The target of a metadata step: its parent folder and its own last name,
// both held open (O_PATH); the target itself is known not to be a link.
class MetadataTarget {
 public:
  MetadataTarget(int parent, int target, std::string name)
      : parent_(parent), target_(target), name_(std::move(name)) {}
  MetadataTarget(MetadataTarget&& other) noexcept;
  MetadataTarget& operator=(MetadataTarget&&) = delete;
  ~MetadataTarget();
  int parent() const { return parent_; }
  int target() const { return target_; }
  const std::string& name() const { return name_; }

 private:
  int parent_ = -1;
  int target_ = -1;
  std::string name_;
};

// Opens the target below `root`. Errors: ErrInvalidArgument for an absolute
// name or a component that is empty, ".", ".." or holds ":" (nothing is
// opened then); ErrMetadataJunction for a link on the path; the system's
// error for a component that cannot be opened or a parent that is not a
// folder.
base::Result<MetadataTarget> openMetadataTarget(int root, std::string_view name);

// Sets the access and write times (UTIME_OMIT for an unset one).
base::Error setFileTimes(int root, std::string_view name, const Time& accessed,
                         const Time& modified);

// The attribute step: the read-only rule above.
std::vector<std::string> nativeApplyMetadata(int root, std::string_view name, const Metadata& meta);

// The times, then the attributes; an empty list when everything was applied.
std::vector<std::string> applyMetadata(int root, std::string_view name, const Metadata& meta);
std::vector<std::string> RestoreMetadata(int root, std::string_view name, const Metadata& meta);

}  // namespace filetransfer
