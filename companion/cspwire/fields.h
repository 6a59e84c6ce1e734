// Field rules shared by the signed link bodies.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.h"

namespace cspwire {

inline constexpr std::uint64_t kMaxProtocolTime = (std::uint64_t(1) << 63) - 1;
inline constexpr std::uint64_t kMaxProtocolLifetimeMS = 300000;

// Exactly nine ASCII digits (a public ID with leading zeros).
bool validPublicID(std::string_view id);

// Unix milliseconds: both at most 2^63 - 1, expiry not before start, and at
// most 300000 ms (five minutes) between them.
bool validProtocolTime(std::uint64_t start, std::uint64_t expiry);

// A byte string of exactly `length` bytes; an absent one counts as length 0.
inline bool exactBytes(const base::NullableBytes& b, std::size_t length) {
  return b.size() == length;
}

}  // namespace cspwire
