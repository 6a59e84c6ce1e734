// The owned-time anchor's JSON form, which the media handoff passes to the
// stream sender:
//
//   {"registry_unix_ns":1000000000000,"continuous_ns":5000000000,"valid_for_ns":600000000000}
//
// Members in that order, integers in decimal, no white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mediaworker/continuous/owned_time.h"

namespace continuous {

// The largest anchor text accepted: three int64 members with room for white
// space that another writer may add.
inline constexpr std::size_t kMaxOwnedTimeAnchorJSON = 512;

std::string MarshalOwnedTimeAnchor(const OwnedTimeAnchor& anchor);

// Reads an anchor: one strict JSON object of at most kMaxOwnedTimeAnchorJSON
// bytes with exactly the three members above (names matched exactly), each an
// exact integer within int64. Every refusal is ErrOwnedTimeUnavailable. The
// values are not range-checked here: NewOwnedTime does that.
base::Result<OwnedTimeAnchor> UnmarshalOwnedTimeAnchor(std::string_view json);

}  // namespace continuous
