#include "companion/cspwire/frame.h"

#include <fmt/format.h>

namespace cspwire {
namespace {

struct LengthRule {
  std::uint32_t min;
  std::uint32_t max;
};

// The frame-kind table; {0, 0} marks an invalid kind.
LengthRule RuleFor(Kind kind) {
  switch (kind) {
    case KindJoinIntent:
    case KindJoinOffer:
    case KindLoginIntent:
    case KindLoginOffer:
      return {1, 8192};
    case KindJoinNoise1:
      return {32, 32};
    case KindJoinNoise2:
      return {48, 48};
    case KindJoinTransport:
      return {16, 16384};
    case KindLoginKE1:
      return {96, 96};
    case KindLoginKE2:
      return {320, 320};
    case KindLoginKE3:
      return {64, 64};
    case KindLoginSecure:
      return {66, 65536};
    default:
      return {0, 0};
  }
}

const base::Error ErrWriterUnavailable = base::Error::Fixed("protocol frame writer unavailable");
const base::Error ErrWriteNoProgress = base::Error::Fixed("protocol frame write made no progress");
const base::Error ErrInvalidExpectedKind = base::Error::Fixed("invalid expected frame kind");
const base::Error ErrUnexpectedFrame = base::Error::Fixed("unexpected protocol frame");
const base::Error ErrPayloadUnavailable = base::Error::Fixed("protocol frame payload unavailable");

}  // namespace

bool payloadLengthValid(Kind kind, std::uint64_t length) {
  LengthRule rule = RuleFor(kind);
  return rule.min != 0 && length >= rule.min && length <= rule.max;
}

std::size_t minimumPayloadLength(Kind kind) { return RuleFor(kind).min; }

base::Result<base::Bytes> EncodeFrame(Kind kind, base::ByteView payload) {
  if (!payloadLengthValid(kind, payload.size()))
    return base::Fail(fmt::format("invalid payload length for frame kind 0x{:02x}", kind));
  base::Bytes out(kFrameHeaderSize + payload.size());
  auto n = static_cast<std::uint32_t>(payload.size());
  out[0] = kind;
  out[1] = static_cast<std::uint8_t>(n >> 24);
  out[2] = static_cast<std::uint8_t>(n >> 16);
  out[3] = static_cast<std::uint8_t>(n >> 8);
  out[4] = static_cast<std::uint8_t>(n);
  std::copy(payload.begin(), payload.end(), out.begin() + kFrameHeaderSize);
  return out;
}

base::Error WriteFrame(base::Writer* writer, Kind kind, base::ByteView payload) {
  if (!writer) return ErrWriterUnavailable;
  auto frame = EncodeFrame(kind, payload);
  if (!frame) return frame.error();
  base::ByteView rest(*frame);
  while (!rest.empty()) {
    base::IOResult res = writer->Write(rest);
    if (res.n < 0 || static_cast<std::uint64_t>(res.n) > rest.size() || (res.n == 0 && !res.err))
      return ErrWriteNoProgress;
    rest = rest.subspan(static_cast<std::size_t>(res.n));
    if (res.err) return res.err;
  }
  return base::Error();
}

base::Result<Frame> ReadExpectedFrame(base::Reader* reader, Kind expected) {
  if (!reader || minimumPayloadLength(expected) == 0) return base::Fail(ErrInvalidExpectedKind);
  std::uint8_t header[kFrameHeaderSize];
  base::IOResult got = base::ReadFull(*reader, header);
  if (got.err) {
    if (got.n == 0 && base::Is(got.err, base::ErrEOF)) return base::Fail(ErrFrameHeaderUnavailable);
    return base::Fail(ErrFrameHeaderTruncated);
  }
  std::uint32_t length = std::uint32_t(header[1]) << 24 | std::uint32_t(header[2]) << 16 |
                         std::uint32_t(header[3]) << 8 | std::uint32_t(header[4]);
  if (header[0] != expected || !payloadLengthValid(expected, length))
    return base::Fail(ErrUnexpectedFrame);
  Frame frame{expected, base::Bytes(length)};
  if (base::ReadFull(*reader, frame.Payload).err) {
    base::Wipe(frame.Payload);
    return base::Fail(ErrPayloadUnavailable);
  }
  return frame;
}

}  // namespace cspwire
