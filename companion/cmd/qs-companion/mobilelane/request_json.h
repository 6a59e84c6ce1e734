// The JSON of the lane's results that its request files share: the loose
// reading of a result's text members, the exact reading of a known result
// object, and a request object of text members (within the package; not
// part of its interface).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "companion/cmd/qs-companion/mobilelane/lane.h"
#include "companion/cspwire/json.h"
#include "companion/cspwire/json_decode.h"

namespace mobilelane::requestjson {

inline constexpr std::size_t kMaxResultBytes = kMaxLineBytes;

// Loose reading: an object whose members we do not know are ignored; a
// wanted member matches exactly, else ignoring letter case, and must be a
// string (or null, which reads as absent).
struct looseText {
  bool ok = false;
  std::map<std::string, std::string> values;
};

looseText LooseTexts(std::string_view json, std::initializer_list<std::string_view> names);

// The text of member `name`, empty when absent.
std::string Get(const looseText& t, const std::string& name);

// `json` read as exactly one `T` object, within the result bounds.
template <typename T>
bool Exact(std::string_view json, T& out) {
  return !cspwire::DecodeJSONObjectWithin(json, kMaxResultBytes, kMaxResultBytes, out);
}

// An object of the text members `texts`, in order.
std::string ObjectOf(std::initializer_list<std::pair<std::string_view, std::string_view>> texts);

}  // namespace mobilelane::requestjson
