// The native side of an agent call: the translation of a canonical operation
// and its arguments into a native operation, category and arguments, the
// native request with the inner header "companion_e2ee_v1", and the reading
// of the native reply.
//
// Native request (WriteNativeRequest), members in this order: "version" 1,
// "profile", "session_id", "request_id", "category", "deadline_unix_ms",
// "type" "request", "companion_message"; the companion message holds
// "version" 1, "session_id", "message_id", "sequence", "type" "request" and
// "payload" {"operation", "arguments"[, "idempotency_key"]
// [, "expected_target_binding"]}. Strings are written with the application
// layer's general writer; the native arguments are written compact with
// their members in order and numbers as read.
//
// The reply is read leniently (members not named are ignored), up to
// kMaxNativeReplyBytes and kMaxNativeReplyValues.
//
// Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"
#include "companion/linkapi/call.h"

namespace linkapi {

inline constexpr std::string_view kNativeProfile = "companion_e2ee_v1";
inline constexpr std::size_t kMaxNativeReplyBytes = 16u << 20;
inline constexpr std::size_t kMaxNativeReplyValues = 1u << 20;

struct NativeOperation {
  std::string Operation;
  std::string Arguments;  // a JSON object
  std::string Category;
};

// The companion's translation of `operation` with `arguments` (arguments that
// do not read as an object are an empty object). Errors: "%s is catalogued
// but not implemented by this Companion revision" and the stdout policy's
// refusals.
base::Result<NativeOperation> translateCompanion(std::string_view operation,
                                                 std::string_view arguments);
// The phone's: the canonical name in the operation's catalog, arguments
// passed on. Errors: "%s Mobile catalog binding rejected", "%s is not a Mobile
// operation".
base::Result<NativeOperation> translateMobile(std::string_view operation,
                                              std::string_view arguments, std::string_view catalog);
// Whether an artifact operation on a hybrid endpoint names a companion
// artifact ("artifact_ref" of at least 10 bytes beginning with "companion:").
bool hybridCompanionArtifactRoute(std::string_view operation, std::string_view arguments);

struct NativeRequest {
  std::string SessionID;
  std::string RequestID;
  std::string Category;
  SystemTime Deadline{};
  std::string MessageID;
  std::uint64_t Sequence = 0;
  std::string Operation;
  std::string Arguments;              // a JSON object, written compact
  std::string IdempotencyKey;         // left out when empty
  std::string ExpectedTargetBinding;  // left out when empty
};

// ErrRawJSONRejected when the arguments do not read as an object.
base::Result<std::string> WriteNativeRequest(const NativeRequest& request);

// `prefix` followed by the unpadded base64url of 18 random bytes.
std::string randomID(std::string_view prefix, base::Random& random);

// The reply's parts, read leniently.
struct NativeReply {
  bool OK = false;
  std::string Result;          // raw JSON; empty when absent
  std::string RuntimeContext;  // raw JSON; empty when absent
  std::string ErrorCode;
  std::string ErrorMessage;
  bool ErrorRetryable = false;
};
// Nothing when the reply is not an object of "type" "result" whose companion
// message is an object of "type" "result" with an object payload.
std::optional<NativeReply> readNativeReply(std::string_view reply);

// The context an endpoint reported: its "input" object and its "screen"
// value; nothing when it reports neither.
std::optional<ContextDelta> nativeRuntimeContext(std::string_view raw);

// A compact copy of a raw JSON value (members in order, numbers as read);
// nothing when it does not read.
std::optional<std::string> compactJSON(std::string_view raw);

}  // namespace linkapi
