// The server side of a WebSocket over a server carrier (testkit/server_carrier.h).
// The fake relay and the fake registry's media service use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// A session's carrier together with the socket beneath it, which it closes
// through `close` once it is destroyed (after the carrier), unless the
// socket was handed on. Shared by whoever still carries the session's bytes,
// so the socket goes with the last of them.
class OwnedCarrier final : public Carrier {
 public:
  OwnedCarrier(std::unique_ptr<Carrier> inner, std::function<void(int)> close)
      : inner_(std::move(inner)), fd_(inner_->Fd()), close_(std::move(close)) {}
  ~OwnedCarrier() override {
    inner_.reset();
    if (close_) close_(fd_);
  }
  OwnedCarrier(const OwnedCarrier&) = delete;
  OwnedCarrier& operator=(const OwnedCarrier&) = delete;

  long Read(std::uint8_t* out, std::size_t n) override { return inner_->Read(out, n); }
  bool Write(base::ByteView data) override { return inner_->Write(data); }
  bool HasBuffered() const override { return inner_->HasBuffered(); }
  int Fd() const override { return fd_; }
  // The socket now belongs to someone else: it is left open.
  void HandOver() { close_ = nullptr; }

 private:
  std::unique_ptr<Carrier> inner_;
  int fd_;
  std::function<void(int)> close_;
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
