#include "companion/cspwire/json.h"

#include <map>
#include <set>
#include <string>

namespace cspwire {
namespace {

std::string_view TrimWhiteSpace(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\r";
  std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

}  // namespace

base::Error RequireJSONObjectFields(std::string_view data, std::size_t maximum,
                                    std::span<const std::string_view> names) {
  // The members' texts may be a caller's secrets: wiped before they are freed.
  std::map<std::string, JSONRaw, std::less<>> members;
  struct Wiper {
    std::map<std::string, JSONRaw, std::less<>>& members;
    ~Wiper() {
      for (auto& [name, raw] : members)
        base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(raw.Text.data()),
                                         raw.Text.size()));
    }
  } wiper{members};
  if (base::Error err = DecodeJSONObject(data, maximum, members)) return err;
  // Member names are unique, so equal counts and every listed name matching
  // a member of its own means exactly the listed members. A name listed twice
  // would otherwise let one unlisted member through.
  if (members.size() != names.size()) return ErrJSONObjectRequired;
  std::set<std::string_view> matched;
  for (std::string_view name : names) {
    auto it = members.find(name);
    if (it == members.end() || !matched.insert(it->first).second ||
        TrimWhiteSpace(it->second.Text) == "null") {
      return ErrJSONObjectRequired;
    }
  }
  return {};
}

}  // namespace cspwire
