#include "companion/internal/rasterimage/png_decode.h"

#include <png.h>
#include <string.h>

struct memory_source {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

static void read_memory(png_structp png, png_bytep out, png_size_t length) {
  struct memory_source* src = (struct memory_source*)png_get_io_ptr(png);
  if (length > src->size - src->pos) png_error(png, "truncated");
  memcpy(out, src->data + src->pos, length);
  src->pos += length;
}

/* libpng prints nothing of ours: errors end the decode, warnings are dropped. */
static void on_error(png_structp png, png_const_charp message) {
  (void)message;
  png_longjmp(png, 1);
}

static void on_warning(png_structp png, png_const_charp message) {
  (void)png;
  (void)message;
}

int qs_png_decode_rgba(const uint8_t* data, size_t size, uint32_t maxSide, size_t maxChunkBytes,
                       uint8_t* out, size_t outSize, uint32_t* width, uint32_t* height) {
  struct memory_source src = {data, size, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, on_error, on_warning);
  if (png == NULL) return 0;
  png_infop info = png_create_info_struct(png);
  if (info == NULL) {
    png_destroy_read_struct(&png, NULL, NULL);
    return 0;
  }
  /* png and info are set before setjmp and never changed after it, so they
   * keep their values across the jump. */
  png_bytep rows[128];
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, NULL);
    return 0;
  }
  png_set_user_limits(png, maxSide, maxSide);
  png_set_chunk_cache_max(png, 128);
  png_set_chunk_malloc_max(png, maxChunkBytes);
  /* A CRC failure in any chunk refuses the picture; libpng would otherwise
   * drop a damaged ancillary chunk with a warning and go on. */
  png_set_crc_action(png, PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT);
  png_set_read_fn(png, &src, read_memory);
  png_read_info(png, info);

  png_uint_32 w = 0, h = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, NULL, NULL);
  if (w == 0 || h == 0 || w > maxSide || h > maxSide || h > 128 ||
      (size_t)w * h * 4 > outSize) {
    png_destroy_read_struct(&png, &info, NULL);
    return 0;
  }
  /* Only the expansions to 8-bit RGBA; no gamma, no colour-space change. */
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_strip_16(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(png);
  if (!(colour & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != (size_t)w * 4) {
    png_destroy_read_struct(&png, &info, NULL);
    return 0;
  }
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = out + (size_t)y * w * 4;
  png_read_image(png, rows);
  png_read_end(png, NULL);
  png_destroy_read_struct(&png, &info, NULL);
  *width = w;
  *height = h;
  return 1;
}
