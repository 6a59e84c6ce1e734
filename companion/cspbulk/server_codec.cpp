#include "companion/cspbulk/server_codec.h"

#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "companion/cspapplication/server.h"

namespace cspbulk {
namespace {

constexpr std::array<std::pair<Kind, std::string_view>, 6> kKindWords = {{
    {KindOpen, "open"},
    {KindChunk, "chunk"},
    {KindFinish, "finish"},
    {KindCancel, "cancel"},
    {KindAck, "ack"},
    {KindReady, "ready"},
}};

std::string KindWord(Kind kind) {
  for (const auto& [k, word] : kKindWords)
    if (k == kind) return std::string(word);
  return std::to_string(static_cast<std::uint64_t>(kind));
}

Kind KindOfWord(std::string_view word) {
  for (const auto& [k, w] : kKindWords)
    if (w == word) return k;
  return static_cast<Kind>(0);
}

std::string DirectionWord(Direction d) {
  if (d == DirectionUpload) return "upload";
  if (d == DirectionDownload) return "download";
  return std::to_string(static_cast<std::uint64_t>(d));
}

Direction DirectionOfWord(std::string_view word) {
  if (word == "upload") return DirectionUpload;
  if (word == "download") return DirectionDownload;
  return static_cast<Direction>(0);
}

}  // namespace

cspapplication::BulkMessage ToServerMessage(const Message& m) {
  cspapplication::BulkMessage out;
  out.Kind = KindWord(m.Kind);
  out.TransferID = m.TransferID;
  out.Direction = DirectionWord(m.Direction);
  out.Offset = m.Offset;
  out.TotalSize = m.TotalSize;
  out.SHA256 = m.SHA256;
  out.Data = m.Data;
  out.CancelCode = m.CancelCode;
  return out;
}

Message FromServerMessage(const cspapplication::BulkMessage& m) {
  Message out;
  out.Kind = KindOfWord(m.Kind);
  out.TransferID = m.TransferID;
  out.Direction = DirectionOfWord(m.Direction);
  out.Offset = m.Offset;
  out.TotalSize = m.TotalSize;
  out.SHA256 = m.SHA256;
  out.Data = m.Data;
  out.CancelCode = m.CancelCode;
  return out;
}

base::Error ServerCodec::Validate(const cspapplication::BulkMessage& message) {
  Message m = FromServerMessage(message);
  base::Error err = cspbulk::Validate(m);
  m.Wipe();
  return err;
}

base::Result<base::Bytes> ServerCodec::Encode(const cspapplication::BulkMessage& message) {
  Message m = FromServerMessage(message);
  base::Result<base::Bytes> out = cspbulk::Encode(m);
  m.Wipe();
  return out;
}

base::Result<cspapplication::BulkMessage> ServerCodec::Decode(base::ByteView plaintext) {
  base::Result<Message> m = cspbulk::Decode(plaintext);
  if (!m) return base::Fail(m.error());
  cspapplication::BulkMessage out = ToServerMessage(*m);
  m->Wipe();
  return out;
}

namespace {

// The chunks of each transfer handed to the server's writer and not yet
// known to be written, oldest first.
class QueuedChunks {
 public:
  using Slot = std::shared_ptr<base::OneSlot<base::Error>>;

  void Push(const Message& m, Slot slot) {
    std::lock_guard lock(mu_);
    byTransfer_[keyOf(m)].push_back(std::move(slot));
  }

  // The oldest queued chunk of m's transfer once more than `keep` are
  // queued, else null.
  Slot PopBeyond(const Message& m, std::size_t keep) {
    std::lock_guard lock(mu_);
    auto found = byTransfer_.find(keyOf(m));
    if (found == byTransfer_.end() || found->second.size() <= keep) return nullptr;
    Slot oldest = std::move(found->second.front());
    found->second.pop_front();
    return oldest;
  }

  // Waits for every queued chunk of m's transfer and forgets them; the
  // first failure among them, in the order they were queued.
  base::Error Drain(const Message& m) {
    std::deque<Slot> slots;
    {
      std::lock_guard lock(mu_);
      auto found = byTransfer_.find(keyOf(m));
      if (found == byTransfer_.end()) return {};
      slots.swap(found->second);
      byTransfer_.erase(found);
    }
    base::Error first;
    for (const Slot& slot : slots) {
      base::Error err = Outcome(slot);
      if (err && !first) first = std::move(err);
    }
    return first;
  }

  // Drops the queued chunks of m's transfer without waiting for them.
  void Forget(const Message& m) {
    std::lock_guard lock(mu_);
    byTransfer_.erase(keyOf(m));
  }

  // The write's result; the writer or the server's drain always offers one.
  static base::Error Outcome(const Slot& slot) {
    base::Result<base::Error> outcome = slot->Take(base::Context::Background());
    return outcome ? *outcome : cspapplication::ErrBulkSenderClosed;
  }

 private:
  static std::pair<std::string, Direction> keyOf(const Message& m) {
    return {m.TransferID, m.Direction};
  }

  std::mutex mu_;
  std::map<std::pair<std::string, Direction>, std::deque<Slot>> byTransfer_;
};

}  // namespace

SendFunc ServerSender(std::weak_ptr<cspapplication::Server> server) {
  auto queued = std::make_shared<QueuedChunks>();
  return [server = std::move(server), queued](const base::Context& ctx,
                                              const Message& message) -> base::Error {
    std::shared_ptr<cspapplication::Server> s = server.lock();
    if (!s) {
      // Nothing of a server that is gone waits to be written.
      queued->Forget(message);
      return cspapplication::ErrBulkSenderClosed;
    }
    if (message.Kind != KindChunk) {
      // Written after the transfer's chunks, and only when they all were.
      if (base::Error err = queued->Drain(message)) return err;
      cspapplication::BulkMessage m = ToServerMessage(message);
      base::Error err = s->SendBulk(ctx, m);
      m.Wipe();
      return err;
    }
    base::Result<QueuedChunks::Slot> slot = s->QueueBulk(ctx, ToServerMessage(message));
    if (!slot) {
      base::Error earlier = queued->Drain(message);
      return earlier ? earlier : slot.error();
    }
    queued->Push(message, std::move(*slot));
    // A window of queued chunks keeps the writer busy while the next one is
    // read; an older chunk's failure is answered here, by a later send.
    if (QueuedChunks::Slot oldest = queued->PopBeyond(message, kQueuedChunkWindow)) {
      if (base::Error err = QueuedChunks::Outcome(oldest)) {
        (void)queued->Drain(message);
        return err;
      }
    }
    return base::Error();
  };
}

base::Error ServerReceiver::ReceiveBulk(const base::Context& ctx,
                                        cspapplication::BulkMessage& message) {
  Message m = FromServerMessage(message);
  base::Error err = receive_ ? receive_(ctx, m) : base::Error::New("bulk receiver unavailable");
  m.Wipe();
  return err;
}

}  // namespace cspbulk
