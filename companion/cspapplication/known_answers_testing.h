// Reads testdata/known_answers.txt (written by testdata/known_answers.py).
// Only tests include this header.
#pragma once

#include <fstream>
#include <map>
#include <string>

#include "base/bytes.h"

namespace cspapplication::testing_util {

inline std::map<std::string, base::Bytes> KnownAnswers() {
  std::map<std::string, base::Bytes> out;
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspapplication/testdata/known_answers.txt");
  std::string name, hex;
  while (in >> name >> hex) out[name] = base::FromHex(hex).value_or(base::Bytes{});
  return out;
}

}  // namespace cspapplication::testing_util
