#include "platformhost/image_encoder.h"

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

namespace platformhost {
namespace {

struct PNGFailure {
  std::jmp_buf jump;
  std::string message;
};

[[noreturn]] void PNGError(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PNGFailure*>(png_get_error_ptr(png));
  failure->message = message != nullptr ? message : "PNG encoding failed";
  std::longjmp(failure->jump, 1);
}

void PNGWarning(png_structp, png_const_charp) {}

struct JPEGFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  std::string message;
};

[[noreturn]] void JPEGError(j_common_ptr info) {
  auto* failure = reinterpret_cast<JPEGFailure*>(info->err);
  char text[JMSG_LENGTH_MAX] = {};
  (*info->err->format_message)(info, text);
  failure->message = text;
  std::longjmp(failure->jump, 1);
}

base::Error StreamError(std::FILE* out) {
  if (std::fflush(out) != 0 || std::ferror(out) != 0)
    return base::Error::New(std::string("write: ") + std::strerror(errno));
  return base::Error();
}

}  // namespace

base::Error EncodePNG(std::FILE* out, const std::uint8_t* rgba, int width, int height) {
  PNGFailure failure;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, PNGError, PNGWarning);
  if (png == nullptr) return base::Error::New("PNG encoder could not be created");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return base::Error::New("PNG encoder could not be created");
  }
  // Everything the jump may skip is set up before it.
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y)
    rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(
        rgba + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4);
  if (setjmp(failure.jump) != 0) {
    png_destroy_write_struct(&png, &info);
    return base::Error::New(failure.message);
  }
  png_init_io(png, out);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return StreamError(out);
}

base::Error EncodeJPEG(std::FILE* out, const std::uint8_t* rgba, int width, int height,
                       int quality) {
  jpeg_compress_struct info{};
  JPEGFailure failure;
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = JPEGError;
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_compress(&info);
    return base::Error::New(failure.message);
  }
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, out);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgba + static_cast<std::size_t>(info.next_scanline) *
                                                   static_cast<std::size_t>(width) * 4);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return StreamError(out);
}

}  // namespace platformhost
