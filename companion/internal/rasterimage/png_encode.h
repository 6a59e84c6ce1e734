/* The one C function behind EncodePNG; its setjmp lives in C for the same
 * reason as the decoder's. Not an interface of its own. */
#ifndef QS_RASTERIMAGE_PNG_ENCODE_H
#define QS_RASTERIMAGE_PNG_ENCODE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Encodes `height` rows of `width` 8-bit RGBA pixels as a non-interlaced
 * RGBA PNG with libpng's default compression and filters into `out`
 * (capacity `outSize`). Returns 1 and sets *written on success, 0 on any
 * failure, including output that would not fit. */
int qs_png_encode_rgba(const uint8_t* rgba, uint32_t width, uint32_t height, uint8_t* out,
                       size_t outSize, size_t* written);

#ifdef __cplusplus
}
#endif

#endif
