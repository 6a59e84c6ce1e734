// What testkit's qs-fake-core wrote to its record file: each "name=value"
// line filed under its name, in order ("argv", "env", "cwd", "pid", "child").
// A missing file reads as an empty record.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace testkit {

inline std::map<std::string, std::vector<std::string>> ReadFakeCoreRecord(const std::string& path) {
  std::map<std::string, std::vector<std::string>> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    out[line.substr(0, eq)].push_back(eq == std::string::npos ? "" : line.substr(eq + 1));
  }
  return out;
}

}  // namespace testkit
