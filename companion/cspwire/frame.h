// Link frames: the typed, length-checked unit of every link stream.
//
// A frame is one kind byte, a 4-byte big-endian payload length and the
// payload. Each kind allows a fixed length or a range; a reader names the kind
// it expects and never accepts another kind or allocates more than that kind's
// maximum (65536 bytes at most). Frames carry no integrity protection of their
// own: what they carry is signed or sealed.
//
// The functions keep no state; the caller owns the stream, its deadlines and
// its closing. After any read failure the stream position is undefined.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"

namespace cspwire {

using Kind = std::uint8_t;

inline constexpr Kind KindJoinIntent = 0x01;     // 1..8192, signed join intent envelope
inline constexpr Kind KindJoinOffer = 0x02;      // 1..8192, signed join offer envelope
inline constexpr Kind KindJoinNoise1 = 0x10;     // 32, Noise NN message 1
inline constexpr Kind KindJoinNoise2 = 0x11;     // 48, Noise NN message 2
inline constexpr Kind KindJoinTransport = 0x20;  // 16..16384, sealed join transport message
inline constexpr Kind KindLoginIntent = 0x31;    // 1..8192, signed login intent envelope
inline constexpr Kind KindLoginOffer = 0x32;     // 1..8192, signed login offer envelope
inline constexpr Kind KindLoginKE1 = 0x33;       // 96, OPAQUE KE1
inline constexpr Kind KindLoginKE2 = 0x34;       // 320, OPAQUE KE2
inline constexpr Kind KindLoginKE3 = 0x35;       // 64, OPAQUE KE3
inline constexpr Kind KindLoginSecure = 0x36;    // 66..65536, login secure record

inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr std::size_t kMaxFramePayload = 65536;

struct Frame {
  cspwire::Kind Kind = 0;
  base::Bytes Payload;
};

// The stream ended cleanly before the first byte of a frame.
inline const base::FixedError ErrFrameHeaderUnavailable{"protocol frame header unavailable"};
// Reading the five header bytes failed in any other way.
inline const base::FixedError ErrFrameHeaderTruncated{"protocol frame header truncated"};

// True when `kind` is a known kind and `length` is legal for it.
bool payloadLengthValid(Kind kind, std::uint64_t length);
// The smallest legal payload length of a kind, 0 for an unknown kind.
std::size_t minimumPayloadLength(Kind kind);

// The frame bytes for kind and payload. Fails with "invalid payload length for
// frame kind 0x%02x" for an unknown kind or an illegal length.
base::Result<base::Bytes> EncodeFrame(Kind kind, base::ByteView payload);

// Encodes and writes one whole frame, looping over partial writes.
// Errors: "protocol frame writer unavailable" (null writer), EncodeFrame's
// error, "protocol frame write made no progress" (a zero count without an
// error, or an impossible count), or the writer's own error unchanged.
base::Error WriteFrame(base::Writer* writer, Kind kind, base::ByteView payload);

// Reads one frame of the expected kind.
// Errors: "invalid expected frame kind" (null reader or unknown kind);
// ErrFrameHeaderUnavailable (clean end before any byte); ErrFrameHeaderTruncated
// (any other header failure; the cause is not passed on); "unexpected protocol
// frame" (other kind or illegal length; the payload is left unread);
// "protocol frame payload unavailable" (payload read failed; buffer wiped).
base::Result<Frame> ReadExpectedFrame(base::Reader* reader, Kind expected);

}  // namespace cspwire
