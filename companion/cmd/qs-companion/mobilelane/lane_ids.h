// The lane's text forms: lane identifiers, lane tokens and numbered
// identifiers such as "mobile:7".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mobilelane {

// 1 to 128 characters: a letter or digit, then letters, digits, ".", "_",
// ":" or "-". Session, request, stream and correlation identifiers.
bool ValidLaneIdentifier(std::string_view text);

// Exactly 43 characters of the base64url alphabet (32 random bytes,
// unpadded). Decision tokens, claim identifiers and handover attempts.
bool ValidLaneToken(std::string_view text);

// The number of `text` when it is `prefix`, ":" and decimal digits without a
// leading zero giving 1 to 2^64-1; nothing otherwise.
std::optional<std::uint64_t> mobileProductLaneSequenceID(std::string_view text,
                                                         std::string_view prefix);

// Decimal digits without a leading zero giving 1 to 2^64-1.
std::optional<std::uint64_t> ParsePositiveDecimal(std::string_view digits);

}  // namespace mobilelane
