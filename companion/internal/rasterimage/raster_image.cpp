#include "companion/internal/rasterimage/raster_image.h"

#include <cstring>

#include "companion/internal/rasterimage/png_decode.h"
#include "companion/internal/rasterimage/png_encode.h"

namespace rasterimage {
namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

}  // namespace

Image Image::Clone() const {
  Image copy;
  copy.Width = Width;
  copy.Height = Height;
  copy.Pixels.assign(Pixels.size(), 0);
  for (std::size_t i = 0; i < Pixels.size(); ++i) copy.Pixels[i] = Pixels[i];
  return copy;
}

base::Result<PNGSize> ReadPNGHeader(base::ByteView png) {
  // Signature, chunk length 13, "IHDR", width, height.
  if (png.size() < 8 + 8 + 8 || std::memcmp(png.data(), kSignature, 8) != 0 ||
      BigEndian32(png.data() + 8) != 13 || std::memcmp(png.data() + 12, "IHDR", 4) != 0)
    return base::Fail(ErrPNG);
  PNGSize size{BigEndian32(png.data() + 16), BigEndian32(png.data() + 20)};
  if (size.Width == 0 || size.Height == 0) return base::Fail(ErrPNG);
  return size;
}

base::Result<Image> DecodePNG(base::ByteView png) { return DecodePNG(png, kMaxPNGBytes); }

base::Result<Image> DecodePNG(base::ByteView png, std::size_t maxBytes) {
  if (png.empty() || png.size() > maxBytes || !ReadPNGHeader(png)) return base::Fail(ErrPNG);
  std::vector<std::uint8_t> pixels(std::size_t(kMaxSide) * kMaxSide * 4);
  std::uint32_t width = 0, height = 0;
  if (!qs_png_decode_rgba(png.data(), png.size(), kMaxSide, maxBytes, pixels.data(), pixels.size(),
                          &width, &height))
    return base::Fail(ErrPNG);
  pixels.resize(std::size_t(width) * height * 4);
  pixels.shrink_to_fit();
  return Image{width, height, std::move(pixels)};
}

base::Result<base::Bytes> EncodePNG(const Image& image) {
  if (image.Width == 0 || image.Height == 0 || image.Width > kMaxSide || image.Height > kMaxSide ||
      image.Pixels.size() != std::size_t(image.Width) * image.Height * 4)
    return base::Fail(ErrPNG);
  // One filter byte per row and stored deflate blocks at worst, plus the
  // signature, IHDR, IDAT framing and IEND.
  const std::size_t bound = image.Pixels.size() + image.Height + 8192;
  base::Bytes out(bound);
  std::size_t written = 0;
  if (!qs_png_encode_rgba(image.Pixels.data(), image.Width, image.Height, out.data(), out.size(),
                          &written))
    return base::Fail(ErrPNG);
  out.resize(written);
  out.shrink_to_fit();
  return out;
}

}  // namespace rasterimage
