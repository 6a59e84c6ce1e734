/* The one C function behind DecodePNG. libpng reports errors by longjmp, so
 * its setjmp lives here, in C, where no destructor can be skipped. Not an
 * interface of its own. */
#ifndef QS_RASTERIMAGE_PNG_DECODE_H
#define QS_RASTERIMAGE_PNG_DECODE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Decodes `data` into `out` (8-bit RGBA rows, capacity `outSize` bytes) with
 * width and height limited to `maxSide` and chunk allocations to
 * `maxChunkBytes`. Returns 1 and sets *width and *height on success, 0 on any
 * failure (out may then hold partial rows). */
int qs_png_decode_rgba(const uint8_t* data, size_t size, uint32_t maxSide, size_t maxChunkBytes,
                       uint8_t* out, size_t outSize, uint32_t* width, uint32_t* height);

#ifdef __cplusplus
}
#endif

#endif
