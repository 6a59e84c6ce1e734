// Known-answer helpers for tests: reads a file of "name value" lines (as the
// testdata scripts print them) into a map (a missing file gives an empty map),
// and prints byte strings in the scripts' hex.
#pragma once

#include <fstream>
#include <map>
#include <string>

#include "base/bytes.h"

namespace testkit {

inline std::map<std::string, std::string> ReadNamedValues(const std::string& path) {
  std::ifstream in(path);
  std::map<std::string, std::string> out;
  std::string name, value;
  while (in >> name >> value) out[name] = value;
  return out;
}

// Lower-case hex of `bytes`, as the scripts print byte strings.
inline std::string Hex(base::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace testkit
