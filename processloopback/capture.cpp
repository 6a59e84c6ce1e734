#include "processloopback/capture.h"

#include <array>
#include <string_view>

#include "processloopback/sample_queue.h"
#include "processloopback/statistics.h"

namespace processloopback {
namespace {

constexpr std::int64_t kMillisecond = 1'000'000;
constexpr std::int64_t kBlockInterval = 20 * kMillisecond;
// A pace later than this is re-anchored rather than caught up block by block.
constexpr std::int64_t kLateLimit = 60 * kMillisecond;
constexpr std::int64_t kStatisticsInterval = 5000 * kMillisecond;
constexpr std::int64_t kProbeLength = 7000 * kMillisecond;
constexpr std::int64_t kLoopSleep = 5 * kMillisecond;

class Capture final : public CaptureSink {
 public:
  void AddPCM(std::span<const std::uint8_t> bytes) override {
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      const auto sample = static_cast<std::int16_t>(
          static_cast<std::uint16_t>(bytes[i] | (std::uint16_t{bytes[i + 1]} << 8)));
      queue.Push(sample);
      statistics.Add(sample);
    }
  }
  void AddSilence(std::size_t samples) override {
    queue.PushZeros(samples);
    statistics.AddSilence(samples);
  }

  SampleQueue queue;
  IntervalStatistics statistics;
};

void Encode(std::span<const std::int16_t, kBlockSamples> samples,
            std::span<std::uint8_t, kBlockBytes> out) {
  for (std::size_t i = 0; i < kBlockSamples; ++i) {
    const auto value = static_cast<std::uint16_t>(samples[i]);
    out[2 * i] = static_cast<std::uint8_t>(value & 0xff);
    out[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
  }
}

}  // namespace

Mode ModeFromArguments(int argc, const char* const* argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--level-probe") return Mode::kLevelProbe;
  return Mode::kNormal;
}

int RunCapture(Mode mode, Source& source, Clock& clock, BlockWriter& blocks, LineWriter& lines) {
  const bool probe = mode == Mode::kLevelProbe;
  lines.WriteLine("QS_PROCESS_TAP started rate=48000 channels=2");
  const std::int64_t start = clock.NowNanos();
  const std::int64_t probeEnd = start + kProbeLength;
  std::int64_t nextBlock = start + kBlockInterval;
  std::int64_t nextStatistics = start + kStatisticsInterval;

  Capture capture;
  std::array<std::int16_t, kBlockSamples> samples{};
  std::array<std::uint8_t, kBlockBytes> block{};
  bool failed = false;
  for (;;) {
    if (probe && clock.NowNanos() >= probeEnd) break;
    if (!source.Drain(capture)) {
      failed = true;
      break;
    }
    const std::int64_t now = clock.NowNanos();
    // The probe writes nothing, so its queue is never drained.
    if (!probe && now >= nextBlock) {
      capture.queue.PopInto(samples);
      capture.queue.TrimTo(kQueueLimitSamples);
      Encode(samples, block);
      if (!blocks.WriteBlock(block)) {
        failed = true;
        break;
      }
      nextBlock = (nextBlock + kLateLimit < now ? now : nextBlock) + kBlockInterval;
    }
    if (now >= nextStatistics) {
      lines.WriteLine(capture.statistics.Line());
      capture.statistics = {};
      nextStatistics = now + kStatisticsInterval;
    }
    clock.SleepFor(kLoopSleep);
  }
  source.Stop();
  lines.WriteLine(capture.statistics.Line());
  if (failed || (probe && capture.statistics.samples == 0)) return kStatusCaptureEnded;
  return kStatusOK;
}

}  // namespace processloopback
