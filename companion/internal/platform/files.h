// Descriptor-relative file operations that never follow a link at the object.
//
// Every open of an object carries kSafeOpenFlags: a symbolic link is refused
// (ELOOP), a FIFO or device opens without waiting for a peer, no terminal
// becomes the controlling one, and no descriptor leaks into a child process.
// Later steps work relative to the directory descriptor that was checked, not
// to a path that could be swapped in between.
//
// Two ways to reach the directory an object lies in: OpenDirectoryPath walks
// the path one element at a time and refuses a link anywhere on it;
// OpenAncestorDirectory lets the kernel resolve the path, links included, for
// callers that check only the object itself (a home folder reached through a
// link is common and harmless there).
//
// Errors are SystemErrors (system_error.h) unless said otherwise.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/internal/platform/fd.h"

namespace platform {

inline constexpr int kSafeOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// A path element given to an *At function was empty, ".", "..", or held "/" or
// a zero byte.
inline const base::FixedError ErrPathElementRejected{"path element rejected"};

// True for an element that names one entry of a directory.
bool ValidPathElement(std::string_view name);

// The root directory "/".
base::Result<Fd> OpenRootDirectory();

// Opens the directory `name` inside `dirFd` for reading (O_DIRECTORY). A link
// gives ELOOP, a non-directory ENOTDIR.
base::Result<Fd> OpenDirectoryAt(int dirFd, std::string_view name);

// Opens the directory at a cleaned absolute path, element by element from the
// root; the directories on the way need only search permission. With `createMissing`, an element
// that does not exist is made with mode 0700 (the caller's umask applies) and opened; one made
// concurrently by someone else is opened as found.
base::Result<Fd> OpenDirectoryPath(std::string_view cleanAbsolute, bool createMissing = false);

// Opens the directory at a cleaned absolute path, following symbolic links on
// the way and in its last element. The path is cleaned lexically first, so a
// ".." never climbs out of a link's target. ENOENT, ENOTDIR and the like are
// returned as the kernel gives them.
base::Result<Fd> OpenAncestorDirectory(std::string_view cleanAbsolute);

// Opens `name` inside `dirFd` with `access` (O_RDONLY, O_RDWR, optionally O_CREAT
// and O_EXCL) plus kSafeOpenFlags; `mode` applies when the file is created.
base::Result<Fd> OpenFileAt(int dirFd, std::string_view name, int access, mode_t mode = 0);

base::Error MakeDirectoryAt(int dirFd, std::string_view name, mode_t mode);
base::Error RemoveDirectoryAt(int dirFd, std::string_view name);
base::Error UnlinkAt(int dirFd, std::string_view name);

enum class RenameMode { kReplace, kNoReplace };

// Renames `from` to `to`, both inside `dirFd`. kNoReplace uses
// renameat2(RENAME_NOREPLACE): an existing `to` gives EEXIST and is untouched.
base::Error RenameAt(int dirFd, std::string_view from, std::string_view to, RenameMode mode);

// RenameAt from `from` inside `fromDirFd` to `to` inside `toDirFd` (one file
// system: EXDEV otherwise). Also moves a directory with what it holds.
base::Error RenameBetween(int fromDirFd, std::string_view from, int toDirFd, std::string_view to,
                          RenameMode mode);

// Makes `to` inside `toDirFd` a new name of the file `from` inside
// `fromDirFd` (linkat without AT_SYMLINK_FOLLOW). An existing `to`, even a
// link, gives EEXIST and is untouched.
base::Error LinkAt(int fromDirFd, std::string_view from, int toDirFd, std::string_view to);

// Opens a new regular file that has no name yet in the directory `dirFd`
// (O_TMPFILE) with `access` (O_WRONLY or O_RDWR) plus kSafeOpenFlags and
// `mode`. Until LinkDescriptorAt names it, no crash can leave it behind: it
// goes with its last descriptor. A file system without such files answers
// EOPNOTSUPP (a kernel that predates them, EISDIR).
base::Result<Fd> OpenUnnamedFileAt(int dirFd, int access, mode_t mode);

// True for the errors of OpenUnnamedFileAt that mean the file system has no
// unnamed files, as opposed to a refusal of this directory.
bool UnnamedFilesUnsupported(const base::Error& err);

// Makes `to` inside `toDirFd` a name of the file open at `fd` (linkat of the
// descriptor's /proc/self/fd entry): how an unnamed file is published. An
// existing `to`, even a link, gives EEXIST and is untouched.
base::Error LinkDescriptorAt(int fd, int toDirFd, std::string_view to);

// fsync of a file or directory descriptor.
base::Error SyncDescriptor(int fd);

// Writes all of `data`, looping over partial writes.
base::Error WriteAllTo(int fd, base::ByteView data);

// Reads until `buf` is full or the file ends; returns the count read.
base::Result<std::size_t> ReadInto(int fd, base::MutableByteView buf);

// ReadInto from `offset` on (pread): the descriptor's own offset is left
// alone, so a file opened for appending can be read back.
base::Result<std::size_t> ReadIntoAt(int fd, base::MutableByteView buf, off_t offset);

base::Result<struct stat> StatDescriptor(int fd);

// The entry `name` of a directory itself, never following a link (fstatat with
// AT_SYMLINK_NOFOLLOW): tells a link from what it points to.
base::Result<struct stat> StatEntryAt(int dirFd, std::string_view name);

// True when `name` inside `dirFd` (not followed if a link) is the root of a
// mount, a bind mount of the same file system included, whose device number
// matches its parent's. False where the kernel cannot tell (before 5.8).
base::Result<bool> MountRootAt(int dirFd, std::string_view name);

// The names in a directory, without "." and "..".
base::Result<std::vector<std::string>> ListDirectory(int dirFd);

}  // namespace platform
