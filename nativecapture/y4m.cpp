#include "nativecapture/y4m.h"

#include <fmt/format.h>

#include <limits>

namespace nativecapture {

std::string Y4MHeader(int width, int height) {
  return fmt::format("YUV4MPEG2 W{} H{} F60:1 Ip A0:0 C420\n", width, height);
}

bool WriteY4MHeader(Y4MOutput& out, int width, int height) {
  if (!out.Print(Y4MHeader(width, height))) return false;
  return out.Flush();
}

std::int64_t PresentationTimeUs(std::int64_t frameTime, std::int64_t startTime,
                                std::int64_t frequency) {
  if (frequency <= 0) return 0;
  const __int128 us = (static_cast<__int128>(frameTime) - startTime) * 1'000'000 / frequency;
  if (us <= 0) return 0;
  if (us > std::numeric_limits<std::int64_t>::max())
    return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(us);
}

std::string Y4MFrameLine(std::int64_t ptsUs, std::string_view damage) {
  if (damage.empty()) return fmt::format("FRAME XQS_PTS_US={}\n", ptsUs);
  return fmt::format("FRAME XQS_PTS_US={} {}\n", ptsUs, damage);
}

bool writeY4M(Y4MOutput& out, const Counter& counter, std::span<const std::uint8_t> frame,
              std::int64_t frameTime, std::int64_t startTime, std::int64_t frequency,
              std::int64_t& writeTicks, std::string_view damage) {
  const std::int64_t before = counter.Now();
  if (!out.Print(Y4MFrameLine(PresentationTimeUs(frameTime, startTime, frequency), damage)))
    return false;
  bool ok = out.Write(frame) == frame.size();
  if (ok) ok = out.Flush();
  writeTicks += counter.Now() - before;
  return ok;
}

}  // namespace nativecapture
