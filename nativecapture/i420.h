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
// Two paths give the same bytes: the portable loops (plain integer arithmetic
// without branches per pixel, which the compiler vectorises at the build's
// baseline) and an AVX2 path, compiled for that instruction set alone and
// taken when the processor has it, which runs 32 pixels of a row pair per
// step in 16-bit lanes (every intermediate of the formulas fits: luma sums
// below 65 536 unsigned, chroma sums within +-28 688) and leaves the last
// samples of a row to the portable loop.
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

enum class I420Path { kPortable, kAVX2 };

// Whether this processor can run `path` (the portable one always).
bool I420PathAvailable(I420Path path);
// The path ConvertBGRAToI420 takes: AVX2 when available.
I420Path ChosenI420Path();
// ConvertBGRAToI420 on the given path; false as above, and when the path is
// not available.
bool ConvertBGRAToI420On(I420Path path, std::span<const std::uint8_t> bgra, int width, int height,
                         std::span<std::uint8_t> i420);

}  // namespace nativecapture
