#include "testkit/fake_native_caller.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "companion/cspwire/json.h"

namespace testkit {

namespace {

using raw = std::map<std::string, cspwire::JSONRaw>;

std::optional<raw> object(std::string_view text, std::initializer_list<std::string_view> names) {
  if (cspwire::RequireJSONObjectFields(text, 1 << 24, names)) return std::nullopt;
  raw out;
  if (cspwire::DecodeJSONObjectWithin(text, 1 << 24, 1 << 20, out)) return std::nullopt;
  return out;
}
std::optional<std::string> str(const raw& o, const std::string& name) {
  std::map<std::string, std::string> w;
  if (cspwire::DecodeJSONObject("{\"v\":" + o.at(name).Text + "}", 1 << 24, w)) return std::nullopt;
  return w["v"];
}
std::optional<std::uint64_t> uint(const raw& o, const std::string& name) {
  std::map<std::string, std::uint64_t> w;
  if (cspwire::DecodeJSONObject("{\"v\":" + o.at(name).Text + "}", 1 << 24, w)) return std::nullopt;
  return w["v"];
}
bool idOK(const std::optional<std::string>& s) { return s && !s->empty() && s->size() <= 128; }

}  // namespace

std::string FakeNativeCaller::CompletedReply(std::string_view result,
                                             std::string_view runtimeContext) {
  std::string payload = "{\"ok\":true,\"result\":" + std::string(result);
  if (!runtimeContext.empty()) payload += ",\"runtime_context\":" + std::string(runtimeContext);
  payload += '}';
  return "{\"version\":1,\"type\":\"result\",\"companion_message\":{\"type\":\"result\","
         "\"payload\":" +
         payload + "}}";
}

base::Result<std::string> FakeNativeCaller::Call(const base::Context& ctx,
                                                 std::string_view requestID,
                                                 std::string_view category,
                                                 linkapi::SystemTime deadline,
                                                 std::string_view request) {
  auto seen = check(requestID, category, deadline, request);
  if (!seen) {
    std::lock_guard lock(Mu);
    Refused.push_back(seen.error());
    return base::Fail(seen.error());
  }
  {
    std::lock_guard lock(Mu);
    Seen.push_back(*seen);
  }
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (Reply) return Reply(ctx, *seen);
  return CompletedReply();
}

base::Result<NativeCallSeen> FakeNativeCaller::check(std::string_view requestID,
                                                     std::string_view category,
                                                     linkapi::SystemTime deadline,
                                                     std::string_view request) {
  const auto rejected = [] { return base::Fail("product native request rejected"); };
  auto top = object(request, {"version", "profile", "session_id", "request_id", "category",
                              "deadline_unix_ms", "type", "companion_message"});
  if (!top || uint(*top, "version") != 1u || str(*top, "profile") != "companion_e2ee_v1" ||
      !idOK(str(*top, "session_id")) || str(*top, "type") != "request" ||
      !idOK(str(*top, "request_id")) || !str(*top, "category") || !uint(*top, "deadline_unix_ms"))
    return rejected();
  auto message = object(top->at("companion_message").Text,
                        {"version", "session_id", "message_id", "sequence", "type", "payload"});
  if (!message || uint(*message, "version") != 1u ||
      str(*message, "session_id") != str(*top, "session_id") ||
      !idOK(str(*message, "message_id")) || !uint(*message, "sequence") ||
      *uint(*message, "sequence") == 0 || str(*message, "type") != "request")
    return base::Fail("product native Companion binding rejected");
  auto payload = object(message->at("payload").Text, {"operation", "arguments"});
  if (!payload && PhoneEndpoint) {
    raw any;
    if (!cspwire::DecodeJSONObjectWithin(message->at("payload").Text, 1 << 24, 1 << 20, any) &&
        any.contains("operation") && any.contains("arguments"))
      payload = std::move(any);
  }
  if (!payload) return base::Fail("product native call arguments invalid");
  raw arguments;
  auto operation = str(*payload, "operation");
  if (!operation || operation->empty() ||
      cspwire::DecodeJSONObjectWithin(payload->at("arguments").Text, 1 << 24, 1 << 20, arguments))
    return base::Fail("product native call arguments invalid");
  const std::string headerCategory = *str(*top, "category");
  const bool family =
      operation->starts_with(headerCategory + ".") && operation->size() > headerCategory.size() + 1;
  if (!family && !PhoneEndpoint) return base::Fail("product native operation unavailable");
  if (str(*top, "session_id") != SessionID) return base::Fail("product native session unavailable");
  const std::int64_t ms =
      std::chrono::floor<std::chrono::milliseconds>(deadline.time_since_epoch()).count();
  if (*str(*top, "request_id") != requestID || headerCategory != category ||
      static_cast<std::int64_t>(*uint(*top, "deadline_unix_ms")) != ms || !(deadline > Now()) ||
      (Expiry && deadline > *Expiry))
    return base::Fail("product native call binding rejected");
  NativeCallSeen seen;
  seen.RequestID = std::string(requestID);
  seen.Category = headerCategory;
  seen.Deadline = deadline;
  seen.Request = std::string(request);
  seen.Operation = *operation;
  seen.Arguments = payload->at("arguments").Text;
  seen.Sequence = *uint(*message, "sequence");
  seen.MessageID = *str(*message, "message_id");
  return seen;
}

}  // namespace testkit
