// PNG (libpng, its default compression) and JPEG (libjpeg-turbo) encoding of
// an RGBA picture into an open stdio stream.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/error.h"

namespace platformhost {

// `rgba` holds width × height pixels, rows from top to bottom. Errors carry
// the encoder's own message (or the stream's write failure).
base::Error EncodePNG(std::FILE* out, const std::uint8_t* rgba, int width, int height);
base::Error EncodeJPEG(std::FILE* out, const std::uint8_t* rgba, int width, int height,
                       int quality);

}  // namespace platformhost
