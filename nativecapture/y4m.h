// The Y4M stream the capture program writes on standard output.
//
//   header   "YUV4MPEG2 W<W> H<H> F60:1 Ip A0:0 C420" LF, written once and
//            flushed before the first frame (the rate is nominal: each frame
//            carries its own time);
//   frame    "FRAME XQS_PTS_US=<pts>" [" " damage tag] LF, then exactly
//            W x H x 3 / 2 bytes of I420 (Y plane, then U, then V; rows top to
//            bottom); nothing between frames.
//
// <pts> is the frame's presentation time in microseconds since the run's start
// (PresentationTimeUs). The damage tag is damageHint's text (damage.h).
//
//   Y4MOutput& out = ...;
//   if (!WriteY4MHeader(out, w, h)) fail;
//   std::int64_t writeTicks = 0;
//   if (!writeY4M(out, counter, i420, frameTime, start, frequency, writeTicks, tag)) fail;
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "nativecapture/counter.h"
#include "nativecapture/y4m_output.h"

namespace nativecapture {

// The number of I420 bytes of a W x H frame: W x H + 2 x (W / 2) x (H / 2).
constexpr std::uint64_t I420FrameSize(int width, int height) {
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 3 / 2;
}

// The header line, with its newline.
std::string Y4MHeader(int width, int height);

// Prints the header and flushes; false when either failed.
bool WriteY4MHeader(Y4MOutput& out, int width, int height);

// (frameTime - startTime) x 1 000 000 / frequency, truncated toward zero; 0
// when that is 0 or below, or when the frequency is not positive. The product
// is formed in 128 bits: with the 1 GHz counter a 64-bit product would leave
// its range after 2.56 hours of capture. A time beyond the signed 64-bit range
// (more than 292 000 years) is written as that range's largest value.
std::int64_t PresentationTimeUs(std::int64_t frameTime, std::int64_t startTime,
                                std::int64_t frequency);

// The frame line for a presentation time and a damage tag (empty: none), with
// its newline.
std::string Y4MFrameLine(std::int64_t ptsUs, std::string_view damage);

// Writes one frame: one print of its frame line, one write of all of `frame`,
// one flush, in this order, stopping at the first that fails. True only when
// the print succeeded, every byte was written and the flush succeeded. The
// ticks of `counter` from before the print to after the flush (or to the
// failing write or flush) are added to `writeTicks`, except when the print
// itself failed. `damage` empty means no tag.
bool writeY4M(Y4MOutput& out, const Counter& counter, std::span<const std::uint8_t> frame,
              std::int64_t frameTime, std::int64_t startTime, std::int64_t frequency,
              std::int64_t& writeTicks, std::string_view damage);

}  // namespace nativecapture
