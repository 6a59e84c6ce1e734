#include "companion/cmd/qs-companion/mobilelane/request_json.h"

#include "companion/cmd/qs-companion/mobilelane/lane_wire.h"
#include "companion/cspwire/json_writer.h"

namespace mobilelane::requestjson {

looseText LooseTexts(std::string_view json, std::initializer_list<std::string_view> names) {
  looseText out;
  std::map<std::string, cspwire::JSONRaw> members;
  if (cspwire::DecodeJSONObjectWithin(json, kMaxResultBytes, kMaxResultBytes, members)) return out;
  for (std::string_view name : names) {
    const cspwire::JSONRaw* found = nullptr;
    for (const auto& [member, value] : members) {
      if (member == name) {
        found = &value;
        break;
      }
      if (cspwire::jsondetail::EqualIgnoringASCIICase(member, name)) found = &value;
    }
    if (found == nullptr || found->Text == "null") continue;
    std::optional<std::string> text = RawString(found->Text);
    if (!text) return out;
    out.values[std::string(name)] = *text;
  }
  out.ok = true;
  return out;
}

std::string Get(const looseText& t, const std::string& name) {
  auto it = t.values.find(name);
  return it == t.values.end() ? std::string() : it->second;
}

std::string ObjectOf(std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  for (const auto& [name, value] : texts) {
    w.Key(name);
    w.String(value);
  }
  w.EndObject();
  return out;
}

}  // namespace mobilelane::requestjson
