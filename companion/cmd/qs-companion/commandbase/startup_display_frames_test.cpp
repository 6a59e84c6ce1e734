#include "companion/cmd/qs-companion/commandbase/startup_display_frames.h"

#include <gtest/gtest.h>

#include <string>

#include "testkit/error_assert.h"

namespace commandbase {
namespace {

std::string Written(const Snapshot& s, std::string_view language, base::Error* err = nullptr) {
  base::MemoryWriter w;
  base::Error e = WriteDisplayState(w, s, language);
  if (err) *err = e;
  return std::string(base::AsString(w.bytes()));
}

TEST(StartupDisplayFrames, StateFrameMatchesTheExampleByteForByte) {
  EXPECT_EQ(Written({3, kPhasePairing, true}, "de"),
            "{\"format\":\"telvora-local-startup-display-v1\",\"snapshot\":{\"id\":3,\"phase\":2,"
            "\"visible\":true},\"language\":\"de\"}\n");
  EXPECT_EQ(Written({}, "en"),
            "{\"format\":\"telvora-local-startup-display-v1\",\"snapshot\":{\"id\":0,\"phase\":0,"
            "\"visible\":false},\"language\":\"en\"}\n");
}

TEST(StartupDisplayFrames, RefusedStates) {
  struct Case {
    Snapshot snapshot;
    std::string language;
  } cases[] = {
      {{0, kPhaseBegun, false}, "de"},  {{1, 5, false}, "de"},
      {{1, kPhaseConsent, true}, "de"}, {{0, kPhaseNone, true}, "de"},
      {{1, kPhaseBegun, true}, "fr"},   {{1, kPhaseBegun, true}, ""},
  };
  for (const auto& c : cases) {
    base::Error err;
    EXPECT_EQ(Written(c.snapshot, c.language, &err), "") << c.language;
    EXPECT_ERROR(err, ErrStartupDisplayFrame);
  }
}

// Takes at most one byte per write, so the frame's one write comes up short.
struct OneByteWriter : base::Writer {
  base::IOResult Write(base::ByteView data) override { return {data.empty() ? 0 : 1, {}}; }
};

TEST(StartupDisplayFrames, ShortWriteFails) {
  OneByteWriter w;
  EXPECT_ERROR(WriteDisplayState(w, {1, kPhaseBegun, true}, "de"), base::ErrShortWrite);
}

// Hands out its input a few bytes at a time, so lines span reads.
struct TrickleReader : base::Reader {
  explicit TrickleReader(std::string d) : data(std::move(d)) {}
  base::IOResult Read(base::MutableByteView buf) override {
    if (pos == data.size()) return {0, base::ErrEOF};
    const std::size_t n = std::min({buf.size(), data.size() - pos, std::size_t(7)});
    std::copy_n(data.data() + pos, n, buf.data());
    pos += n;
    return {static_cast<std::int64_t>(n), {}};
  }
  std::string data;
  std::size_t pos = 0;
};

const std::string kStop = "{\"format\":\"telvora-local-startup-display-v1\",\"stop\":";

TEST(StartupDisplayFrames, ReadsStopFramesThenEOF) {
  std::string longest = kStop + "9}";
  longest.insert(longest.size() - 1, std::string(512 - 1 - longest.size(), ' '));
  ASSERT_EQ(longest.size() + 1, 512u);
  TrickleReader r(kStop + "7}\n" + " " + kStop + "18446744073709551615} \n" + longest + "\n");
  StopFrameReader in(r);
  EXPECT_EQ(ReadDisplayStop(in).value_or(0), 7u);
  EXPECT_EQ(ReadDisplayStop(in).value_or(0), 18446744073709551615u);
  EXPECT_EQ(ReadDisplayStop(in).value_or(0), 9u);
  EXPECT_RESULT_ERROR(ReadDisplayStop(in), base::ErrEOF);
}

TEST(StartupDisplayFrames, RefusedStops) {
  std::string tooLong = kStop + "9}";
  tooLong.insert(tooLong.size() - 1, std::string(513 - 1 - tooLong.size(), ' '));
  const std::string cases[] = {
      kStop + "1,\"extra\":1}\n",
      kStop + "0}\n",
      "{\"format\":\"telvora-local-startup-display-v2\",\"stop\":1}\n",
      kStop + "1}{}\n",
      kStop + "1} 2\n",
      "{\"stop\":1}\n",
      "{\"Format\":\"telvora-local-startup-display-v1\",\"stop\":1}\n",
      kStop + "1.0}\n",
      kStop + "-1}\n",
      kStop + "1}",  // no line feed at the end of input
      tooLong + "\n",
      "\n",
  };
  for (const auto& c : cases) {
    TrickleReader r(c);
    StopFrameReader in(r);
    EXPECT_RESULT_ERROR(ReadDisplayStop(in), ErrStartupDisplayFrame) << c;
  }
}

struct FailingReader : base::Reader {
  base::IOResult Read(base::MutableByteView) override {
    return {0, base::Error::Fixed("read failed")};
  }
};

TEST(StartupDisplayFrames, ReadFailureIsAnInvalidFrame) {
  FailingReader r;
  StopFrameReader in(r);
  EXPECT_RESULT_ERROR(ReadDisplayStop(in), ErrStartupDisplayFrame);
}

}  // namespace
}  // namespace commandbase
