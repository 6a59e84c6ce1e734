// A stand-in for the packaged runtime's native caller: it reads every native
// request as strictly as the real one does and answers with a reply the test
// chooses (a completed empty result by default).
//
// The check: unknown members refused at every level; "version" 1; "profile"
// "companion_e2ee_v1"; "session_id" of 1 to 128 bytes equal to SessionID;
// "type" "request"; a companion message of "version" 1 with the same session
// id, a "message_id" of 1 to 128 bytes, a non-zero "sequence", "type"
// "request" and a payload of exactly "operation" (non-empty, in the native
// family of the category) and "arguments" (an object); the request id,
// category and deadline (in milliseconds) handed to Call equal the header's,
// and the deadline lies after Now() and not after Expiry, when set. Refusals carry the real
// caller's texts.
//
//   auto caller = std::make_shared<testkit::FakeNativeCaller>("s-1");
//   caller->Reply = [](const testkit::NativeCallSeen&) { return std::string(...); };
//
// Settings are set before use; Seen is read after the calls returned.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspwire/json.h"
#include "companion/linkapi/call.h"

namespace testkit {

struct NativeCallSeen {
  std::string RequestID;
  std::string Category;
  linkapi::SystemTime Deadline{};
  std::string Request;  // the bytes, exactly
  std::string Operation;
  std::string Arguments;  // raw JSON
  std::uint64_t Sequence = 0;
  std::string MessageID;
};

class FakeNativeCaller final : public linkapi::Caller {
 public:
  explicit FakeNativeCaller(std::string sessionID) : SessionID(std::move(sessionID)) {}

  std::string SessionID;
  // The phone's families (canonical names in "mobile." catalogs) and the
  // payload members of a hybrid endpoint's companion route, which the
  // companion's own caller never sees.
  bool PhoneEndpoint = false;
  // The native session's authorisation expiry; the deadline may not pass it.
  std::optional<linkapi::SystemTime> Expiry;
  std::function<linkapi::SystemTime()> Now = [] {
    return linkapi::SystemTime(std::chrono::system_clock::now().time_since_epoch());
  };
  // The reply to an accepted request; an error is returned as the call's.
  std::function<base::Result<std::string>(const base::Context&, const NativeCallSeen&)> Reply;

  std::mutex Mu;
  std::vector<NativeCallSeen> Seen;  // accepted requests, under Mu
  std::vector<base::Error> Refused;  // under Mu

  static std::string CompletedReply(std::string_view result = "{}",
                                    std::string_view runtimeContext = "") {
    std::string payload = "{\"ok\":true,\"result\":" + std::string(result);
    if (!runtimeContext.empty()) payload += ",\"runtime_context\":" + std::string(runtimeContext);
    payload += '}';
    return "{\"version\":1,\"type\":\"result\",\"companion_message\":{\"type\":\"result\","
           "\"payload\":" +
           payload + "}}";
  }

  base::Result<std::string> Call(const base::Context& ctx, std::string_view requestID,
                                 std::string_view category, linkapi::SystemTime deadline,
                                 std::string_view request) override {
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

 private:
  using raw = std::map<std::string, cspwire::JSONRaw>;

  static std::optional<raw> object(std::string_view text,
                                   std::initializer_list<std::string_view> names) {
    if (cspwire::RequireJSONObjectFields(text, 1 << 24, names)) return std::nullopt;
    raw out;
    if (cspwire::DecodeJSONObjectWithin(text, 1 << 24, 1 << 20, out)) return std::nullopt;
    return out;
  }
  static std::optional<std::string> str(const raw& o, const std::string& name) {
    std::map<std::string, std::string> w;
    if (cspwire::DecodeJSONObject("{\"v\":" + o.at(name).Text + "}", 1 << 24, w))
      return std::nullopt;
    return w["v"];
  }
  static std::optional<std::uint64_t> uint(const raw& o, const std::string& name) {
    std::map<std::string, std::uint64_t> w;
    if (cspwire::DecodeJSONObject("{\"v\":" + o.at(name).Text + "}", 1 << 24, w))
      return std::nullopt;
    return w["v"];
  }
  static bool idOK(const std::optional<std::string>& s) {
    return s && !s->empty() && s->size() <= 128;
  }

  base::Result<NativeCallSeen> check(std::string_view requestID, std::string_view category,
                                     linkapi::SystemTime deadline, std::string_view request) {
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
    const bool family = operation->starts_with(headerCategory + ".") &&
                        operation->size() > headerCategory.size() + 1;
    if (!family && !PhoneEndpoint) return base::Fail("product native operation unavailable");
    if (str(*top, "session_id") != SessionID)
      return base::Fail("product native session unavailable");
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
};

}  // namespace testkit
