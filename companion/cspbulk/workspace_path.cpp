#include "companion/cspbulk/workspace_path.h"

#include <cctype>

#include "companion/cspbulk/workspace_errors.h"

namespace cspbulk {
namespace {

bool DriveVolume(std::string_view path) {
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 &&
         path[1] == ':';
}

// Lexical cleaning of already split components, then the two refusals every
// workspace path meets.
base::Result<PathComponents> CleanComponents(const std::vector<std::string_view>& raw) {
  PathComponents out;
  bool escapes = false;
  for (std::string_view part : raw) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (out.empty())
        escapes = true;
      else
        out.pop_back();
      continue;
    }
    // Once above the root, nothing that follows comes back inside it.
    if (!escapes) out.emplace_back(part);
  }
  if (escapes || out.empty()) return base::Fail(ErrPathEscapesWorkspace);
  if (out.front() == kReceiveDirectoryName) return base::Fail(ErrPrivateReceivePathRejected);
  return out;
}

std::vector<std::string_view> Split(std::string_view path, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = path.find_first_of(separators, start);
    parts.push_back(path.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

base::Result<PathComponents> CleanWorkspacePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\' || DriveVolume(path))
    return base::Fail(ErrWorkspaceRelativePathRequired);
  return CleanComponents(Split(path, "/\\"));
}

base::Result<PathComponents> CleanRootRelativeHostPath(std::string_view relative) {
  return CleanComponents(Split(relative, "/"));
}

std::string PublishedPath(const PathComponents& components) {
  if (components.empty()) return ".";
  std::string out;
  for (const std::string& c : components) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

}  // namespace cspbulk
