#include "companion/cspbulk/server_codec.h"

#include <array>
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

SendFunc ServerSender(cspapplication::Server& server) {
  return [&server](const base::Context& ctx, const Message& message) {
    cspapplication::BulkMessage m = ToServerMessage(message);
    base::Error err = server.SendBulk(ctx, m);
    m.Wipe();
    return err;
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
