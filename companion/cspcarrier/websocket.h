// Byte streams over one WebSocket (RFC 6455, client side), on a secured
// connection.
//
// dialWebSocket makes the opening handshake for "wss://" authority path,
// offering exactly one subprotocol, no extension, no Origin and no cookies;
// the server must select that subprotocol, negotiate no extension and prove
// the key (Sec-WebSocket-Accept). The result is a Conn that carries the
// caller's bytes as binary messages:
//
//   - Write sends consecutive binary messages of at most 65536 bytes (one
//     final, masked frame each); a write of 0 bytes sends nothing.
//   - Read delivers the binary messages as one continuous stream; message
//     boundaries are invisible and empty messages are skipped. A message
//     over 65536 bytes ends the stream with websocket::ErrReadLimit (a close
//     1009 goes out); a text message closes the stream and the read fails
//     with ErrTransportUnavailable. The peer's close, and any other WebSocket
//     error, is returned unchanged (a websocket::CloseError for a close).
//   - CloseWrite sends a close 1000 with a 1 s deadline, once; later writes
//     fail with ErrConnClosed while reads go on until the peer's close.
//   - Close sends a close 1000 with a 5 ms deadline, closes the TCP
//     connection under the TLS layer (ending any blocked read or write) and
//     then the secured connection; idempotent, a later call succeeds.
//   - SetWriteDeadline sets a deadline that the WebSocket layer's own
//     per-frame deadlines never lift or extend; SetReadDeadline is the
//     secured connection's.
//
// One reader and one writer may use the stream at once; Close may come from
// any thread. Pings are answered from the reader.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcarrier/websocket_frame.h"

namespace cspcarrier {

inline constexpr std::size_t kWebSocketMessageLimit = 65536;

// The opening handshake over `conn` (a TLS connection from SecureEndpoint),
// limited to 10 s and to ctx. On failure `conn` is closed (with everything
// beneath it). Errors: ErrTransportUnavailable.
base::Result<std::unique_ptr<Conn>> dialWebSocket(const base::Context& ctx,
                                                  std::unique_ptr<Conn> conn,
                                                  std::string_view authority, std::string_view path,
                                                  std::string_view subprotocol);

}  // namespace cspcarrier
