// The portable package directory: its root, the private "data" and "run"
// directories, and the per-process run directories inside "run".
//
//   root/            made by the user: an existing real directory, not "/"
//     data/          0700, holds the vault root "vault"
//     run/           0700, the run parent
//       run-<32 hex> one private directory per running process
//
// A run directory name is exactly "run-" followed by 32 characters from 0-9
// and a-f. Directories are checked and trees are removed through descriptors
// (openat with O_NOFOLLOW, unlinkat): a symbolic link planted anywhere inside
// a run directory is removed as a link and never followed, so nothing outside
// the tree is touched. Links among the root's ancestors are followed after
// lexical cleaning; the root itself, "data", "run" and every run directory
// must not be links.
//
// On Linux the volume root is "/" (the cleaned absolute path), and a private
// directory is one owned by this process's user with mode 0700 and no POSIX
// ACL attributes.
//
// Stateless; safe for concurrent use on different run parents.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"

namespace cspcompanionrecords {

inline const base::FixedError ErrPackageRootRejected{"portable package root rejected"};
inline const base::FixedError ErrPackageRootNotDirectory{
    "portable package root must be an existing real directory"};
inline const base::FixedError ErrPrivateDirectoryRejected{
    "portable package private directory rejected"};
inline const base::FixedError ErrRunRemnant{"portable package run remnant rejected"};
inline const base::FixedError ErrRunDirectoryCollision{"portable package run directory collision"};
inline const base::FixedError ErrRunCleanupRejected{"portable package run cleanup rejected"};
inline const base::FixedError ErrRunCleanupEscaped{"portable package run cleanup escaped its root"};
inline const base::FixedError ErrRunCleanupTarget{"portable package run cleanup target rejected"};

inline constexpr int kRunDirectoryAttempts = 8;

// True exactly for "run-" followed by 32 lower-case hexadecimal digits.
bool isRunDirectoryName(std::string_view name);

// The root cleaned and made absolute. Errors: ErrPackageRootRejected (it
// cannot be made absolute, or it is "/"); ErrPackageRootNotDirectory (absent,
// not a directory, or a symbolic link, read with lstat).
base::Result<std::string> securePackageRoot(std::string_view root);

// Makes `path` (cleaned, absolute) a private directory: created with mode
// 0700 unless it exists, then opened without following a link. Errors: the
// creation's error other than EEXIST, unchanged; ErrPrivateDirectoryRejected
// (a link, not a directory, or owned by another user); the mode change's.
// A directory of our own loses its group and other bits and its ACLs.
base::Error ensurePrivateDirectory(const std::string& path);

// Removes every run directory left in `runParent` by earlier processes;
// other names stay. Errors: the listing's, unchanged; ErrRunRemnant (an
// entry of a run directory name that is not a real directory, or whose
// status cannot be read); removeRunRoot's.
base::Error cleanupStaleRuns(const std::string& runParent);

// Creates a new run directory (mode 0700) in `runParent` and returns its
// path. At most kRunDirectoryAttempts names of 16 random bytes each; an
// existing name draws again. Errors: the creation's other than EEXIST;
// ErrRunDirectoryCollision after the last attempt.
base::Result<std::string> createRunRoot(const std::string& runParent,
                                        base::Random& random = base::SystemRandom());

// Removes `target` and everything below it. `target` must be a run directory
// name directly inside `runParent`. A target already gone is no error.
// Errors: ErrRunCleanupRejected (an empty argument); the run parent's path
// error; ErrRunCleanupEscaped (another parent or name form: nothing is
// removed); ErrRunCleanupTarget (the target is not a real directory); the
// removal's error.
base::Error removeRunRoot(const std::string& runParent, const std::string& target);

}  // namespace cspcompanionrecords
