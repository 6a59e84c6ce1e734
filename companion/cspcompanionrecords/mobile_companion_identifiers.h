// The identifier and epoch texts of the phone-owned product: session, stream
// and direct session identifiers, and the control epoch as text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cspcompanionrecords {

inline constexpr std::size_t kMobileControlEpochSize = 32;
using MobileControlEpoch = std::array<std::uint8_t, kMobileControlEpochSize>;

// True for 1 to 128 of [A-Za-z0-9._:-], the first a letter or digit.
bool validMobileIdentifier(std::string_view id);

// The control epoch as unpadded base64url (43 characters).
std::string mobileControlEpochText(const MobileControlEpoch& epoch);

}  // namespace cspcompanionrecords
