// The shared steps of the owner-only operations: the descriptor check and the
// directory operations that the public functions build on. Internal to the
// package.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "companion/internal/platform/fd.h"
#include "companion/internal/platform/file_security.h"

namespace ownerfile::internal {

// Checks the object behind `fd` for `kind`: directory failures give the handle
// errors, file failures ErrFileIdentityRejected; a failed attribute read is
// passed through for directories.
base::Error ValidateOwnerHandle(int fd, platform::ObjectKind kind);

// Creates the directory `name` inside `parentFd` owner-only and checks it.
// Returns its descriptor. The mkdir error is returned unchanged (EEXIST for an
// existing name); a directory that cannot be re-opened is removed again.
base::Result<platform::Fd> CreateDirectory(int parentFd, std::string_view name);

// Creates `name` inside `parentFd` when missing, else takes it over; checks it
// and returns its descriptor.
base::Result<platform::Fd> EnsureDirectoryAt(int parentFd, std::string_view name);

// Opens and checks the existing directory `name` inside `parentFd`.
base::Result<platform::Fd> CheckDirectoryAt(int parentFd, std::string_view name);

// EnsureDirectory for an absolute cleaned path, returning the checked
// directory's descriptor so later steps work on the object that was checked.
base::Result<platform::Fd> EnsureDirectoryFd(const std::string& cleanAbsolute);

// The directory path refusals: the absolute cleaned form, or
// ErrDirectoryPathRejected.
base::Result<std::string> DirectoryPath(std::string_view path);

// The file path refusals: the absolute cleaned form, or ErrFilePathRejected.
base::Result<std::string> FilePath(std::string_view path);

}  // namespace ownerfile::internal
