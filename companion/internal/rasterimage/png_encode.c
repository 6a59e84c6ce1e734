#include "companion/internal/rasterimage/png_encode.h"

#include <png.h>
#include <string.h>

struct memory_sink {
  uint8_t* data;
  size_t size;
  size_t pos;
};

static void write_memory(png_structp png, png_bytep in, png_size_t length) {
  struct memory_sink* sink = (struct memory_sink*)png_get_io_ptr(png);
  if (length > sink->size - sink->pos) png_error(png, "output bound");
  memcpy(sink->data + sink->pos, in, length);
  sink->pos += length;
}

static void flush_memory(png_structp png) { (void)png; }

static void on_error(png_structp png, png_const_charp message) {
  (void)message;
  png_longjmp(png, 1);
}

static void on_warning(png_structp png, png_const_charp message) {
  (void)png;
  (void)message;
}

int qs_png_encode_rgba(const uint8_t* rgba, uint32_t width, uint32_t height, uint8_t* out,
                       size_t outSize, size_t* written) {
  struct memory_sink sink = {out, outSize, 0};
  if (width == 0 || height == 0 || height > 128) return 0;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, on_error, on_warning);
  if (png == NULL) return 0;
  png_infop info = png_create_info_struct(png);
  if (info == NULL) {
    png_destroy_write_struct(&png, NULL);
    return 0;
  }
  /* libpng only reads the rows; the cast drops const for its prototype. */
  png_bytep rows[128];
  for (uint32_t y = 0; y < height; ++y) rows[y] = (png_bytep)(rgba + (size_t)y * width * 4);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return 0;
  }
  png_set_write_fn(png, &sink, write_memory, flush_memory);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, NULL);
  png_destroy_write_struct(&png, &info);
  *written = sink.pos;
  return 1;
}
