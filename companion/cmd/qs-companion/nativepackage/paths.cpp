// Path, target and digest text rules.
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/hash.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/nativepackage/paths_internal.h"

namespace nativepackage {
namespace {

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool allowedCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '+' || c == '-' || c == '@' || c == '/';
}

}  // namespace

std::string cleanRelative(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view element = path.substr(i, j - i);
    i = j + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!absolute) {
        out.push_back(element);
      }
      continue;
    }
    out.push_back(element);
  }
  std::string joined = absolute ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) joined.push_back('/');
    joined.append(out[k]);
  }
  if (joined.empty()) joined = ".";
  return joined;
}

bool containedIn(std::string_view root, std::string_view path) {
  // Both are cleaned absolute paths.
  if (path == root) return true;
  if (root == "/") return !path.empty() && path.front() == '/';
  return path.size() > root.size() && path.substr(0, root.size()) == root &&
         path[root.size()] == '/';
}

bool validProductSHA256(std::string_view text) {
  if (text.size() != 64) return false;
  bool allZero = true;
  for (char c : text) {
    if (!lowerHex(c)) return false;
    if (c != '0') allZero = false;
  }
  return !allZero;
}

bool validProductCommit(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!lowerHex(c)) return false;
  }
  return true;
}

std::string productSHA256(base::ByteView data) {
  const base::crypto::Digest32 digest = base::crypto::Sha256(data);
  return base::ToHex(digest);
}

bool validProductRelativePath(std::string_view path) {
  // Equal to its cleaned form and not climbing: every element is non-empty and
  // neither "." nor ".." (so no leading, doubled or trailing "/").
  if (path.empty()) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') {
      if (!allowedCharacter(path[i])) return false;  // also "\", NUL and non-ASCII
      continue;
    }
    const std::string_view element = path.substr(start, i - start);
    if (element.empty() || element == "." || element == "..") return false;
    start = i + 1;
  }
  return true;
}

bool validProductRelativeTarget(std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  for (char c : target) {
    if (!allowedCharacter(c)) return false;
  }
  return cleanRelative(target) != ".";
}

base::Result<std::string> productManifestPath(std::string_view root, std::string_view relative) {
  if (!validProductRelativePath(relative)) return base::Fail(ErrInvalidPackagePath);
  const std::string cleanRoot = cleanRelative(root);
  std::string joined = cleanRelative(cleanRoot + "/" + std::string(relative));
  if (cleanRoot.empty() || cleanRoot.front() != '/' || joined == cleanRoot ||
      !containedIn(cleanRoot, joined)) {
    return base::Fail(ErrPathEscapedRoot);
  }
  return joined;
}

}  // namespace nativepackage
