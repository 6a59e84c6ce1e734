// BGRA to I420 on the CPU: integer ITU-R BT.709 with limited range.
//
// For every 2 x 2 block of pixels (columns 2j, 2j+1 of rows 2i, 2i+1):
//   Y  = ((47 R + 157 G + 16 B + 128) >> 8) + 16          for each of the four pixels
//   R' = (R00 + R01 + R10 + R11 + 2) >> 2                 and likewise G', B'
//   U  = ((-26 R' - 87 G' + 112 B' + 128) >> 8) + 128     at (j, i) of the U plane
//   V  = ((112 R' - 102 G' - 10 B' + 128) >> 8) + 128     at (j, i) of the V plane
// where >> is an arithmetic shift (the floor of the division by 256). Y lies in
// 16..235, U in 15..240 and V in 16..240, so nothing is clamped. The fourth
// byte of each pixel is ignored.
//
// The loops are plain integer arithmetic without branches per pixel, so the
// compiler vectorises them; the bytes are the same in every build.
#pragma once

#include <cstdint>
#include <span>

namespace nativecapture {

// Converts a W x H BGRA picture (rows top to bottom, 4 bytes per pixel: blue,
// green, red, ignored) into `i420` (Y plane, U plane, V plane). False, leaving
// `i420` untouched, when W or H is not positive and even, `bgra` holds fewer
// than W x H x 4 bytes or `i420` fewer than W x H x 3 / 2.
bool ConvertBGRAToI420(std::span<const std::uint8_t> bgra, int width, int height,
                       std::span<std::uint8_t> i420);

}  // namespace nativecapture
