// Host paths: the absolute paths an agent may give for files anywhere the
// companion's user can reach, written out or with a leading "~" for the home
// directory.
//
// On Linux a host path is an ordinary Linux path: "/" alone separates its
// components and "\" is an ordinary character of a name (unlike in a
// workspace path, workspace_path.h). A path is absolute when it begins with
// "/". The prefixes "~/" and "~\" both name the home directory, so an agent
// writes its home-relative paths the same way on every platform; what follows
// the prefix is then a Linux path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cspbulk {

// True for a path with a leading "/".
bool IsHostAbsolute(std::string_view path);

// "~" becomes the home directory and "~/rest" or "~\rest" the home directory
// joined with rest, cleaned lexically (so ".." after the prefix may leave the
// home directory); any other path, "~user/x" included, comes back unchanged.
// The home directory is platform::HomeDirectory(): $HOME when it is an
// absolute path, else the account's home directory from the password database.
// Errors: ErrHomeDirectoryUnavailable when neither gives one.
base::Result<std::string> ExpandCurrentUserHome(std::string_view path);

// The absolute path with every link resolved (realpath). Errors: the
// SystemError of the failed resolution (also for a missing name).
base::Result<std::string> ResolveLinks(std::string_view path);

// Whether `target` (a cleaned absolute path) lies inside the directory
// `rootPath` once the root's own links are resolved: the relative path from the
// resolved root ("." for the root itself, "/" between components), or nothing
// when it lies outside or the root cannot be resolved.
std::optional<std::string> PathWithinRoot(std::string_view rootPath, std::string_view target);

}  // namespace cspbulk
