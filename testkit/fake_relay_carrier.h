// The server side of a WebSocket over a server carrier (testkit/server_carrier.h).
// The fake relay and the fake registry's media service use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "testkit/server_carrier.h"

namespace testkit::fake_relay {

using testkit::Carrier;
using testkit::kFailed;
using testkit::kWouldBlock;
using testkit::SocketCarrier;
using testkit::TLSCarrier;

struct WebSocketSettings {
  std::string path = "/relay/";
  std::string subprotocol = "qs-stream-v1";  // the one the server selects
  std::string offered = "qs-stream-v1";      // the one the client must offer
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
