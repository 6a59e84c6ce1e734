// Feeds arbitrary bytes to the strict JSON object reader through record and
// map targets, and checks that the targets agree with each other: whatever a
// record accepts is a valid object, every raw span reads back as the same
// value, and RequireJSONObjectFields agrees with the decoded members.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/cspwire/json.h"

namespace {

// Large enough that the 2048-value budget, not the size, is what refuses the
// longest inputs.
constexpr std::size_t kMaximum = 8192;

struct Node {
  std::string Label;
  std::vector<Node> Kids;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&Node::Label>("label"),
                                cspwire::JSONMember<&Node::Kids>("kids"));
  }
};

struct Record {
  std::uint64_t RegistryUnixNs = 0;
  std::int64_t ContinuousNs = 0;
  std::int8_t Small = 0;
  std::string Name;
  bool Enabled = false;
  double Ratio = 0;
  std::optional<Node> Extra;
  std::vector<Node> Items;
  std::map<std::string, std::int32_t> Tags;
  cspwire::JSONRaw Blob;
  std::optional<std::string> Note;
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    return cspwire::JSONMembers(
        JSONMember<&Record::RegistryUnixNs>("registry_unix_ns"),
        JSONMember<&Record::ContinuousNs>("continuous_ns"), JSONMember<&Record::Small>("small"),
        JSONMember<&Record::Name>("name"), JSONMember<&Record::Enabled>("enabled"),
        JSONMember<&Record::Ratio>("ratio"), JSONMember<&Record::Extra>("extra"),
        JSONMember<&Record::Items>("items"), JSONMember<&Record::Tags>("tags"),
        JSONMember<&Record::Blob>("blob"), JSONMember<&Record::Note>("note"));
  }
};

using RawMap = std::map<std::string, cspwire::JSONRaw>;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Refusal(const base::Error& err) {
  if (err) Check(base::Is(err, cspwire::ErrJSONObjectRequired));
  return static_cast<bool>(err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  Record record;
  bool recordOk = !Refusal(cspwire::DecodeJSONObject(input, kMaximum, record));

  std::map<std::string, std::vector<std::optional<std::int64_t>>> lists;
  Refusal(cspwire::DecodeJSONObject(input, kMaximum, lists));

  RawMap raw;
  bool rawOk = !Refusal(cspwire::DecodeJSONObject(input, kMaximum, raw));
  if (recordOk) Check(rawOk);
  if (!rawOk) {
    Check(Refusal(cspwire::RequireJSONObjectFields(input, kMaximum, {"a", "b"})));
    return 0;
  }

  // Each member's span, wrapped as the only member of a new object, is no
  // deeper and no larger than before, so it must read back unchanged.
  std::vector<std::string_view> names;
  bool anyNull = false;
  for (const auto& [name, value] : raw) {
    names.push_back(name);
    anyNull = anyNull || value.Text == "null";
    RawMap again;
    std::string wrapped = "{\"v\":" + value.Text + "}";
    Check(!Refusal(cspwire::DecodeJSONObject(wrapped, wrapped.size(), again)));
    Check(again.size() == 1 && again.begin()->second == value);
  }
  bool required = !Refusal(cspwire::RequireJSONObjectFields(input, kMaximum, names));
  Check(required == !anyNull);
  return 0;
}
