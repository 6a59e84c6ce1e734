// The file service's base address: plain "http" to a loopback IP literal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace virtualfilepipe {

struct LoopbackURL {
  std::string address;  // "127.0.0.1" or "::1" (no brackets)
  std::uint16_t port = 80;
  std::string authority;  // as written: the Host header
};

// The parts of `url` when it is "http://" followed by a loopback IPv4 literal
// (127.0.0.0/8, dotted decimal) or "[::1]", an optional ":port" (1-65535),
// and nothing more: no user information, no path (not even "/"), no query
// and no fragment. nullopt otherwise.
std::optional<LoopbackURL> ParseLoopbackURL(std::string_view url);

}  // namespace virtualfilepipe
