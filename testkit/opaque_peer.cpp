#include "testkit/opaque_peer.h"

#include <cstdio>

namespace testkit {

std::map<std::string, std::string> OpaquePeerStep(const std::string& toolDir,
                                                  const std::string& step,
                                                  const std::map<std::string, std::string>& args) {
  std::string command = "cd '" + toolDir + "' && node peer.mjs " + step;
  for (const auto& [k, v] : args) command += " '" + k + "=" + v + "'";
  std::map<std::string, std::string> out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[8192];
  std::string line;
  while (fgets(buffer, sizeof buffer, pipe)) {
    line += buffer;
    if (line.empty() || line.back() != '\n') continue;  // a longer line goes on
    line.pop_back();
    auto space = line.find(' ');
    if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
    line.clear();
  }
  out["status"] = std::to_string(pclose(pipe));
  return out;
}

}  // namespace testkit
