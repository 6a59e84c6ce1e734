// The role and identity kind of the producer a producer trust is for, which
// its making and its checks share (within the package; not part of its
// interface).
#pragma once

#include <string_view>

namespace cspconnectioninfo {

inline constexpr std::string_view kCompanionRole = "qs-companion";
inline constexpr std::string_view kCompanionKind = "companion";

}  // namespace cspconnectioninfo
