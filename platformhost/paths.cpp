#include "platformhost/paths.h"

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platformhost {

base::Error SystemError(std::string_view operation, std::string_view path, int code) {
  return base::Error::New(fmt::format("{} {}: {}", operation, path, std::strerror(code)));
}

std::string CleanPath(std::string_view path) {
  bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skipped
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  if (parts.empty()) return absolute ? std::string("/") : std::string(".");
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (absolute || k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out;
}

base::Result<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::Fail(SystemError("getwd", ".", errno));
  return CleanPath(JoinPath(buf, path));
}

std::string DirectoryOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return CleanPath(path.substr(0, slash));
}

std::string JoinPath(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string RelativePath(std::string_view base, std::string_view target) {
  if (base == target) return ".";
  if (base == "/") return std::string(target.substr(1));
  if (target.size() > base.size() && target.substr(0, base.size()) == base &&
      target[base.size()] == '/')
    return std::string(target.substr(base.size() + 1));
  // Outside: climb from base to the common ancestor, then descend.
  auto split = [](std::string_view p) {
    std::vector<std::string_view> parts;
    std::size_t i = 1;
    while (i <= p.size() && p.size() > 1) {
      std::size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      parts.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  auto b = split(base), t = split(target);
  std::size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::string out;
  for (std::size_t k = common; k < b.size(); ++k) out += out.empty() ? ".." : "/..";
  for (std::size_t k = common; k < t.size(); ++k) {
    out.push_back('/');
    out.append(t[k]);
  }
  return out;
}

bool StaysInside(std::string_view rel) {
  return rel != ".." && !(rel.size() >= 3 && rel.substr(0, 3) == "../");
}

base::Result<std::string> ResolvePath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr)
    return base::Fail(SystemError("realpath", path, errno));
  return std::string(buf);
}

}  // namespace platformhost
