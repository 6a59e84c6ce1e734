// Owner-only files and directories.
//
// The package creates, checks, writes and reads files and directories that only
// the current user may reach, for every private file the companion keeps
// outside the vault (workspaces, session files, lock and status files,
// temporary password material). Every object it hands back is owner-only:
//
//   - owned by the process's effective user;
//   - mode 0700 for a directory, 0600 for a file, with no POSIX ACL attribute
//     (no access ACL admitting others, no default ACL handing access on);
//   - of the kind asked for: a directory, or a regular file with exactly one
//     name (a second hard link is refused);
//   - not a symbolic link itself. Links among its ancestors are followed as
//     the kernel resolves them (a home folder reached through a link works);
//     a directory that a function checks or takes over (the parent given to
//     WriteExclusive and MkdirTemp included) must not be a link.
//
// All checks run on the open descriptor of the object itself, never on the
// path, so a name swapped for a link or another object between two steps is
// refused. Every open uses O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC and
// checks the type before reading, so a FIFO planted at a path never blocks.
//
// Callers rely on four things: the functions return the absolute, cleaned path
// they acted on; exclusive creation fails when the name exists; a read never
// returns more than the caller's bound; a directory made by MkdirTemp is new
// and was made by this call. A common pattern is MkdirTemp for a fresh private
// directory, WriteExclusive of a file inside it, and a rename of that file over
// its final name.
//
// Paths: each function first makes its path absolute (relative to the working
// directory) and cleans it lexically ("." and ".." elements, doubled "/"). The
// root "/" plays the part of a volume root and is refused as a directory.
//
// Words used on Linux: the access check that the error
// ErrHandleDACLRejected reports covers the mode bits and the POSIX ACL
// attributes, so its text says "access" where a Windows system says "DACL";
// "system error" means a platform::SystemError (errno), found with
// platform::ErrnoOf.
//
// The package keeps no state; any thread may call any function at any time.
// Races on names are settled by the kernel: exclusive creation (O_EXCL, mkdir)
// fails for the loser, and every check is made on the descriptor then used.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"
#include "companion/internal/platform/fd.h"

namespace ownerfile {

// Bounds: a WriteExclusive payload and a Read bound are 1 to 65536 bytes.
inline constexpr std::size_t kMaxFileSize = 65536;
// MkdirTemp tries this many random names before giving up.
inline constexpr int kTempAttempts = 8;

// The path cannot be made absolute, or is the root (directory operations).
inline const base::FixedError ErrDirectoryPathRejected{"owner-private directory path rejected"};
// An existing directory cannot be opened for the check or the take-over.
inline const base::FixedError ErrDirectoryUnavailable{"owner-private directory unavailable"};
// kTempAttempts random names in a row already existed (MkdirTemp).
inline const base::FixedError ErrDirectoryCollision{"owner-private directory collision"};
// The random source failed (MkdirTemp). The system source never fails, so this
// value is only there for callers that compare against it.
inline const base::FixedError ErrDirectoryRandomnessUnavailable{
    "owner-private directory randomness unavailable"};
inline const base::FixedError ErrFilePayloadRejected{"owner-private file payload rejected"};
// The path cannot be made absolute, names no file, or its last element is "."
// or "..".
inline const base::FixedError ErrFilePathRejected{"owner-private file path rejected"};
inline const base::FixedError ErrFileBoundRejected{"owner-private file bound rejected"};
// The file cannot be opened (Read, OpenReadWrite).
inline const base::FixedError ErrFileUnavailable{"owner-private file unavailable"};
// The exclusive create failed, also because the name exists.
inline const base::FixedError ErrFileCreateRejected{"owner-private file create rejected"};
// The opened file is not an owner-only regular file with one name, or is a link.
inline const base::FixedError ErrFileIdentityRejected{"owner-private file identity rejected"};
inline const base::FixedError ErrFileSizeRejected{"owner-private file size rejected"};
// Reading failed, or returned more than the bound (the file grew).
inline const base::FixedError ErrFileReadRejected{"owner-private file read rejected"};
// Write, flush or close failed.
inline const base::FixedError ErrFileWriteFailed{"owner-private file write failed"};
// A directory is not a directory, or is a link.
inline const base::FixedError ErrHandleIdentityRejected{"owner-private handle identity rejected"};
// A directory is owned by another user.
inline const base::FixedError ErrHandleOwnerRejected{"owner-private handle owner rejected"};
// A directory's mode is not exactly 0700, or it carries a POSIX ACL attribute.
inline const base::FixedError ErrHandleDACLRejected{"owner-private handle access rejected"};

// Creates the directory at `path` when it does not exist (its parent must
// exist), then makes it owner-only, whether new or old, and checks it. An
// existing directory of the user with wider access, or with ACL attributes, is
// taken over; one owned by another user is taken over only when the process may
// change owners (else the fchown SystemError).
// Returns the absolute cleaned path. Errors: ErrDirectoryPathRejected;
// ErrDirectoryUnavailable; the handle errors; system errors from opening the
// parent, creating and re-opening the directory, and changing its owner, mode
// or attributes.
base::Result<std::string> EnsureDirectory(std::string_view path);

// Creates an owner-only directory at `path`; if one exists already it is only
// checked, never changed, and refused unless owner-only. Returns the absolute
// cleaned path. Errors: as EnsureDirectory.
base::Result<std::string> CreateOrCheckDirectory(std::string_view path);

// Makes a new owner-only directory directly under `parent` (which goes through
// EnsureDirectory first), named `prefix` followed by 32 lower-case hexadecimal
// digits from 16 bytes of `random`, and returns its path. Up to kTempAttempts
// names are tried when earlier ones exist. Errors: EnsureDirectory's;
// ErrDirectoryPathRejected for a prefix holding "/" or a zero byte;
// ErrDirectoryCollision; the creation errors of CreateOrCheckDirectory.
base::Result<std::string> MkdirTemp(std::string_view parent, std::string_view prefix,
                                    base::Random& random = base::SystemRandom());

// Creates a new owner-only file at `path` holding exactly `data` (1 to 65536
// bytes), flushed to disk and closed; the parent directory goes through
// EnsureDirectory first. An existing name is never touched. A failed write
// leaves no file behind. Returns the absolute cleaned path.
// Errors: ErrFilePayloadRejected; ErrFilePathRejected; EnsureDirectory's errors
// for the parent; ErrFileCreateRejected; ErrFileIdentityRejected;
// ErrFileWriteFailed.
base::Result<std::string> WriteExclusive(std::string_view path, base::ByteView data);

// Opens the file at `path` for reading and writing, creating it owner-only when
// it does not exist; an existing file must be owner-only with one name. The
// caller owns the returned descriptor.
// Errors: ErrFilePathRejected; ErrFileUnavailable; ErrFileIdentityRejected.
base::Result<platform::Fd> OpenReadWrite(std::string_view path);

// The whole content of the existing owner-only file at `path`, which must hold
// at most `bound` bytes (1 to 65536). Never buffers more than bound + 1 bytes.
// Errors: ErrFileBoundRejected; ErrFilePathRejected; ErrFileUnavailable;
// ErrFileIdentityRejected (also for a link, a FIFO, a directory or a second
// hard link); ErrFileSizeRejected; ErrFileReadRejected.
base::Result<base::SecretBytes> Read(std::string_view path, std::size_t bound);

}  // namespace ownerfile
