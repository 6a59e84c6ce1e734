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
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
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
                                    std::string_view runtimeContext = "");

  base::Result<std::string> Call(const base::Context& ctx, std::string_view requestID,
                                 std::string_view category, linkapi::SystemTime deadline,
                                 std::string_view request) override;

 private:
  base::Result<NativeCallSeen> check(std::string_view requestID, std::string_view category,
                                     linkapi::SystemTime deadline, std::string_view request);
};

}  // namespace testkit
