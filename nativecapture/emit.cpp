#include "nativecapture/emit.h"

#include "nativecapture/i420.h"
#include "nativecapture/y4m.h"

namespace nativecapture {

bool SubmitY4MFrame(Y4MOutput& out, const Counter& counter, std::vector<std::uint8_t>& i420,
                    std::int64_t frameTime, std::int64_t startTime, std::int64_t frequency,
                    std::int64_t& writeTicks, AsyncY4MWriter* writer, std::string_view damage) {
  if (writer) return writer->Submit(i420, frameTime);
  return writeY4M(out, counter, i420, frameTime, startTime, frequency, writeTicks, damage);
}

bool emitY4M(Y4MOutput& out, const Counter& counter, std::span<const std::uint8_t> bgra, int width,
             int height, std::int64_t frameTime, std::int64_t startTime, std::int64_t frequency,
             std::vector<std::uint8_t>& i420, std::int64_t& cpuTicks, std::int64_t& writeTicks,
             AsyncY4MWriter* writer, std::string_view damage) {
  if (width <= 0 || height <= 0) return false;
  const std::int64_t before = counter.Now();
  i420.resize(I420FrameSize(width, height));
  if (!ConvertBGRAToI420(bgra, width, height, i420)) return false;
  cpuTicks += counter.Now() - before;
  return SubmitY4MFrame(out, counter, i420, frameTime, startTime, frequency, writeTicks, writer,
                        damage);
}

}  // namespace nativecapture
