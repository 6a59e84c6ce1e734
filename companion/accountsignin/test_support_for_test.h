// Helpers of this package's tests: test data files and the node test peers.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/peer_process.h"

namespace accountsignin::testing {

inline std::string TestDataPath(const std::string& name) {
  return std::string(QS_SOURCE_ROOT) + "/companion/accountsignin/testdata/" + name;
}

inline std::string ReadTestFile(const std::string& name) {
  std::ifstream in(TestDataPath(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "name value..." lines of a test data file, by name.
inline std::map<std::string, std::vector<std::string>> ReadNamedLines(const std::string& name) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(ReadTestFile(name));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, word;
    words >> key;
    while (words >> word) out[key].push_back(word);
  }
  return out;
}

inline std::string ToolDir(const std::string& tool) {
  return std::string(QS_SOURCE_ROOT) + "/tools/" + tool;
}

// Runs node with `args` and returns its output lines (until it exits).
inline std::vector<std::string> RunNode(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/env", "node"};
  argv.insert(argv.end(), args.begin(), args.end());
  testkit::PeerProcess node(argv);
  std::vector<std::string> lines;
  while (auto line = node.ReadLine(std::chrono::seconds(60))) lines.push_back(*line);
  return lines;
}

}  // namespace accountsignin::testing
