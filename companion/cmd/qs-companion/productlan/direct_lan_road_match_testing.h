// The direct LAN road tests' regular-expression lookup (tests only), in a
// unit of its own: std::regex weighs on every unit that compiles it.
#pragma once

#include <optional>
#include <string>

namespace productlan::direct_lan_road_test {

// The first group of the first match of the regular expression `pattern` in
// `text`, or nothing when it does not match.
std::optional<std::string> FirstGroup(const std::string& text, const std::string& pattern);

}  // namespace productlan::direct_lan_road_test
