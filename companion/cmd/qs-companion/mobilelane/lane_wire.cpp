#include "companion/cmd/qs-companion/mobilelane/lane_wire.h"

#include <fmt/format.h>

#include <map>

#include "base/utf8.h"
#include "companion/cspwire/json.h"
#include "companion/cspwire/json_writer.h"

namespace mobilelane {
namespace {

void Member(std::string& out, std::string_view name) {
  out += ',';
  cspwire::AppendJSONString(out, name);
  out += ':';
}

void TextMember(std::string& out, std::string_view name, std::string_view value) {
  Member(out, name);
  cspwire::AppendJSONString(out, value);
}

bool Base64urlAlphabetOnly(std::string_view text) {
  bool ok = true;
  for (char c : text)
    ok &= (c >= 'A' && c <= 'Z') | (c >= 'a' && c <= 'z') | (c >= '0' && c <= '9') | (c == '-') |
          (c == '_');
  return ok;
}

struct stringHolder {
  std::optional<std::string> V;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&stringHolder::V>("v"));
  }
};

}  // namespace

std::string EncodeLaneRequest(const LaneRequestFields& f) {
  std::string out;
  out.reserve(256 + f.payload.size() + f.data.size() + f.localView.size());
  out += "{\"version\":1,\"type\":\"mobile_product_lane_v1\"";
  TextMember(out, "session_id", f.sessionID);
  TextMember(out, "control_epoch", f.controlEpoch);
  TextMember(out, "request_id", f.requestID);
  if (!f.ackCommandID.empty()) TextMember(out, "ack_command_id", f.ackCommandID);
  TextMember(out, "operation", f.operation);
  Member(out, "sequence");
  out += fmt::format("{}", f.sequence);
  if (!f.streamID.empty()) TextMember(out, "stream_id", f.streamID);
  if (f.streamSequence != 0) {
    Member(out, "stream_sequence");
    out += fmt::format("{}", f.streamSequence);
  }
  if (!f.payload.empty()) {
    Member(out, "payload");
    out += f.payload;
  }
  if (!f.data.empty()) {
    // Stream bytes are base64url, which needs no escapes: copied as they are.
    if (Base64urlAlphabetOnly(f.data)) {
      Member(out, "data");
      out += '"';
      out += f.data;
      out += '"';
    } else {
      TextMember(out, "data", f.data);
    }
  }
  if (!f.localView.empty()) {
    Member(out, "local_view");
    out += f.localView;
  }
  out += '}';
  return out;
}

bool ValidJSONValue(std::string_view text) {
  if (!base::ValidUTF8(text)) return false;
  cspwire::jsondetail::JSONReader reader(text, text.size() + 1);
  return reader.BeginValue(0) && reader.SkipValue(0) && reader.AtEnd();
}

bool LooksLikeLocalAction(std::string_view line) {
  std::map<std::string, cspwire::JSONRaw> members;
  if (cspwire::DecodeJSONObject(line, line.size(), members,
                                cspwire::JSONRepeatedMember::kLaterWins))
    return false;
  // Several names may fold to "type"; like the loose reader, the exact name
  // wins, then any other spelling.
  const cspwire::JSONRaw* type = nullptr;
  for (const auto& [name, value] : members) {
    if (name == "type") {
      type = &value;
      break;
    }
    if (cspwire::jsondetail::EqualIgnoringASCIICase(name, "type")) type = &value;
  }
  if (type == nullptr) return false;
  std::optional<std::string> text = RawString(type->Text);
  return text && *text == "mobile_local_action_v1";
}

std::optional<std::string> RawString(std::string_view raw) {
  std::string wrapped = "{\"v\":";
  wrapped += raw;
  wrapped += '}';
  stringHolder holder;
  if (cspwire::DecodeJSONObjectWithin(wrapped, wrapped.size(), wrapped.size(), holder))
    return std::nullopt;
  return holder.V;
}

}  // namespace mobilelane
