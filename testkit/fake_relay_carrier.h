// The fake relay's carriers: the accepted socket, TLS over it (OpenSSL's
// server side) and the server side of a WebSocket over that. Only the fake
// relay uses them.
//
// Read returns a count above zero, 0 at the end of the stream, kWouldBlock
// when a non-blocking socket has nothing now, or kFailed.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace testkit::fake_relay {

inline constexpr long kWouldBlock = -2;
inline constexpr long kFailed = -1;

class Carrier {
 public:
  virtual ~Carrier() = default;
  virtual long Read(std::uint8_t* out, std::size_t n) = 0;
  // All of data (waiting on a non-blocking socket as needed); false on failure.
  virtual bool Write(base::ByteView data) = 0;
  // Bytes already decoded or decrypted and waiting, which poll cannot see.
  virtual bool HasBuffered() const = 0;
  virtual int Fd() const = 0;
};

std::unique_ptr<Carrier> SocketCarrier(int fd);

// Performs the TLS server handshake on `fd` (blocking) with the PEM leaf and
// key; null on failure.
std::unique_ptr<Carrier> TLSCarrier(int fd, const std::string& certificatePEM,
                                    const std::string& keyPEM);

struct WebSocketSettings {
  std::string path = "/relay/";
  std::string subprotocol = "qs-stream-v1";  // the one the server selects
  bool offerDeflate = false;                 // answers with permessage-deflate
  std::vector<std::size_t> messageSizes;     // cycled; empty: one message per write
};

// Answers the client's opening handshake on `inner`; null when the request
// is not a WebSocket upgrade at the path with the subprotocol offered
// (an HTTP error goes back first). Reads deliver the payloads of binary
// messages as one stream; a text message or a protocol fault fails.
std::unique_ptr<Carrier> WebSocketCarrier(std::unique_ptr<Carrier> inner,
                                          const WebSocketSettings& settings);

// Sends one WebSocket message of `opcode` (1 text, 2 binary) over a carrier
// made by WebSocketCarrier, unsplit.
bool WebSocketMessage(Carrier& ws, std::uint8_t opcode, base::ByteView payload);

}  // namespace testkit::fake_relay
