// Writes resources/background.jpg, the sign-in page's background: a 480 by 360
// JPEG of a dark glow in the page's colours.
//   cc make_background.c -o make_background -ljpeg -lm && ./make_background background.jpg 85
// background_jpeg.inc holds its standard base64 as string literals of 96
// characters, one a line, below a one-line comment.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <jpeglib.h>
int main(int argc, char** argv) {
  int q = argc > 2 ? atoi(argv[2]) : 60;
  FILE* f = fopen(argv[1], "wb");
  struct jpeg_compress_struct c; struct jpeg_error_mgr e;
  c.err = jpeg_std_error(&e); jpeg_create_compress(&c); jpeg_stdio_dest(&c, f);
  c.image_width = 480; c.image_height = 360; c.input_components = 3; c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c); jpeg_set_quality(&c, q, TRUE); c.optimize_coding = TRUE;
  jpeg_start_compress(&c, TRUE);
  unsigned char row[480 * 3];
  for (int y = 0; y < 360; ++y) {
    for (int x = 0; x < 480; ++x) {
      double dx = (x - 240) / 300.0, dy = (y - 40) / 260.0;
      double t = sqrt(dx * dx + dy * dy); if (t > 1) t = 1;
      double wave = 0.5 + 0.5 * sin(x * 0.02 + y * 0.035) * cos(y * 0.015 - x * 0.01);
      double g = (1 - t) * (0.8 + 0.2 * wave);
      row[x * 3 + 0] = (unsigned char)(0x03 + g * (0x0b - 0x03) + 0.5);
      row[x * 3 + 1] = (unsigned char)(0x15 + g * (0x3a - 0x15) + 0.5);
      row[x * 3 + 2] = (unsigned char)(0x24 + g * (0x52 - 0x24) + 0.5);
    }
    JSAMPROW r = row; jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c); fclose(f); jpeg_destroy_compress(&c); return 0;
}
