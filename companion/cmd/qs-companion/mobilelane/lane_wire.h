// The lane's line forms that the companion writes, and the small checks of
// the parent's input that come before a line is decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mobilelane {

// The members of one request line; empty views and zero numbers are the
// members left out.
struct LaneRequestFields {
  std::string_view sessionID;
  std::string_view controlEpoch;
  std::string_view requestID;
  std::string_view ackCommandID;
  std::string_view operation;
  std::uint64_t sequence = 0;
  std::string_view streamID;
  std::uint64_t streamSequence = 0;
  std::string_view payload;    // JSON, embedded as it is
  std::string_view data;       // base64url text
  std::string_view localView;  // an encoded view object
};

// The request object (no line feed) with the members in their fixed order:
// "version", "type", "session_id", "control_epoch", "request_id",
// "ack_command_id", "operation", "sequence", "stream_id", "stream_sequence",
// "payload", "data", "local_view".
std::string EncodeLaneRequest(const LaneRequestFields& f);

// True when `text` is one JSON value (any kind) of valid UTF-8 under the
// strict reader's rules, nothing but white space around it.
bool ValidJSONValue(std::string_view text);

// True when `line` reads loosely as an object whose "type" (letter case
// ignored, a repeated member's last value) is "mobile_local_action_v1".
bool LooksLikeLocalAction(std::string_view line);

// The value of a JSON string's raw text; none when it is no string (null
// included).
std::optional<std::string> RawString(std::string_view raw);

}  // namespace mobilelane
