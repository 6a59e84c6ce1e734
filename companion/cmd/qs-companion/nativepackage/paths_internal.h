// Lexical path helpers shared by the verification's files.
#pragma once

#include <string>
#include <string_view>

namespace nativepackage {

// The lexically cleaned form of `path` with "/" separators: no empty or "."
// elements, ".." removed with the element before it (kept at the start of a
// relative path, dropped at the root of an absolute one); "." for nothing.
std::string cleanRelative(std::string_view path);

// True when the cleaned absolute `path` is `root` or lies below it.
bool containedIn(std::string_view root, std::string_view path);

}  // namespace nativepackage
