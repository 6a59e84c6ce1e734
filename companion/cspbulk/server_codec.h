// The bulk package as the application server sees it.
//
// The server carries bulk messages in its own record (cspapplication::
// BulkMessage, kind and direction as words) and reaches the codec through an
// interface; ServerCodec is that codec, ToServerMessage / FromServerMessage
// translate between the two records, ServerSender makes a SendFunc of a
// server's SendBulk, and ServerReceiver hands the server's inbound messages
// to a bulk receiver of this package (the Controller).
//
// Words: kinds "open", "chunk", "finish", "cancel", "ack", "ready";
// directions "upload", "download". They never reach the wire; any other word
// becomes the number 0, which Validate refuses.
#pragma once

#include <functional>
#include <memory>

#include "companion/cspapplication/bulk.h"
#include "companion/cspbulk/messages.h"

namespace cspapplication {
class Server;
}

namespace cspbulk {

cspapplication::BulkMessage ToServerMessage(const Message& message);
Message FromServerMessage(const cspapplication::BulkMessage& message);

class ServerCodec final : public cspapplication::BulkCodec {
 public:
  base::Error Validate(const cspapplication::BulkMessage& message) override;
  base::Result<base::Bytes> Encode(const cspapplication::BulkMessage& message) override;
  base::Result<cspapplication::BulkMessage> Decode(base::ByteView plaintext) override;
};

// Sends through the server's SendBulk. The server must outlive every call.
SendFunc ServerSender(cspapplication::Server& server);

// Adapts a receiver of this package's messages (Controller::ReceiveBulk) to
// the server's interface; the message is translated and wiped afterwards.
class ServerReceiver final : public cspapplication::BulkReceiver {
 public:
  using Receive = std::function<base::Error(const base::Context&, const Message&)>;
  explicit ServerReceiver(Receive receive) : receive_(std::move(receive)) {}
  base::Error ReceiveBulk(const base::Context& ctx, cspapplication::BulkMessage& message) override;

 private:
  Receive receive_;
};

}  // namespace cspbulk
