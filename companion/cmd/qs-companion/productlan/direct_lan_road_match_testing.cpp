#include "companion/cmd/qs-companion/productlan/direct_lan_road_match_testing.h"

#include <regex>

namespace productlan::direct_lan_road_test {

std::optional<std::string> FirstGroup(const std::string& text, const std::string& pattern) {
  std::smatch found;
  if (!std::regex_search(text, found, std::regex(pattern))) return std::nullopt;
  return found[1].str();
}

}  // namespace productlan::direct_lan_road_test
