// The fixed pseudo relay realm of the direct LAN bootstrap.
//
// On the direct path there is no relay, yet every digest of the offer (realm
// digest, temporary route, binding) takes a realm. Companion and controllers
// use this one constant in its place: a name under the reserved top-level
// domain "invalid", so it can never name a real relay, with port 1.
#pragma once

#include <string_view>

namespace cspbootstrap {

inline constexpr std::string_view kLanRealm = "qs-companion-lan.invalid:1";

}  // namespace cspbootstrap
