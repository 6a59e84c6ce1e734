#include "companion/internal/platform/path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "companion/internal/platform/system_error.h"

namespace platform {

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view element = path.substr(pos, next - pos);
    if (element.empty() || element == ".") {
      // doubled separator or current directory
    } else if (element == "..") {
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(element);
    }
    pos = next + 1;
  }
  std::string out;
  for (std::string_view element : kept) {
    out += '/';
    out += element;
  }
  return out.empty() ? std::string("/") : out;
}

base::Result<std::string> AbsoluteClean(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return base::Fail(ErrPathNotAbsolutable);
  }
  if (path.front() == '/') return CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::Fail(LastSystemFailure("getcwd"));
  std::string joined(buf);
  // getcwd reports "(unreachable)..." for a working directory outside the root.
  if (joined.empty() || joined.front() != '/') return base::Fail(ErrPathNotAbsolutable);
  joined += '/';
  joined += path;
  return CleanPath(joined);
}

std::vector<std::string> PathElements(std::string_view cleanAbsolute) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < cleanAbsolute.size()) {
    std::size_t next = cleanAbsolute.find('/', pos);
    if (next == std::string_view::npos) next = cleanAbsolute.size();
    if (next > pos) out.emplace_back(cleanAbsolute.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

std::string_view LastWrittenElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string ParentPath(std::string_view cleanAbsolute) {
  std::size_t slash = cleanAbsolute.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(cleanAbsolute.substr(0, slash));
}

std::string_view BaseName(std::string_view cleanAbsolute) {
  std::size_t slash = cleanAbsolute.rfind('/');
  return slash == std::string_view::npos ? cleanAbsolute : cleanAbsolute.substr(slash + 1);
}

std::string JoinPath(std::string_view directory, std::string_view element) {
  std::string out(directory);
  if (out.empty() || out.back() != '/') out += '/';
  out += element;
  return out;
}

}  // namespace platform
