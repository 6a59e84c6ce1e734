// Workspace paths: the relative names an agent gives for files beneath a
// channel's bulk workspace, in their cleaned form.
//
// An agent writes a workspace path with "/" or "\" between components, on
// every platform alike: a/b.txt and a\b.txt name the same file, and a Linux
// name that holds a "\" cannot be written as a workspace path. A cleaned path
// is held as its list of components (none empty, "." or ".."), and shown with
// "/" between them.
//
// A host path that lands inside the workspace root becomes a workspace path
// too, but there "\" stays an ordinary character of a Linux name: only "/"
// separates its components (see host_path.h).
//
// Cleaning is lexical and never consults the file system; the walk that
// checks each component on disk is the workspace's (workspace.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cspbulk {

// The receive store's directory directly under the workspace root. No
// workspace path may name it or anything beneath it.
inline constexpr std::string_view kReceiveDirectoryName = ".qs-bulk-receive";

using PathComponents = std::vector<std::string>;

// The cleaned components of a workspace path written by an agent.
// Errors: ErrWorkspaceRelativePathRequired for an empty path, a leading "/" or
// "\", or a drive volume such as "C:" (also drive-relative, "C:x");
// ErrPathEscapesWorkspace when cleaning leaves "." or climbs above the root;
// ErrPrivateReceivePathRejected for the receive directory or a name beneath it.
base::Result<PathComponents> CleanWorkspacePath(std::string_view path);

// The cleaned components of a path relative to the root that came from a host
// path ("/" separators only; "\" is part of a name). Errors as
// CleanWorkspacePath after its first check.
base::Result<PathComponents> CleanRootRelativeHostPath(std::string_view relative);

// The components joined with "/" ("." for none).
std::string PublishedPath(const PathComponents& components);

}  // namespace cspbulk
