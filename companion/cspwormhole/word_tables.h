// The derived word tables behind words.h (internal to the package).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cspwormhole {

struct WordTables {
  std::vector<std::string_view> mobile;  // the usable list
  std::unordered_map<std::string_view, std::uint32_t> mobileIndex;
  std::vector<std::string_view> evenWord, oddWord;  // by byte
  std::unordered_map<std::string_view, std::uint8_t> evenByte, oddByte;
};

// Built on first use (thread-safe static), read-only afterwards.
const WordTables& Tables();

}  // namespace cspwormhole
