// The user's folders (XDG base directories).
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// The user's data folder: $XDG_DATA_HOME when it holds an absolute path (the
// base-directory specification says to ignore a relative one, and an empty
// one), otherwise $HOME/.local/share, with HOME taken from the password
// database when it is not set or not absolute. Trailing "/" are removed; the
// result is otherwise returned as the environment gives it, never cleaned: a
// caller that needs a clean path refuses one with "." or ".." elements or
// doubled separators rather than guess what it names. Errors:
// ErrDataFolderUnavailable when no absolute home directory can be found.
base::Result<std::string> DataHome();

// The user's cache folder: $XDG_CACHE_HOME when it holds an absolute path
// (a relative or empty one is ignored), otherwise HomeDirectory() joined with
// ".cache". Trailing "/" are removed; otherwise returned as the environment
// gives it, as DataHome. Errors: ErrCacheFolderUnavailable when no absolute
// home directory can be found.
base::Result<std::string> CacheHome();

// The current user's home directory: $HOME when it holds an absolute path,
// otherwise the account's from the password database; trailing "/" removed.
// Empty when neither gives an absolute path.
std::string HomeDirectory();

inline const base::FixedError ErrDataFolderUnavailable{"user data folder unavailable"};

inline const base::FixedError ErrCacheFolderUnavailable{"user cache folder unavailable"};

}  // namespace platform
