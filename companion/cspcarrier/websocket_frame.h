// WebSocket framing (RFC 6455) for a client: the frames it writes (always
// masked, always final) and the reader of the server's messages.
//
// The reader is strict: no reserved bits (no extension is ever negotiated),
// no masked server frames, known opcodes only, control frames final and at
// most 125 bytes, continuation frames only inside a fragmented message, a
// 64-bit length without its top bit, close payloads with a valid code and
// UTF-8 reason. A message is limited in total; the limit is checked on every
// frame header, before its payload is read. Pings are answered and a close
// is echoed through the ControlSink; pongs are ignored.
//
// After any failure the reader keeps returning the same error.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"

namespace cspcarrier::websocket {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseNoStatus = 1005;
inline constexpr std::uint16_t kCloseMessageTooBig = 1009;
inline constexpr std::size_t kMaxControlPayload = 125;

// A message grew past the reader's limit (a close 1009 has been sent).
inline const base::FixedError ErrReadLimit{"websocket: read limit exceeded"};
// The server broke the framing rules (a close 1002 has been sent).
inline const base::FixedError ErrProtocol{"websocket: protocol error"};

// The peer closed the WebSocket with `code` (1005 when its close frame had
// no payload) and `text`.
class CloseError : public base::ErrorDetail {
 public:
  CloseError(std::uint16_t code, std::string text) : code_(code), text_(std::move(text)) {}
  std::uint16_t code() const { return code_; }
  const std::string& text() const { return text_; }
  std::string Message() const override;

 private:
  std::uint16_t code_;
  std::string text_;
};

// A close payload: the code in two bytes, big-endian, then the reason.
base::Bytes ClosePayload(std::uint16_t code, std::string_view reason = "");

// A client frame: FIN, the opcode, the mask bit and the length, the masking
// key, then `payload` masked with it.
base::Bytes ClientFrame(Opcode op, base::ByteView payload, const std::array<std::uint8_t, 4>& mask);
// The header part of ClientFrame alone (up to 14 bytes).
base::Bytes ClientFrameHeader(Opcode op, std::uint64_t length,
                              const std::array<std::uint8_t, 4>& mask);
// XORs `data` with the mask, starting at mask position `offset` modulo 4.
void MaskBytes(base::MutableByteView data, const std::array<std::uint8_t, 4>& mask,
               std::size_t offset);

// What the reader asks of the connection while reading: answer a ping, echo
// a close, or send the close that a failure calls for. Errors of these sends
// are the sink's business.
class ControlSink {
 public:
  virtual ~ControlSink() = default;
  virtual void Pong(base::ByteView payload) = 0;
  virtual void CloseFrame(std::uint16_t code) = 0;  // 1005: an empty close payload
};

class MessageReader {
 public:
  // Reads frames from `source` (after `buffered`, bytes already read past
  // the handshake), in reads of at most 4096 bytes.
  MessageReader(base::Reader& source, base::ByteView buffered, ControlSink& sink,
                std::size_t messageLimit);

  // Waits for the next data message and returns its type (kText or
  // kBinary). A peer's close gives a CloseError; framing faults ErrProtocol
  // or ErrReadLimit; a read error of the source unchanged.
  base::Result<Opcode> NextMessage();

  // Reads the current message's payload; {0, base::ErrEOF} at its end.
  base::IOResult Read(base::MutableByteView buf);

 private:
  struct Header {
    bool fin = false;
    Opcode op = Opcode::kContinuation;
    std::uint64_t length = 0;
  };
  base::Result<Header> NextHeader();
  // Next data frame header, handling the control frames in between.
  base::Result<Header> NextDataHeader();
  base::Error HandleControl(const Header& h);
  base::Error ReadExact(base::MutableByteView out);
  base::IOResult ReadSome(base::MutableByteView out);
  base::Error Fail(base::Error err, std::uint16_t closeCode);

  base::Reader& source_;
  ControlSink& sink_;
  std::size_t limit_;
  base::Bytes buffer_;
  std::size_t bufferPos_ = 0;
  base::Error sticky_;
  bool inMessage_ = false;
  bool frameFinal_ = true;
  std::uint64_t frameLeft_ = 0;
  std::uint64_t messageBytes_ = 0;
};

}  // namespace cspcarrier::websocket
