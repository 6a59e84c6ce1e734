// Length-prefixed frames of the internet relay's framed protocol.
//
// A frame is a 4-byte big-endian length followed by that many body bytes.
// The length is 1 to the connection's maximum; 0 is never valid. A maximum
// of 0 or less means the default of 2 MiB.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"

namespace internetrelay {

inline constexpr std::int64_t kDefaultMaximum = 2097152;

// A frame announced with length 0 or above the maximum.
inline const base::FixedError ErrFrameSize{"frame size rejected"};

// The maximum that `maximum` stands for (the default for 0 or less).
inline std::int64_t EffectiveMaximum(std::int64_t maximum) {
  return maximum <= 0 ? kDefaultMaximum : maximum;
}

// Writes the length and then `data`, each completely. A length of 0 or above
// the maximum is refused with "frame size <n> rejected" before anything is
// sent; a write that makes no progress fails with base::ErrShortWrite; other
// write errors come back unchanged.
base::Error WriteFrame(base::Writer& writer, base::ByteView data, std::int64_t maximum);

// Reads exactly 4 bytes and then exactly the announced body. Errors:
// ErrFrameSize; base::ErrEOF at a clean end before the length,
// base::ErrUnexpectedEOF inside a frame; read errors unchanged.
base::Result<base::Bytes> ReadFrame(base::Reader& reader, std::int64_t maximum);

}  // namespace internetrelay
