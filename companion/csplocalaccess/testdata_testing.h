// Test data of the local access tests: the fixture files and the known
// answers make_fixtures.py printed. Only tests include this header.
#pragma once

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "base/bytes.h"

namespace csplocalaccess::testing {

inline std::string TestDataPath(const std::string& name) {
  return std::string(QS_SOURCE_ROOT) + "/companion/csplocalaccess/testdata/" + name;
}

inline base::Bytes ReadTestData(const std::string& name) {
  std::ifstream in(TestDataPath(name), std::ios::binary);
  return base::Bytes{std::istreambuf_iterator<char>(in), {}};
}

// vectors.txt: one "name=value" a line; the value runs to the line's end.
inline std::map<std::string, std::string> Vectors() {
  std::ifstream in(TestDataPath("vectors.txt"));
  std::map<std::string, std::string> out;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace csplocalaccess::testing
