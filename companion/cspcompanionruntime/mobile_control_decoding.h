// The strict reader of the phone owner's control messages: exactly one JSON
// object, no repeated member, nothing but white space after it. The detach
// control, the continuation messages, the clean-up adapter and the source
// claimant all read the phone's bytes through it.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "companion/cspwire/json.h"

namespace cspcompanionruntime {

#define QS_MOBILE_CONTROL_ERROR(name, text) \
  inline const base::FixedError name { text }
// The strict decoder.
QS_MOBILE_CONTROL_ERROR(ErrMobileControlObjectRequired, "Mobile Companion control object required");
QS_MOBILE_CONTROL_ERROR(ErrMobileControlAmbiguous, "ambiguous Mobile Companion control rejected");
QS_MOBILE_CONTROL_ERROR(ErrMobileControlMember, "invalid Mobile Companion control member");
QS_MOBILE_CONTROL_ERROR(ErrMobileControlIncomplete, "incomplete Mobile Companion control rejected");
QS_MOBILE_CONTROL_ERROR(ErrMobileControlTrailing,
                        "trailing Mobile Companion control data rejected");
#undef QS_MOBILE_CONTROL_ERROR

// Owner control messages and clean-up answers are at most this long.
inline constexpr std::size_t kMaxMobileControlMessage = 65536;

// Reads `message` as exactly one JSON object into `target`:
//   1. the first token is "{" (ErrMobileControlObjectRequired);
//   2. each top-level member name is a string not seen before
//      (ErrMobileControlAmbiguous) and its value one complete JSON value
//      (ErrMobileControlMember);
//   3. the members end with "}" (ErrMobileControlIncomplete);
//   4. the object decodes into the record, refusing members the record does
//      not have (the JSON reader's error);
//   5. only white space follows (ErrMobileControlTrailing).
template <cspwire::JSONRecord T>
base::Error decodeMobileCompanionControl(std::string_view message, T& target);
// Steps 1 to 3 and the end of the object (the offset after its "}").
base::Result<std::size_t> mobileCompanionControlFrame(std::string_view message);

template <cspwire::JSONRecord T>
base::Error decodeMobileCompanionControl(std::string_view message, T& target) {
  auto end = mobileCompanionControlFrame(message);
  if (!end) return end.error();
  const std::string_view object = message.substr(0, *end);
  if (base::Error err = cspwire::DecodeJSONObject(object, object.size(), target)) return err;
  for (char c : message.substr(*end))
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return ErrMobileControlTrailing;
  return {};
}

}  // namespace cspcompanionruntime
