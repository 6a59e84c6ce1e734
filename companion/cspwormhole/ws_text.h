// A WebSocket client for text messages (RFC 6455 framing from cspcarrier),
// the carrier of the mailbox protocol.
//
// Dial takes "ws://host[:port]/path" (plain TCP, port 80 by default) or
// "wss://host[:port]/path" (the carrier's TLS client with the system's trust
// roots, port 443 by default); a host name is resolved by the system
// resolver and the first address that connects is used. No subprotocol, no
// extension. Messages are at most 1 MiB; a binary message fails the reading.
//
// One reader at a time; Send may come from several threads (each message goes
// out whole, one after another); Close may come from any thread and ends a
// blocked Receive.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace cspwormhole {

inline const base::FixedError ErrWebSocketURL{"wormhole: rendezvous URL rejected"};
inline const base::FixedError ErrWebSocketMessage{"wormhole: unexpected WebSocket message"};

class TextConn {
 public:
  virtual ~TextConn() = default;
  virtual base::Error Send(std::string_view text) = 0;
  // The next text message; a close, a read error or a binary message fails.
  virtual base::Result<std::string> Receive() = 0;
  virtual void Close() = 0;
};

// Connects and makes the opening handshake, limited to ctx and 10 s.
base::Result<std::unique_ptr<TextConn>> DialText(const base::Context& ctx, std::string_view url);

}  // namespace cspwormhole
