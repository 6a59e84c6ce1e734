// Sending one frame: to the stream directly, or through the asynchronous
// writer when the run has one.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "nativecapture/async_writer.h"
#include "nativecapture/counter.h"
#include "nativecapture/y4m_output.h"

namespace nativecapture {

// Sends an I420 frame that is already converted: with `writer`, submits it
// (the damage tag is dropped; `i420` gets a spare buffer back); without, writes
// it with writeY4M, adding the write's ticks to `writeTicks`. False when the
// write or the submission failed.
bool SubmitY4MFrame(Y4MOutput& out, const Counter& counter, std::vector<std::uint8_t>& i420,
                    std::int64_t frameTime, std::int64_t startTime, std::int64_t frequency,
                    std::int64_t& writeTicks, AsyncY4MWriter* writer, std::string_view damage);

// Converts a W x H BGRA frame into `i420` on the CPU (ConvertBGRAToI420; the
// buffer is first given the frame's I420 size), adds the conversion's ticks to
// `cpuTicks` and sends the result as SubmitY4MFrame does. False when the sizes
// are refused or the write or submission failed.
bool emitY4M(Y4MOutput& out, const Counter& counter, std::span<const std::uint8_t> bgra, int width,
             int height, std::int64_t frameTime, std::int64_t startTime, std::int64_t frequency,
             std::vector<std::uint8_t>& i420, std::int64_t& cpuTicks, std::int64_t& writeTicks,
             AsyncY4MWriter* writer, std::string_view damage);

}  // namespace nativecapture
