#include "testkit/python_peer.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace testkit {
namespace {

// Module names go into a shell command: only dotted identifiers pass.
bool ModuleName(const std::string& m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '.';
  });
}

}  // namespace

std::optional<std::string> MissingPythonModules(const std::vector<std::string>& modules) {
  std::string list, imports;
  for (const std::string& m : modules) {
    if (!ModuleName(m)) return "python3 module name \"" + m + "\" is not a module name";
    list += (list.empty() ? "" : ", ") + m;
    imports += (imports.empty() ? "" : ",") + m;
  }
  const std::string setup =
      "; run scripts/setup.sh (it installs python3 and the Debian "
      "python3 packages the tests use)";
  if (::access(kPython3, X_OK) != 0) return std::string(kPython3) + " is missing" + setup;
  if (modules.empty()) return std::nullopt;
  std::string command = std::string(kPython3) + " -c 'import " + imports + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) == 0) return std::nullopt;
  return std::string(kPython3) + " cannot import " + list + setup;
}

std::map<std::string, std::string> RunPythonLines(const std::string& commandTail) {
  std::string command = std::string(kPython3) + " " + commandTail;
  std::map<std::string, std::string> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char line[20000];
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream fields(line);
    std::string name, value;
    fields >> name >> value;
    out[name] = value;
  }
  out["exit"] = std::to_string(::pclose(pipe));
  return out;
}

}  // namespace testkit
