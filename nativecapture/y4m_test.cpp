#include "nativecapture/y4m.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "nativecapture/emit.h"
#include "nativecapture/i420.h"
#include "nativecapture/y4m_testing.h"

namespace nativecapture {
namespace {

using testing::MemoryY4MOutput;
using testing::ParseY4M;
using Bytes = std::vector<std::uint8_t>;

// Every reading is one tick after the last.
class SteppingCounter final : public Counter {
 public:
  std::int64_t Now() const override { return ++now_; }
  std::int64_t Frequency() const override { return kCounterFrequency; }

 private:
  mutable std::int64_t now_ = 0;
};

// Fails the operation named at construction; counts the calls that came.
class FailingOutput final : public Y4MOutput {
 public:
  enum Failing { kPrint, kWrite, kFlush };
  explicit FailingOutput(Failing f) : failing_(f) {}
  bool Print(std::string_view) override { return ++prints, failing_ != kPrint; }
  std::size_t Write(std::span<const std::uint8_t> b) override {
    ++writes;
    return failing_ == kWrite ? b.size() - 1 : b.size();
  }
  bool Flush() override { return ++flushes, failing_ != kFlush; }
  int prints = 0, writes = 0, flushes = 0;

 private:
  Failing failing_;
};

TEST(Y4M, HeaderIsWrittenAndFlushed) {
  MemoryY4MOutput out;
  ASSERT_TRUE(WriteY4MHeader(out, 1920, 1080));
  const Bytes bytes = out.Bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "YUV4MPEG2 W1920 H1080 F60:1 Ip A0:0 C420\n");
  EXPECT_EQ(out.Flushes(), 1);
  FailingOutput print(FailingOutput::kPrint), flush(FailingOutput::kFlush);
  EXPECT_FALSE(WriteY4MHeader(print, 4, 4));
  EXPECT_FALSE(WriteY4MHeader(flush, 4, 4));
}

TEST(Y4M, PresentationTimes) {
  constexpr std::int64_t kGHz = 1'000'000'000;
  constexpr std::int64_t start = 5'000'000'000'000;  // a counter value well after boot
  constexpr std::int64_t threeHours = 3LL * 3600 * kGHz, thirtyDays = 30LL * 86400 * kGHz;
  // A 64-bit product would have wrapped for both: 3 h x 1e6 > 2^63.
  static_assert(threeHours > std::numeric_limits<std::int64_t>::max() / 1'000'000);
  struct Case {
    std::int64_t frame, start, frequency, want;
  } cases[] = {
      {start - 1, start, kGHz, 0},  // before the start
      {start, start, kGHz, 0},
      {start + 999, start, kGHz, 0},  // truncated toward zero
      {start + 1'000, start, kGHz, 1},
      {start + threeHours, start, kGHz, 10'800'000'000},
      {start + threeHours + 1'999, start, kGHz, 10'800'000'001},
      {start + thirtyDays, start, kGHz, 2'592'000'000'000},
      {500, 0, 1'000'000, 500},
      {1, 0, 3, 333'333},
      {7, 0, 0, 0},  // no frequency
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), 1,
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PresentationTimeUs(c.frame, c.start, c.frequency), c.want)
        << c.frame << " - " << c.start << " at " << c.frequency;
}

TEST(Y4M, FrameLines) {
  EXPECT_EQ(Y4MFrameLine(500, "XQS_DAMAGE=16,24,24,24"),
            "FRAME XQS_PTS_US=500 XQS_DAMAGE=16,24,24,24\n");
  EXPECT_EQ(Y4MFrameLine(0, ""), "FRAME XQS_PTS_US=0\n");
}

TEST(WriteY4M, OnePrintOneWriteOneFlush) {
  MemoryY4MOutput out;
  SteppingCounter counter;
  const Bytes frame = {1, 2, 3, 4, 5, 6};
  std::int64_t ticks = 10;
  ASSERT_TRUE(writeY4M(out, counter, frame, 1'500, 1'000, 1'000'000, ticks, "XQS_DAMAGE=0,0,2,2"));
  const Bytes bytes = out.Bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "FRAME XQS_PTS_US=500 XQS_DAMAGE=0,0,2,2\n\x01\x02\x03\x04\x05\x06");
  EXPECT_EQ(out.Flushes(), 1);
  EXPECT_EQ(ticks, 11);  // one reading before the print, one after the flush
}

TEST(WriteY4M, FailuresStopAtTheFailingStep) {
  struct Case {
    FailingOutput::Failing failing;
    int writes, flushes;
    std::int64_t ticks;  // added to the accumulator
  } cases[] = {
      {FailingOutput::kPrint, 0, 0, 0},  // no time added when the print fails
      {FailingOutput::kWrite, 1, 0, 1},
      {FailingOutput::kFlush, 1, 1, 1},
  };
  for (const Case& c : cases) {
    FailingOutput out(c.failing);
    SteppingCounter counter;
    std::int64_t ticks = 0;
    const Bytes frame(6, 9);
    EXPECT_FALSE(writeY4M(out, counter, frame, 0, 0, 1, ticks, ""));
    EXPECT_EQ(out.prints, 1);
    EXPECT_EQ(out.writes, c.writes);
    EXPECT_EQ(out.flushes, c.flushes);
    EXPECT_EQ(ticks, c.ticks);
  }
}

Bytes Gradient(int w, int h) {
  Bytes b(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return b;
}

// A 4x2 gradient, its I420 picture, and an output that already holds the header.
class EmitY4M : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteY4MHeader(out, 4, 2));
    ASSERT_TRUE(ConvertBGRAToI420(bgra, 4, 2, want));
  }
  MemoryY4MOutput out;
  SteppingCounter counter;
  const Bytes bgra = Gradient(4, 2);
  Bytes i420, want = Bytes(12);
  std::int64_t cpu = 0, write = 0;
};

TEST_F(EmitY4M, ConvertsAndWritesWithTheTag) {
  ASSERT_TRUE(emitY4M(out, counter, bgra, 4, 2, 3'000, 1'000, 1'000'000, i420, cpu, write, nullptr,
                      "XQS_DAMAGE=0,0,4,2"));
  EXPECT_EQ(cpu, 1);
  EXPECT_EQ(write, 1);
  auto stream = ParseY4M(out.Bytes());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_EQ(stream->frames.size(), 1u);
  EXPECT_EQ(stream->frames[0].ptsUs, 2'000);
  EXPECT_EQ(stream->frames[0].damage, "XQS_DAMAGE=0,0,4,2");
  EXPECT_EQ(stream->frames[0].picture, want);

  // Sizes the conversion refuses send nothing.
  EXPECT_FALSE(emitY4M(out, counter, bgra, 3, 2, 0, 0, 1, i420, cpu, write, nullptr, ""));
  EXPECT_EQ(ParseY4M(out.Bytes())->frames.size(), 1u);
}

TEST_F(EmitY4M, WithAWriterSubmitsAndDropsTheTag) {
  {
    AsyncY4MWriter writer(out, SystemCounter(), 0, 1'000'000, 12, false);
    ASSERT_TRUE(emitY4M(out, counter, bgra, 4, 2, 7'000, 0, 1'000'000, i420, cpu, write, &writer,
                        "XQS_DAMAGE=0,0,4,2"));
    EXPECT_EQ(i420.size(), 12u);  // a spare buffer came back
  }
  EXPECT_EQ(write, 0);  // written on the writer's thread, not here
  auto stream = ParseY4M(out.Bytes());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_EQ(stream->frames.size(), 1u);
  EXPECT_EQ(stream->frames[0].ptsUs, 7'000);
  EXPECT_EQ(stream->frames[0].damage, "");
  EXPECT_EQ(stream->frames[0].picture, want);
}

TEST(ParseY4M, RefusesWhatTheStreamNeverHolds) {
  auto parse = [](std::string s) {
    return ParseY4M(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  const std::string header = "YUV4MPEG2 W2 H2 F60:1 Ip A0:0 C420\n";
  EXPECT_TRUE(parse(header + "FRAME XQS_PTS_US=5 XQS_DAMAGE=0,0,1,1;1,1,1,1\n123456"));
  EXPECT_FALSE(parse("YUV4MPEG2 W2 H2 F30:1 Ip A0:0 C420\n"));
  EXPECT_FALSE(parse(header + "FRAME\n123456"));
  EXPECT_FALSE(parse(header + "FRAME XQS_PTS_US=5\n12345"));
  EXPECT_FALSE(parse(header + "FRAME XQS_PTS_US=5 XQS_DAMAGE=0,0,1\n123456"));
  EXPECT_FALSE(parse(header + "FRAME XQS_PTS_US=-5\n123456"));
}

}  // namespace
}  // namespace nativecapture
