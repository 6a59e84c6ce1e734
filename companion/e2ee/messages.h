// The JSON forms of the bootstrap messages as they cross a relay or a LAN
// stream: the offer as a controller reads it, the three handshake messages
// and the channel's secure frame. Readers are strict and bounded (cspwire's
// JSON objects); writers use the shared writer. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "companion/e2ee/channel.h"
#include "companion/e2ee/offer.h"

namespace e2ee {

inline const base::FixedError ErrMessageRejected{"bootstrap message rejected"};

// The largest offer and secure frame text a reader accepts.
inline constexpr std::size_t kMaxOfferText = 16384;
inline constexpr std::size_t kMaxFrameText = 2 * kMaxFrameCiphertext;
// The largest handshake message text a reader accepts.
inline constexpr std::size_t kMaxMessageText = 16384;

struct ClientHello {
  std::string ClientNonce;     // "client_nonce"
  std::string KE1;             // "ke1"
  std::string ProductRelease;  // "product_release", left out when empty
};

struct ServerHello {
  std::string KE2;  // "ke2"
};

struct ClientFinish {
  std::string KE3;  // "ke3"
};

std::string MarshalClientHello(const ClientHello& hello);
std::string MarshalServerHello(const ServerHello& hello);
std::string MarshalClientFinish(const ClientFinish& finish);

// Each: ErrMessageRejected unless the text is one object of the message's
// members (within kMaxMessageText bytes). A member read with escapes may be
// written back longer (a control character becomes a six-byte escape).
base::Result<ClientHello> ParseClientHello(std::string_view json);
base::Result<ServerHello> ParseServerHello(std::string_view json);
base::Result<ClientFinish> ParseClientFinish(std::string_view json);

// An offer as published (MarshalOffer's members; no admission limit, which
// only the publisher holds). ErrMessageRejected for any other text.
base::Result<Offer> ParseOffer(std::string_view json);

// A secure frame (MarshalFrame's members); the metadata is judged by Open.
// ErrMessageRejected for any other text.
base::Result<Frame> ParseFrame(std::string_view json);

}  // namespace e2ee
