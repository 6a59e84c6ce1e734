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
#include "companion/cspapplication/server.h"
#include "companion/cspbulk/messages.h"

namespace cspbulk {

cspapplication::BulkMessage ToServerMessage(const Message& message);
Message FromServerMessage(const cspapplication::BulkMessage& message);

class ServerCodec final : public cspapplication::BulkCodec {
 public:
  base::Error Validate(const cspapplication::BulkMessage& message) override;
  base::Result<base::Bytes> Encode(const cspapplication::BulkMessage& message) override;
  base::Result<cspapplication::BulkMessage> Decode(base::ByteView plaintext) override;
};

// Chunks of one transfer a ServerSender keeps queued for the server's writer
// before a send waits for the oldest one's write.
inline constexpr std::size_t kQueuedChunkWindow = cspapplication::kBulkWriteSlots;

// Sends through the server. Holds the server weakly (the server holds the
// controller as its receiver); once it is gone every send answers
// cspapplication::ErrBulkSenderClosed.
//
// A chunk is queued for the server's writer (QueueBulk) and the send returns
// once it is queued, so up to kQueuedChunkWindow chunks of a transfer are in
// flight while its sender reads the next one; a queued chunk's failed write
// is answered by a later send of the same transfer (the next one past the
// window, or its next message that is not a chunk). Every other message
// first waits for the transfer's queued chunks: when one of them failed, that
// failure is answered and the message is not sent; else the message is sent
// through SendBulk and its own write awaited. Messages keep their order on
// the wire, and nothing but the pipeline's depth changes: the same records,
// the same sizes.
SendFunc ServerSender(std::weak_ptr<cspapplication::Server> server);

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
