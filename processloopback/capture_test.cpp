// The capture loop against a scripted source and a clock that moves only when
// the loop sleeps: pacing, the queue bound, padding and the statistics.
#include "processloopback/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace processloopback {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// Moves by each sleep's length, plus a jump scheduled for one sleep.
class ManualClock final : public Clock {
 public:
  std::int64_t NowNanos() override { return now_; }
  void SleepFor(std::int64_t nanos) override {
    now_ += nanos;
    if (auto jump = jumps_.find(sleeps_++); jump != jumps_.end()) now_ += jump->second;
  }
  // Sleep number `sleep` (from 0) ends `extra` later than asked.
  void JumpAtSleep(int sleep, std::int64_t extra) { jumps_[sleep] = extra; }

 private:
  std::int64_t now_ = 0;
  int sleeps_ = 0;
  std::map<int, std::int64_t> jumps_;
};

std::vector<std::uint8_t> PCM(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> bytes;
  for (std::int16_t s : samples) {
    const auto v = static_cast<std::uint16_t>(s);
    bytes.push_back(static_cast<std::uint8_t>(v & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return bytes;
}

// Delivers what `script` gives at each drain (its number from 0, the clock's
// reading); fails the drain numbered `failAt`.
class ScriptedSource final : public Source {
 public:
  using Script = std::function<void(int drain, std::int64_t now, CaptureSink&)>;
  ScriptedSource(Clock& clock, Script script) : clock_(clock), script_(std::move(script)) {}
  bool Drain(CaptureSink& sink) override {
    const int drain = drains_++;
    if (drain == failAt) return false;
    if (script_) script_(drain, clock_.NowNanos(), sink);
    return true;
  }
  void Stop() override { ++stops; }

  int failAt = -1;
  int stops = 0;

 private:
  Clock& clock_;
  Script script_;
  int drains_ = 0;
};

// Keeps each block with the clock's reading; the write after `accept` blocks
// fails, as when the reader goes away.
class RecordingWriter final : public BlockWriter {
 public:
  RecordingWriter(Clock& clock, std::size_t accept) : clock_(clock), accept_(accept) {}
  bool WriteBlock(std::span<const std::uint8_t, kBlockBytes> block) override {
    if (blocks.size() == accept_) return false;
    times.push_back(clock_.NowNanos());
    std::vector<std::int16_t> samples(kBlockSamples);
    for (std::size_t i = 0; i < kBlockSamples; ++i)
      samples[i] = static_cast<std::int16_t>(block[2 * i] | (block[2 * i + 1] << 8));
    blocks.push_back(std::move(samples));
    return true;
  }

  std::vector<std::int64_t> times;
  std::vector<std::vector<std::int16_t>> blocks;

 private:
  Clock& clock_;
  std::size_t accept_;
};

class RecordingLines final : public LineWriter {
 public:
  void WriteLine(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

constexpr char kStarted[] = "QS_PROCESS_TAP started rate=48000 channels=2";

TEST(CaptureLoop, HoleCountsItsSamplesAndAddsNothingElse) {
  ManualClock clock;
  ScriptedSource source(clock, [](int drain, std::int64_t, CaptureSink& sink) {
    if (drain != 0) return;
    sink.AddSilence(1000);
    sink.AddPCM(PCM({100, -200}));
  });
  RecordingWriter blocks(clock, 1);
  RecordingLines lines;
  EXPECT_EQ(RunCapture(Mode::kNormal, source, clock, blocks, lines), kStatusCaptureEnded);
  // 1002 samples, two of them non-zero: sqrt((100² + 200²) / 1002) = 7.064.
  EXPECT_THAT(
      lines.lines,
      testing::ElementsAre(kStarted, "QS_PROCESS_TAP samples=1002 nonzero=2 rms=7.06 peak=200"));
  EXPECT_EQ(source.stops, 1);
  ASSERT_EQ(blocks.blocks.size(), 1u);
  std::vector<std::int16_t> want(kBlockSamples, 0);
  want[1000] = 100;
  want[1001] = -200;
  EXPECT_EQ(blocks.blocks[0], want);
}

TEST(CaptureLoop, ShortQueueIsPaddedWithZerosAndTheNextBlockIsSilent) {
  ManualClock clock;
  ScriptedSource source(clock, [](int drain, std::int64_t, CaptureSink& sink) {
    if (drain == 0) sink.AddPCM(PCM(std::vector<std::int16_t>(100, 7)));
  });
  RecordingWriter blocks(clock, 2);
  RecordingLines lines;
  RunCapture(Mode::kNormal, source, clock, blocks, lines);
  ASSERT_EQ(blocks.blocks.size(), 2u);
  std::vector<std::int16_t> want(kBlockSamples, 0);
  std::fill_n(want.begin(), 100, std::int16_t{7});
  EXPECT_EQ(blocks.blocks[0], want);
  EXPECT_EQ(blocks.blocks[1], std::vector<std::int16_t>(kBlockSamples, 0));
  EXPECT_EQ(blocks.times, (std::vector<std::int64_t>{20 * kMs, 40 * kMs}));
}

TEST(CaptureLoop, BurstIsCutToSixtyMillisecondsAfterTheNextBlock) {
  ManualClock clock;
  // 200 ms at once, each sample its own index.
  ScriptedSource source(clock, [](int drain, std::int64_t, CaptureSink& sink) {
    if (drain != 0) return;
    std::vector<std::int16_t> ramp(19200);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i);
    sink.AddPCM(PCM(ramp));
  });
  RecordingWriter blocks(clock, 5);
  RecordingLines lines;
  RunCapture(Mode::kNormal, source, clock, blocks, lines);
  ASSERT_EQ(blocks.blocks.size(), 5u);
  auto firstOf = [&](std::size_t block) { return blocks.blocks[block].front(); };
  EXPECT_EQ(firstOf(0), 0);
  // 17280 left after the first block; the oldest go until 5760 remain.
  EXPECT_EQ(firstOf(1), 19200 - 5760);
  EXPECT_EQ(firstOf(2), 19200 - 5760 + 1920);
  EXPECT_EQ(blocks.blocks[3].back(), 19199);
  EXPECT_EQ(blocks.blocks[4], std::vector<std::int16_t>(kBlockSamples, 0));
}

TEST(CaptureLoop, MostNegativeSampleHasPeak32768) {
  ManualClock clock;
  ScriptedSource source(clock, [](int drain, std::int64_t, CaptureSink& sink) {
    if (drain == 0) sink.AddPCM(PCM({-32768}));
  });
  RecordingWriter blocks(clock, 0);
  RecordingLines lines;
  RunCapture(Mode::kNormal, source, clock, blocks, lines);
  EXPECT_EQ(lines.lines.back(), "QS_PROCESS_TAP samples=1 nonzero=1 rms=32768.00 peak=32768");
}

struct LatePace {
  const char* name;
  std::int64_t late;  // past the due time of the second block
  std::vector<std::int64_t> writesMs;
};

class CaptureLoopPace : public testing::TestWithParam<LatePace> {};

TEST_P(CaptureLoopPace, LatePaceIsCaughtUpOrReAnchored) {
  const LatePace& c = GetParam();
  ManualClock clock;
  // The first block goes at 20 ms, on the fifth pass (sleep 4 follows it);
  // that sleep ends `late` after the second block's time, 40 ms.
  clock.JumpAtSleep(4, 40 * kMs + c.late - 25 * kMs);
  ScriptedSource source(clock, nullptr);
  RecordingWriter blocks(clock, c.writesMs.size());
  RecordingLines lines;
  RunCapture(Mode::kNormal, source, clock, blocks, lines);
  std::vector<std::int64_t> ms;
  for (std::int64_t t : blocks.times) ms.push_back(t / kMs);
  EXPECT_EQ(ms, c.writesMs);
}

INSTANTIATE_TEST_SUITE_P(Table, CaptureLoopPace,
                         testing::Values(
                             // 59 ms late: block by block, one per pass, until the pace is met.
                             LatePace{"late59", 59 * kMs, {20, 99, 104, 109, 114, 124, 144}},
                             // 61 ms late: one block now, the next 20 ms on, no catch-up burst.
                             LatePace{"late61", 61 * kMs, {20, 101, 121, 141}},
                             LatePace{"onTime", 0, {20, 40, 60, 80}}),
                         [](const testing::TestParamInfo<LatePace>& info) {
                           return info.param.name;
                         });

TEST(CaptureLoop, StatisticsEveryFiveSecondsAndOnceAtTheEnd) {
  ManualClock clock;
  // One sample of 1 per drain, every 5 ms.
  ScriptedSource source(clock, [](int, std::int64_t, CaptureSink& sink) { sink.AddPCM(PCM({1})); });
  // 300 blocks, to 6000 ms; the write at 6020 ms fails.
  RecordingWriter blocks(clock, 300);
  RecordingLines lines;
  EXPECT_EQ(RunCapture(Mode::kNormal, source, clock, blocks, lines), kStatusCaptureEnded);
  EXPECT_THAT(lines.lines,
              testing::ElementsAre(kStarted,
                                   // drains at 0, 5, ..., 5000 ms
                                   "QS_PROCESS_TAP samples=1001 nonzero=1001 rms=1.00 peak=1",
                                   // drains at 5005, ..., 6020 ms
                                   "QS_PROCESS_TAP samples=204 nonzero=204 rms=1.00 peak=1"));
}

TEST(CaptureLoop, FailedDrainEndsWithStatusThreeAfterTheStatistics) {
  ManualClock clock;
  ScriptedSource source(clock, [](int, std::int64_t, CaptureSink& sink) { sink.AddSilence(2); });
  source.failAt = 3;
  RecordingWriter blocks(clock, 100);
  RecordingLines lines;
  EXPECT_EQ(RunCapture(Mode::kNormal, source, clock, blocks, lines), kStatusCaptureEnded);
  EXPECT_THAT(lines.lines,
              testing::ElementsAre(kStarted, "QS_PROCESS_TAP samples=6 nonzero=0 rms=0.00 peak=0"));
  EXPECT_EQ(source.stops, 1);
  EXPECT_TRUE(blocks.blocks.empty());
}

struct Probe {
  const char* name;
  std::int64_t audioUntilMs;  // samples arrive before this time
  int status;
  const char* lastLine;
};

class CaptureLoopProbe : public testing::TestWithParam<Probe> {};

TEST_P(CaptureLoopProbe, SevenSecondsNoBlocksVerdictByTheLastInterval) {
  const Probe& c = GetParam();
  ManualClock clock;
  ScriptedSource source(clock, [&](int, std::int64_t now, CaptureSink& sink) {
    if (now < c.audioUntilMs * kMs) sink.AddPCM(PCM({3, -3}));
  });
  RecordingWriter blocks(clock, 100000);
  RecordingLines lines;
  EXPECT_EQ(RunCapture(Mode::kLevelProbe, source, clock, blocks, lines), c.status);
  EXPECT_TRUE(blocks.blocks.empty());
  EXPECT_EQ(clock.NowNanos(), 7000 * kMs);
  EXPECT_THAT(lines.lines, testing::ElementsAre(
                               kStarted, "QS_PROCESS_TAP samples=2002 nonzero=2002 rms=3.00 peak=3",
                               c.lastLine));
}

INSTANTIATE_TEST_SUITE_P(Table, CaptureLoopProbe,
                         testing::Values(
                             // drains at 5005 ... 6995 ms: 399 of them
                             Probe{"audioThroughout", 7000, kStatusOK,
                                   "QS_PROCESS_TAP samples=798 nonzero=798 rms=3.00 peak=3"},
                             Probe{"audioInTheFirstFiveSecondsOnly", 5001, kStatusCaptureEnded,
                                   "QS_PROCESS_TAP samples=0 nonzero=0 rms=0.00 peak=0"}),
                         [](const testing::TestParamInfo<Probe>& info) { return info.param.name; });

TEST(CaptureLoop, LevelProbeOnlyForExactlyThatOneArgument) {
  struct Case {
    std::vector<const char*> argv;
    Mode mode;
  };
  for (const Case& c : std::vector<Case>{{{"tap"}, Mode::kNormal},
                                         {{"tap", "--level-probe"}, Mode::kLevelProbe},
                                         {{"tap", "--level-probe", "x"}, Mode::kNormal},
                                         {{"tap", "x"}, Mode::kNormal},
                                         {{"tap", "--level-probe="}, Mode::kNormal}}) {
    EXPECT_EQ(ModeFromArguments(static_cast<int>(c.argv.size()), c.argv.data()), c.mode)
        << c.argv.size();
  }
}

}  // namespace
}  // namespace processloopback
