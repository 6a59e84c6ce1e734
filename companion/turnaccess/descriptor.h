// The description of one media relay node: its identifier and its TURN URLs.
//
// TURN URLs are opaque URLs, "turn:host:port?transport=udp", never with an
// authority ("//"), a path, user information or a fragment; the media worker
// hands them to its TURN client unchanged, so only this one plain form passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace turnaccess {

inline constexpr std::size_t kMaxTurnURLBytes = 320;
inline constexpr std::size_t kMaxTurnURLs = 3;

// Any rule of a relay description; never says which.
inline const base::FixedError ErrConfiguration{"Media Relay credential configuration rejected"};

// A TURN URL taken apart by ParseTurnURL.
struct TurnURL {
  bool secure = false;     // scheme "turns"
  std::string host;        // as written (an IPv6 literal keeps its brackets)
  std::uint16_t port = 0;  // 1 to 65535
  std::string transport;   // "udp" or "tcp"
};

// `url` taken apart when it passes every rule of a single TURN URL: at most 320
// bytes, no control character; scheme "turn" or "turns" in any letter case, a
// colon, then host ":" port "?" query; a non-empty host without carriage
// return, line feed, tab, space, "/", "%" or "@", and with colons only inside
// the brackets of an IPv6 literal; a decimal port of 1 to 65535;
// no "#"; a query that is exactly "transport=" and its value ("udp" or "tcp"
// for "turn", only "tcp" for "turns"), so a second parameter, a repeated or
// empty "transport", and percent escapes all fail. Else nullopt.
std::optional<TurnURL> ParseTurnURL(std::string_view url);

struct Descriptor {
  std::string NodeID;
  std::vector<std::string> URLs;

  // No error when NodeID passes ValidNodeID and URLs holds one to three URLs,
  // each passing ParseTurnURL and none listed twice (byte for byte); else
  // ErrConfiguration.
  base::Error Validate() const;
};

}  // namespace turnaccess
