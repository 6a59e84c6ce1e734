// Small checks the Mobile rendezvous operations share (not part of the
// package's interface).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspidentity/binding.h"

namespace cspregistryv2 {

// The controller products: "qs-link", "qs-mobile", "qs-desktop".
bool mobileControllerProduct(std::string_view productRole);

// `privateKey` is 64 bytes and its public half is the binding's 32-byte
// IdentityKey (constant time).
bool mobileKeyNames(base::ByteView privateKey, const cspidentity::Binding& binding);

// `t` in Unix milliseconds when it is set and not before 1970; else `failure`.
base::Result<std::uint64_t> mobileWallMillis(base::WallTime t, const base::Error& failure);

}  // namespace cspregistryv2
