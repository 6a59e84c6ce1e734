// The agent calls a controller sends over an application channel to the
// companion (test peers and programs; no test framework needed).
//
//   auto answer = testkit::SystemInfoCall(*app, "r1");
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "companion/cspapplication/envelope.h"
#include "testkit/application_controller.h"

namespace testkit {

// "companion_system_info" as request `requestID` (its application message
// carries the same ID, the key a repetition is known by), answerable for a
// minute.
inline base::Result<cspapplication::Message> SystemInfoCall(ApplicationController& app,
                                                            const std::string& requestID) {
  const auto nowMS = std::uint64_t(base::SystemWallClock().Now().UnixMillis().value_or(0));
  const std::string call = R"({"request_id":")" + requestID +
                           R"(","operation":"companion_system_info","arguments":{},)"
                           R"("deadline":{"kind":"controller_wait_until","unix_ms":)" +
                           std::to_string(nowMS + 60000) + "}}";
  return app.Request(requestID, cspapplication::MethodCall, base::AsBytes(call));
}

// "companion_exec_run", a mutating call: its idempotency key and deadline
// make it the same call whatever its request ID.
inline base::Result<cspapplication::Message> ExecRunCall(ApplicationController& app,
                                                         const std::string& requestID,
                                                         const std::string& idempotencyKey,
                                                         std::uint64_t deadlineMS) {
  const std::string call =
      R"({"request_id":")" + requestID +
      R"(","operation":"companion_exec_run","arguments":{"mode":"argv","command":["true"]},)"
      R"("deadline":{"kind":"execute_by","unix_ms":)" +
      std::to_string(deadlineMS) + R"(},"idempotency_key":")" + idempotencyKey + R"("})";
  return app.Request(requestID, cspapplication::MethodCall, base::AsBytes(call));
}

// "session_end", the controller's normal end of the session (its idempotency
// key: 16 characters or more).
inline base::Result<cspapplication::Message> SessionEndCall(ApplicationController& app,
                                                            const std::string& requestID) {
  const auto nowMS = std::uint64_t(base::SystemWallClock().Now().UnixMillis().value_or(0));
  const std::string call = R"({"request_id":")" + requestID +
                           R"(","operation":"session_end","arguments":{"reason":"done"},)"
                           R"("idempotency_key":"session-end-key-)" +
                           requestID + R"(","deadline":{"kind":"execute_by","unix_ms":)" +
                           std::to_string(nowMS + 60000) + "}}";
  return app.Request(requestID, cspapplication::MethodCall, base::AsBytes(call));
}

}  // namespace testkit
