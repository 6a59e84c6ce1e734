// Decoded pictures: 8-bit non-premultiplied RGBA rasters, the PNG decoder
// that makes them and the PNG encoder that writes them out again.
//
// Pictures come from outside (account avatars and company logos), so the
// decoder is bounded before it decodes anything: the header is read by hand
// first so a caller can compare the size it expects, and the full decode runs
// libpng with user limits on the image size and on chunk sizes, no gamma or
// colour-space transform, and only the expansions that give 8-bit RGBA
// (palette and grey to RGB, tRNS or a filler to alpha, 16 to 8 bits).
//
// The encoder writes what this process shows, never what a peer sent: a
// decoded image is written again as a fresh RGBA PNG by libpng (default
// compression and filters, no ancillary chunks), so no outside chunk or
// quirk reaches the reader.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace rasterimage {

inline const base::FixedError ErrPNG{"PNG image rejected"};

inline constexpr std::uint32_t kMaxSide = 128;
inline constexpr std::size_t kMaxPNGBytes = 65536;

// Rows top to bottom, 4 bytes per pixel (R, G, B, A), alpha not
// premultiplied. A plain value: copies own their pixels.
struct Image {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::vector<std::uint8_t> Pixels;  // Width * Height * 4

  // A new image of the same bounds whose pixels are copied one by one (no
  // blending), owned by the caller.
  Image Clone() const;

  friend bool operator==(const Image&, const Image&) = default;
};

struct PNGSize {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
};

// The size the IHDR chunk states: the 8-byte PNG signature, then a first
// chunk of length 13 and type "IHDR" with non-zero width and height. Nothing
// else is read or checked (the chunk's CRC neither). ErrPNG.
base::Result<PNGSize> ReadPNGHeader(base::ByteView png);

// The whole PNG (at most 65536 bytes, at most 128 x 128 pixels) decoded into
// an RGBA image. Any libpng error, a CRC failure, truncated data or a missing
// IEND is ErrPNG.
base::Result<Image> DecodePNG(base::ByteView png);

// As DecodePNG with `maxBytes` in place of the 65536-byte bound, for callers
// whose own format allows larger pictures of the same 128 x 128 pixels.
base::Result<Image> DecodePNG(base::ByteView png, std::size_t maxBytes);

// The image as a non-interlaced 8-bit RGBA PNG written by libpng with its
// default compression. ErrPNG for an image of no pixels, a side above 128,
// pixels that are not Width * Height * 4 bytes, or any libpng error. The
// output is bounded by the raw size plus headroom for the chunks and the
// deflate stream (a 128 x 128 picture of noise stays near 66 KB).
base::Result<base::Bytes> EncodePNG(const Image& image);

}  // namespace rasterimage
