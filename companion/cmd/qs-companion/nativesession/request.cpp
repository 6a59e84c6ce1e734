// The operation table and the receiver-side check of a native request.
#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "companion/cmd/qs-companion/nativesession/native_caller.h"
#include "companion/cspwire/json.h"

namespace nativesession {
namespace {

// The request is at most one core line plus its routing header.
constexpr std::size_t kRequestLimit = 2 * e2ee::kCoreLineLimit;

using Members = std::map<std::string, cspwire::JSONRaw>;

const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& OperationTable() {
  static const auto* table =
      new std::map<std::string, std::set<std::string, std::less<>>, std::less<>>{
          {"session", {"session.status", "session.pause", "session.end"}},
          {"system", {"system.info", "system.direct_invitation"}},
          {"exec",
           {"exec.run", "exec.open", "exec.write", "exec.read", "exec.signal", "exec.close"}},
          {"files",
           {"files.list", "files.stat", "files.read", "files.write", "files.delete", "files.move"}},
          {"transfer", {"transfer.push_chunk", "transfer.pull_chunk"}},
          {"processes", {"processes.list", "processes.cancel"}},
          {"desktop",
           {"desktop.status", "desktop.capture", "desktop.ocr", "desktop.calibration",
            "desktop.artifact_stat", "desktop.artifact_read", "desktop.artifact_release"}},
          {"input", {"input.type_text", "input.press_key"}},
          {"privilege",
           {"privilege.status", "privilege.prepare_helper", "privilege.exec", "privilege.revoke"}},
      };
  return *table;
}

// One strict object whose member names are exactly among `allowed` (byte for
// byte: a name that differs only in letter case is unknown here, so the
// dispatcher's case-blind reading can never see two of one member).
std::optional<Members> Object(std::string_view text,
                              std::initializer_list<std::string_view> allowed) {
  Members out;
  if (cspwire::DecodeJSONObjectWithin(text, kRequestLimit, kRequestLimit, out)) return std::nullopt;
  for (const auto& [name, value] : out) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) return std::nullopt;
  }
  return out;
}

template <typename T>
std::optional<T> Value(const Members& m, const std::string& name) {
  auto it = m.find(name);
  if (it == m.end() || it->second.Text == "null") return std::nullopt;
  std::map<std::string, T> wrapped;
  if (cspwire::DecodeJSONObject("{\"v\":" + it->second.Text + "}", kRequestLimit + 8, wrapped))
    return std::nullopt;
  return wrapped["v"];
}

bool ValidID(const std::optional<std::string>& s) { return s && !s->empty() && s->size() <= 128; }

}  // namespace

const std::vector<std::string>& productNativeCategories() {
  static const auto* all =
      new std::vector<std::string>{"desktop",   "exec",    "files",  "input",   "privilege",
                                   "processes", "session", "system", "transfer"};
  return *all;
}

bool productNativeOperationAllowed(std::string_view category, std::string_view operation) {
  auto it = OperationTable().find(category);
  return it != OperationTable().end() && it->second.contains(operation);
}

bool productNativeCategoryAllowed(const std::vector<std::string>& sorted,
                                  std::string_view category) {
  return std::binary_search(sorted.begin(), sorted.end(), category, std::less<>());
}

std::int64_t minProductIdleWindow(base::WallTime expiry, base::WallTime now) {
  auto left = expiry.Since(now);
  std::int64_t seconds = left ? left->count() / 1000 : 0;
  return std::clamp<std::int64_t>(seconds, 5, 1800);
}

bool validLocalPlatformHost(const std::optional<localPlatformHost>& binding) {
  if (!binding) return false;
  constexpr std::string_view kScheme = "tcp://";
  if (!binding->Endpoint.starts_with(kScheme)) return false;
  if (binding->Token.size() < 32 || binding->Token.size() > 256) return false;
  const std::string& id = binding->SessionID;
  if (id.empty() || id.size() > 128) return false;
  const auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  const std::string_view rest = std::string_view(binding->Endpoint).substr(kScheme.size());
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || rest.substr(0, colon) != "127.0.0.1") return false;
  const std::string_view port = rest.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

base::Result<productNativeRequest> decodeProductNativeRequest(std::string_view request) {
  auto top = Object(request, {"version", "profile", "session_id", "request_id", "category",
                              "deadline_unix_ms", "type", "companion_message"});
  if (!top || Value<std::uint64_t>(*top, "version") != 1u ||
      Value<std::string>(*top, "profile") != "companion_e2ee_v1" ||
      !ValidID(Value<std::string>(*top, "session_id")) ||
      Value<std::string>(*top, "type") != "request" || !top->contains("companion_message") ||
      top->at("companion_message").Text == "null")
    return base::Fail(ErrRequest);
  productNativeRequest out;
  out.SessionID = *Value<std::string>(*top, "session_id");
  out.RequestID = Value<std::string>(*top, "request_id").value_or("");
  out.Category = Value<std::string>(*top, "category").value_or("");
  out.DeadlineUnixMS = Value<std::int64_t>(*top, "deadline_unix_ms");

  auto message = Object(top->at("companion_message").Text,
                        {"version", "session_id", "message_id", "sequence", "type", "payload"});
  if (!message || Value<std::uint64_t>(*message, "version") != 1u ||
      Value<std::string>(*message, "session_id") != out.SessionID ||
      !ValidID(Value<std::string>(*message, "message_id")) ||
      Value<std::uint64_t>(*message, "sequence").value_or(0) == 0 ||
      Value<std::string>(*message, "type") != "request" || !message->contains("payload") ||
      message->at("payload").Text == "null")
    return base::Fail(ErrCompanionBinding);
  out.MessageID = *Value<std::string>(*message, "message_id");

  auto payload = Object(message->at("payload").Text, {"operation", "arguments"});
  if (!payload || !payload->contains("arguments")) return base::Fail(ErrArguments);
  auto operation = Value<std::string>(*payload, "operation");
  const std::string& arguments = payload->at("arguments").Text;
  if (!operation || operation->empty() || arguments.empty() || arguments[0] != '{')
    return base::Fail(ErrArguments);
  out.Operation = *operation;
  out.Arguments = arguments;
  if (!productNativeOperationAllowed(out.Category, out.Operation)) return base::Fail(ErrOperation);
  return out;
}

}  // namespace nativesession
