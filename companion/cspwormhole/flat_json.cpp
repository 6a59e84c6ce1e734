#include "companion/cspwormhole/flat_json.h"

#include "companion/cspwire/json_reader.h"

namespace cspwormhole {
namespace {

using cspwire::jsondetail::JSONReader;

bool ReadObject(JSONReader& r, int depth, const std::string& prefix, FlatJSON& out) {
  if (!r.BeginObject()) return false;
  for (bool first = true;; first = false) {
    std::string name;
    bool done = false;
    if (!r.NextMember(first, name, done)) return false;
    if (done) return true;
    const std::string key = prefix.empty() ? name : prefix + "." + name;
    if (!r.BeginValue(depth + 1)) return false;
    if (r.Peek() == '"') {
      std::string value;
      if (!r.ReadString(&value)) return false;
      out[key] = std::move(value);
    } else if (r.Peek() == '{' && depth < 3) {
      out[key + "{}"] = "";
      if (!ReadObject(r, depth + 1, key, out)) return false;
    } else {
      out[key + "?"] = "";
      if (!r.SkipValue(depth + 1)) return false;
    }
  }
}

}  // namespace

std::optional<FlatJSON> ReadFlatJSON(std::string_view text) {
  if (!cspwire::jsondetail::ObjectFramingValid(text, 1 << 20)) return std::nullopt;
  JSONReader r(text, 4096, true);
  FlatJSON out;
  if (!r.BeginValue(0) || !ReadObject(r, 0, "", out) || !r.AtEnd()) return std::nullopt;
  return out;
}

std::string_view Member(const FlatJSON& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? std::string_view() : std::string_view(it->second);
}

bool HasMember(const FlatJSON& m, std::string_view name) {
  return m.contains(name) || m.contains(std::string(name) + "?") ||
         m.contains(std::string(name) + "{}");
}

}  // namespace cspwormhole
