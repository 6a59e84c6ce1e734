// Lexical path helpers and system error texts of the platform host.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace platformhost {

// "operation path: strerror(code)", the form of every system failure here.
base::Error SystemError(std::string_view operation, std::string_view path, int code);

// The path with "." components, repeated separators and "name/.." pairs
// removed; "" becomes ".". A leading ".." of a relative path stays.
std::string CleanPath(std::string_view path);

// `path` if absolute, else the current directory joined with it; cleaned.
// Fails only when the current directory cannot be read.
base::Result<std::string> AbsolutePath(std::string_view path);

// The cleaned directory part of `path` ("." for a bare name).
std::string DirectoryOf(std::string_view path);

// base + "/" + name, without doubling the separator after "/".
std::string JoinPath(std::string_view base, std::string_view name);

// The relative path from the absolute, clean `base` to the absolute, clean
// `target`: "." when equal, "a/b" below it, and a path starting with ".." when
// `target` lies outside.
std::string RelativePath(std::string_view base, std::string_view target);

// True when `rel` (a RelativePath result) stays inside its base: neither ".."
// nor beginning with "../".
bool StaysInside(std::string_view rel);

// The path with every symbolic link resolved (realpath(3)).
base::Result<std::string> ResolvePath(const std::string& path);

}  // namespace platformhost
