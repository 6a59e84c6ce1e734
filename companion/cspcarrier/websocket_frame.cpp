#include "companion/cspcarrier/websocket_frame.h"

#include <algorithm>
#include <cstring>

#include "base/utf8.h"

namespace cspcarrier::websocket {
namespace {

constexpr std::size_t kReadBuffer = 4096;

bool IsControl(Opcode op) { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

bool KnownOpcode(std::uint8_t op) {
  return op == 0x0 || op == 0x1 || op == 0x2 || op == 0x8 || op == 0x9 || op == 0xA;
}

// The codes a peer may send in a close frame.
bool ValidReceivedCloseCode(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1007:
    case 1008:
    case 1009:
    case 1010:
    case 1011:
    case 1012:
    case 1013:
    case 1014:
      return true;
    default:
      return false;
  }
}

std::string CloseCodeName(std::uint16_t code) {
  switch (code) {
    case 1000:
      return " (normal)";
    case 1001:
      return " (going away)";
    case 1002:
      return " (protocol error)";
    case 1005:
      return " (no status)";
    case 1009:
      return " (message too big)";
    default:
      return "";
  }
}

}  // namespace

std::string CloseError::Message() const {
  std::string out = "websocket: close " + std::to_string(code_) + CloseCodeName(code_);
  if (!text_.empty()) out += ": " + text_;
  return out;
}

base::Bytes ClosePayload(std::uint16_t code, std::string_view reason) {
  if (code == kCloseNoStatus) return {};
  base::Bytes out{std::uint8_t(code >> 8), std::uint8_t(code)};
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

base::Bytes ClientFrameHeader(Opcode op, std::uint64_t length,
                              const std::array<std::uint8_t, 4>& mask) {
  base::Bytes out{std::uint8_t(0x80 | static_cast<std::uint8_t>(op))};
  if (length < 126) {
    out.push_back(std::uint8_t(0x80 | length));
  } else if (length <= 0xFFFF) {
    out.push_back(0x80 | 126);
    out.push_back(std::uint8_t(length >> 8));
    out.push_back(std::uint8_t(length));
  } else {
    out.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(std::uint8_t(length >> shift));
  }
  out.insert(out.end(), mask.begin(), mask.end());
  return out;
}

void MaskBytes(base::MutableByteView data, const std::array<std::uint8_t, 4>& mask,
               std::size_t offset) {
  // Eight bytes at a time with the key turned to start at `offset`; since 8
  // is a multiple of 4 the turned key fits every later word as well.
  std::uint8_t turned[8];
  for (std::size_t k = 0; k < 8; ++k) turned[k] = mask[(offset + k) & 3];
  std::uint64_t key;
  std::memcpy(&key, turned, sizeof key);
  std::uint8_t* p = data.data();
  const std::size_t words = data.size() / 8;
  for (std::size_t w = 0; w < words; ++w, p += 8) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    v ^= key;
    std::memcpy(p, &v, sizeof v);
  }
  for (std::size_t i = words * 8; i < data.size(); ++i) data[i] ^= turned[i & 7];
}

base::Bytes ClientFrame(Opcode op, base::ByteView payload,
                        const std::array<std::uint8_t, 4>& mask) {
  base::Bytes out = ClientFrameHeader(op, payload.size(), mask);
  std::size_t start = out.size();
  out.insert(out.end(), payload.begin(), payload.end());
  MaskBytes(base::MutableByteView(out).subspan(start), mask, 0);
  return out;
}

MessageReader::MessageReader(base::Reader& source, base::ByteView buffered, ControlSink& sink,
                             std::size_t messageLimit)
    : source_(source),
      sink_(sink),
      limit_(messageLimit),
      buffer_(buffered.begin(), buffered.end()) {}

base::Error MessageReader::Fail(base::Error err, std::uint16_t closeCode) {
  if (closeCode != 0) sink_.CloseFrame(closeCode);
  sticky_ = err;
  return err;
}

base::IOResult MessageReader::ReadSome(base::MutableByteView out) {
  if (bufferPos_ < buffer_.size()) {
    std::size_t n = std::min(out.size(), buffer_.size() - bufferPos_);
    std::copy_n(buffer_.begin() + std::ptrdiff_t(bufferPos_), n, out.begin());
    bufferPos_ += n;
    if (bufferPos_ == buffer_.size()) {
      buffer_.clear();
      bufferPos_ = 0;
    }
    return {std::int64_t(n), {}};
  }
  // Small reads go through the buffer, so a frame header costs one read of
  // the connection, not one per byte.
  if (out.size() < kReadBuffer) {
    buffer_.resize(kReadBuffer);
    base::IOResult r = source_.Read(buffer_);
    if (r.n <= 0 || std::size_t(r.n) > kReadBuffer) {
      buffer_.clear();
      if (r.n != 0) return {0, base::ErrNoProgress};
      return {0, r.err ? r.err : base::ErrNoProgress};
    }
    buffer_.resize(std::size_t(r.n));
    return ReadSome(out);
  }
  base::IOResult r = source_.Read(out.first(kReadBuffer));
  if (r.n < 0 || std::size_t(r.n) > kReadBuffer) return {0, base::ErrNoProgress};
  if (r.n == 0 && !r.err) return {0, base::ErrNoProgress};
  return r;
}

base::Error MessageReader::ReadExact(base::MutableByteView out) {
  std::size_t done = 0;
  while (done < out.size()) {
    base::IOResult r = ReadSome(out.subspan(done));
    done += std::size_t(r.n);
    if (done < out.size() && r.err) {
      return base::Is(r.err, base::ErrEOF) ? base::ErrUnexpectedEOF : r.err;
    }
  }
  return {};
}

base::Result<MessageReader::Header> MessageReader::NextHeader() {
  std::uint8_t b[2];
  if (base::Error err = ReadExact(b)) return base::Fail(err);
  Header h;
  h.fin = (b[0] & 0x80) != 0;
  std::uint8_t op = b[0] & 0x0F;
  bool masked = (b[1] & 0x80) != 0;
  std::uint64_t len = b[1] & 0x7F;
  if ((b[0] & 0x70) != 0 || !KnownOpcode(op) || masked)
    return base::Fail(Fail(ErrProtocol, kCloseProtocolError));
  h.op = static_cast<Opcode>(op);
  if (len == 126) {
    std::uint8_t e[2];
    if (base::Error err = ReadExact(e)) return base::Fail(err);
    len = (std::uint64_t(e[0]) << 8) | e[1];
  } else if (len == 127) {
    std::uint8_t e[8];
    if (base::Error err = ReadExact(e)) return base::Fail(err);
    len = 0;
    for (std::uint8_t x : e) len = (len << 8) | x;
    if ((len >> 63) != 0) return base::Fail(Fail(ErrProtocol, kCloseProtocolError));
  }
  h.length = len;
  if (IsControl(h.op) && (!h.fin || h.length > kMaxControlPayload))
    return base::Fail(Fail(ErrProtocol, kCloseProtocolError));
  return h;
}

base::Error MessageReader::HandleControl(const Header& h) {
  std::uint8_t payload[kMaxControlPayload];
  base::MutableByteView body(payload, std::size_t(h.length));
  if (base::Error err = ReadExact(body)) return Fail(err, 0);
  switch (h.op) {
    case Opcode::kPing:
      sink_.Pong(body);
      return {};
    case Opcode::kPong:
      return {};
    case Opcode::kClose: {
      std::uint16_t code = kCloseNoStatus;
      std::string text;
      if (body.size() == 1) return Fail(ErrProtocol, kCloseProtocolError);
      if (body.size() >= 2) {
        code = std::uint16_t((body[0] << 8) | body[1]);
        text.assign(reinterpret_cast<const char*>(body.data()) + 2, body.size() - 2);
        if (!ValidReceivedCloseCode(code) || !base::ValidUTF8(text))
          return Fail(ErrProtocol, kCloseProtocolError);
      }
      sink_.CloseFrame(code);
      return Fail(base::Error::Typed(std::make_shared<CloseError>(code, std::move(text))), 0);
    }
    default:
      return Fail(ErrProtocol, kCloseProtocolError);
  }
}

base::Result<MessageReader::Header> MessageReader::NextDataHeader() {
  for (;;) {
    auto h = NextHeader();
    if (!h) return h;
    if (!IsControl(h->op)) return h;
    if (base::Error err = HandleControl(*h)) return base::Fail(err);
  }
}

base::Result<Opcode> MessageReader::NextMessage() {
  if (sticky_) return base::Fail(sticky_);
  // The rest of an unread message is skipped.
  while (inMessage_) {
    std::uint8_t sink[kReadBuffer];
    base::IOResult r = Read(sink);
    if (r.err && !base::Is(r.err, base::ErrEOF)) return base::Fail(r.err);
  }
  for (;;) {
    auto h = NextDataHeader();
    if (!h) return base::Fail(sticky_ = h.error());
    if (h->op == Opcode::kContinuation) return base::Fail(Fail(ErrProtocol, kCloseProtocolError));
    if (h->length > limit_) return base::Fail(Fail(ErrReadLimit, kCloseMessageTooBig));
    inMessage_ = true;
    frameFinal_ = h->fin;
    frameLeft_ = h->length;
    messageBytes_ = h->length;
    return h->op;
  }
}

base::IOResult MessageReader::Read(base::MutableByteView buf) {
  if (sticky_) return {0, sticky_};
  if (!inMessage_) return {0, base::ErrEOF};
  for (;;) {
    if (frameLeft_ > 0) {
      if (buf.empty()) return {0, {}};
      std::size_t want = std::size_t(std::min<std::uint64_t>(frameLeft_, buf.size()));
      base::IOResult r = ReadSome(buf.first(want));
      frameLeft_ -= std::uint64_t(r.n);
      if (r.err) {
        base::Error err = base::Is(r.err, base::ErrEOF) ? base::ErrUnexpectedEOF : r.err;
        sticky_ = err;
        return {r.n, err};
      }
      return r;
    }
    if (frameFinal_) {
      inMessage_ = false;
      return {0, base::ErrEOF};
    }
    auto h = NextDataHeader();
    if (!h) return {0, sticky_ = h.error()};
    if (h->op != Opcode::kContinuation) return {0, Fail(ErrProtocol, kCloseProtocolError)};
    if (h->length > limit_ - messageBytes_) return {0, Fail(ErrReadLimit, kCloseMessageTooBig)};
    messageBytes_ += h->length;
    frameFinal_ = h->fin;
    frameLeft_ = h->length;
  }
}

}  // namespace cspcarrier::websocket
