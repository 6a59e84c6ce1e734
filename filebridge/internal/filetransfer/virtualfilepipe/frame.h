// The frames of the pipe between the bridge and the virtual-file helper.
//
// The bridge writes to the helper's standard input and reads its standard
// output. Every frame is a 12-byte header followed by its payload, all
// integers unsigned little-endian:
//
//   0  4  magic "QSF1"
//   4  1  kind (see the kind constants)
//   5  3  reserved, zero
//   8  4  payload length, at most kMaxPayload
//
// These four operations are the only code that touches the pipe's bytes.
// Every failure here ends the exchange: after one bad frame the stream is not
// trusted any more, so there is no resynchronisation.
//
//   Write(pipe, kindReply, bytes);
//   auto frame = Read(pipe);            // base::ErrEOF at the peer's ordinary end
//   auto request = DecodeRead(frame->Payload);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"

namespace virtualfilepipe {

// Frame kinds.
inline constexpr std::uint8_t kindOffer = 1;  // bridge: the encoded offer
inline constexpr std::uint8_t kindRead = 2;   // helper: a 16-byte read request
inline constexpr std::uint8_t kindReply = 3;  // helper: offer accepted (empty); bridge: read bytes
inline constexpr std::uint8_t kindReadFailed = 4;        // bridge: the failed read's error text
inline constexpr std::uint8_t kindCancel = 5;            // bridge: offer withdrawn (empty)
inline constexpr std::uint8_t kindPasteOutcome = 6;      // helper: 4-byte drop effect
inline constexpr std::uint8_t kindPasteDestination = 7;  // helper: the paste folder's path

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxPayload = 1048576;
inline constexpr std::size_t kMaxChunk = 65536;     // largest read answer
inline constexpr std::size_t kMaxErrorText = 4096;  // error texts sent are cut to this
inline constexpr std::size_t kMaxOfferEntries = 1000;
inline constexpr std::size_t kMaxNameBytes = 4096;
inline constexpr std::size_t kEntryRecordSize = 38;  // the fixed part of an offer entry
inline constexpr std::size_t kReadRequestSize = 16;

inline const base::FixedError ErrFrameTooLarge{"virtual file IPC frame too large"};
inline const base::FixedError ErrInvalidHeader{"invalid virtual file IPC header"};
inline const base::FixedError ErrPayloadTooLarge{"virtual file IPC payload exceeds 1048576 bytes"};
inline const base::FixedError ErrOfferCount{"virtual file offer count outside limit"};
inline const base::FixedError ErrOfferSize{"virtual file offer name or total size outside limit"};
inline const base::FixedError ErrInvalidReadRequest{"invalid virtual file read request"};
inline const base::FixedError ErrReadChunk{"virtual file read exceeds chunk limit"};

// A received frame: its kind and exactly the payload the header declared.
struct Frame {
  std::uint8_t Type = 0;
  base::Bytes Payload;
};

// One offered entry, as the helper sees it.
struct Description {
  std::string Name;  // relative path, components joined by one backslash
  std::uint64_t Size = 0;
  std::uint32_t Attributes = 0;  // 0x10 folder, 0x2 hidden, 0x1 read-only, else 0x80
  std::uint64_t Created = 0;     // Windows file times; 0 is unknown
  std::uint64_t Accessed = 0;
  std::uint64_t Modified = 0;
  friend bool operator==(const Description&, const Description&) = default;
};

// The helper's request for bytes of entry Index.
struct ReadRequest {
  std::uint32_t Index = 0;
  std::uint64_t Offset = 0;
  std::uint32_t Count = 0;  // at most kMaxChunk
  friend bool operator==(const ReadRequest&, const ReadRequest&) = default;
};

// Writes one frame: the header completely, then the payload completely.
// Errors: ErrFrameTooLarge (nothing written) for a payload above kMaxPayload;
// base::ErrShortWrite when the stream accepts no byte and reports nothing;
// the stream's own failure. Not safe for concurrent use on one stream: the
// caller holds one lock across the whole call so frames never interleave.
base::Error Write(base::Writer& w, std::uint8_t kind, base::ByteView payload);

// Reads one whole frame into one buffer of its declared length. The kind is
// not checked. Errors: base::ErrEOF when the stream ends before the first
// header byte (the peer's ordinary end); base::ErrUnexpectedEOF when it ends
// inside a frame; ErrInvalidHeader for a wrong magic or a non-zero reserved
// byte; ErrPayloadTooLarge above kMaxPayload (nothing allocated); the
// stream's own failure.
base::Result<Frame> Read(base::Reader& r);

// The kindOffer payload: a 16-bit count, then per entry the 38-byte record and
// the name bytes. Errors: ErrOfferCount for 0 or more than kMaxOfferEntries
// entries; ErrOfferSize for an empty name, a name above kMaxNameBytes, or an
// offer that would pass kMaxPayload (no partial offer is returned).
base::Result<base::Bytes> EncodeOffer(std::span<const Description> entries);

// Decodes a kindRead payload. The index is checked against the offer by the
// caller. Errors: ErrInvalidReadRequest unless exactly 16 bytes; ErrReadChunk
// for a count above kMaxChunk.
base::Result<ReadRequest> DecodeRead(base::ByteView payload);

}  // namespace virtualfilepipe
