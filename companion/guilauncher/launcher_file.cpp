#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/bytes.h"
#include "base/html.h"
#include "base/random.h"
#include "companion/guilauncher/launcher.h"
#include "companion/internal/ownerfile/ownerfile.h"
#include "companion/internal/platform/path.h"
#include "companion/internal/platform/system_error.h"

namespace guilauncher {
namespace {

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// mkdir -p with 0700 for each missing element; the last one then goes
// through ownerfile, which sets and checks 0700 on its descriptor.
base::Result<std::string> ensureDirectoryWithParents(std::string_view directory) {
  auto clean = platform::AbsoluteClean(directory);
  if (!clean) return std::unexpected(clean.error());
  const std::string& path = *clean;
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(platform::LastSystemFailure("mkdir"));
  }
  return ownerfile::EnsureDirectory(path);
}

// "http://127.0.0.1:" or "http://[::1]:", then a port and the end or a path,
// query or fragment: after the prefix alone, "5@other.example" would name
// another host.
bool loopbackLauncherURL(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://127.0.0.1:"))
    rest = url.substr(17);
  else if (url.starts_with("http://[::1]:"))
    rest = url.substr(13);
  else
    return false;
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return false;
  return digits == rest.size() || rest[digits] == '/' || rest[digits] == '?' || rest[digits] == '#';
}

}  // namespace

base::Result<std::string> WriteLauncher(std::string_view directory, std::string_view targetURL,
                                        std::string_view title) {
  if (blank(directory) || blank(title) || !loopbackLauncherURL(targetURL))
    return std::unexpected(ErrLauncherRejected);
  auto dir = ensureDirectoryWithParents(directory);
  if (!dir) return std::unexpected(dir.error());
  base::Bytes name(16);
  base::SystemRandom().Fill(name);
  std::string url = base::EscapeHTML(targetURL);
  std::string escapedTitle = base::EscapeHTML(title);
  std::string content =
      "<!doctype html><meta charset=\"utf-8\">"
      "<meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0;url=" +
      url + "\"><title>Opening " + escapedTitle + "</title><p>Opening " + escapedTitle +
      " locally...</p>";
  std::string path = *dir + "/open-ui-" + base::ToHex(name) + ".html";
  // WriteExclusive creates the name new (0600), writes, flushes and closes,
  // and removes the file again when any of that fails.
  return ownerfile::WriteExclusive(path, base::AsBytes(content));
}

}  // namespace guilauncher
