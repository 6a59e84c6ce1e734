// Package e2ee: the temporary bootstrap channel of a controller that holds no
// connection information yet. A password-authenticated OPAQUE handshake
// (offer.h, handshake.h) opens an AES-256-GCM channel of JSON frames
// (channel.h); the relay bootstrap server and the direct LAN bootstrap carry
// them.
//
// This header: the capability categories, the fixed names a channel, an offer
// or a frame may carry.
#pragma once

#include <string_view>

namespace e2ee {

// The category the bootstrap servers bind their channels to.
inline constexpr std::string_view kBootstrapCategory = "bootstrap";

// True when `category` matches ^[a-z][a-z0-9_.-]{0,63}$ and is one of the 24
// capability categories (maintenance, "bootstrap", "input.safety" and the ten
// "mobile." names). Thread-safe; the pattern is compiled once.
bool validCategory(std::string_view category);

}  // namespace e2ee
