#include <unicode/uchar.h>

#include "base/utf8.h"
#include "companion/csplocalaccess/card_internal.h"
#include "companion/csplocalaccess/presentation_card.h"
#include "companion/internal/rasterimage/raster_image.h"

namespace csplocalaccess::internal {

bool CardText(std::string_view text, std::size_t minBytes, std::size_t maxBytes) {
  if (text.size() < minBytes || text.size() > maxBytes) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    if (!base::DecodeUTF8(text, pos, c)) return false;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    const std::int8_t type = u_charType(static_cast<UChar32>(c));
    if (type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR)
      return false;
  }
  return true;
}

bool CardImage(base::ByteView png) {
  if (png.empty() || png.size() > kMaxCardImageBytes) return false;
  const auto size = rasterimage::ReadPNGHeader(png);
  if (!size || size->Width > kMaxCardImageSide || size->Height > kMaxCardImageSide) return false;
  return rasterimage::DecodePNG(png, kMaxCardImageBytes).has_value();
}

}  // namespace csplocalaccess::internal
