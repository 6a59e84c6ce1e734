#include "companion/cspwire/frame.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "testkit/error_assert.h"
#include "testkit/socketpair.h"

namespace cspwire {
namespace {

struct KindCase {
  cspwire::Kind Kind;
  std::size_t min;
  std::size_t max;
};

const KindCase kKinds[] = {
    {KindJoinIntent, 1, 8192}, {KindJoinOffer, 1, 8192},       {KindJoinNoise1, 32, 32},
    {KindJoinNoise2, 48, 48},  {KindJoinTransport, 16, 16384}, {KindLoginIntent, 1, 8192},
    {KindLoginOffer, 1, 8192}, {KindLoginKE1, 96, 96},         {KindLoginKE2, 320, 320},
    {KindLoginKE3, 64, 64},    {KindLoginSecure, 66, 65536},
};

base::Bytes Pattern(std::size_t n) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

TEST(Frame, EveryKindRoundTripsOverSocketAtItsBounds) {
  for (const auto& c : kKinds) {
    for (std::size_t len : {c.min, c.max}) {
      SCOPED_TRACE(testing::Message() << "kind " << int(c.Kind) << " length " << len);
      auto [a, b] = testkit::SocketPair();
      base::Bytes payload = Pattern(len);
      // Large frames exceed the socket buffer: write from another thread.
      std::jthread writer([&, w = a.get()] { EXPECT_TRUE(WriteFrame(w, c.Kind, payload).ok()); });
      auto frame = ReadExpectedFrame(b.get(), c.Kind);
      ASSERT_TRUE(frame.has_value()) << frame.error();
      EXPECT_EQ(frame->Kind, c.Kind);
      EXPECT_EQ(frame->Payload, payload);
    }
  }
}

TEST(Frame, LengthRuleRefusesJustOutsideEveryBound) {
  for (const auto& c : kKinds) {
    for (std::size_t len : {c.min - 1, c.max + 1}) {
      auto encoded = EncodeFrame(c.Kind, Pattern(len));
      ASSERT_FALSE(encoded.has_value());
      EXPECT_EQ(encoded.error().Message(),
                fmt::format("invalid payload length for frame kind 0x{:02x}", c.Kind));
    }
  }
}

TEST(Frame, UnknownKindsRefusedOnBothSides) {
  for (Kind kind : {Kind(0x00), Kind(0x03), Kind(0x21), Kind(0x37), Kind(0xF0)}) {
    auto encoded = EncodeFrame(kind, Pattern(32));
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().Message(),
              fmt::format("invalid payload length for frame kind 0x{:02x}", kind));
    base::MemoryReader r(base::ByteView{});
    EXPECT_EQ(testkit::ErrorOf(ReadExpectedFrame(&r, kind)).Message(),
              "invalid expected frame kind");
  }
  EXPECT_EQ(testkit::ErrorOf(EncodeFrame(0xF0, Pattern(1))).Message(),
            "invalid payload length for frame kind 0xf0");
  EXPECT_EQ(testkit::ErrorOf(ReadExpectedFrame(nullptr, KindJoinIntent)).Message(),
            "invalid expected frame kind");
}

TEST(Frame, Ke2HeaderBytes) {
  auto frame = EncodeFrame(KindLoginKE2, Pattern(320));
  ASSERT_TRUE(frame);
  EXPECT_EQ(base::ToHex(base::ByteView(*frame).first(5)), "3400000140");
}

TEST(Frame, ReadFailures) {
  auto expectErr = [](base::ByteView stream, Kind kind, std::string_view text) -> std::size_t {
    base::MemoryReader r(stream);
    auto got = ReadExpectedFrame(&r, kind);
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_EQ(got.error().Message(), text);
    }
    return r.remaining();
  };
  // An empty join intent frame.
  expectErr(base::Bytes{0x01, 0, 0, 0, 0}, KindJoinIntent, "unexpected protocol frame");
  // A login intent where a join intent is expected: the payload stays unread.
  auto login = ASSERT_VALUE(EncodeFrame(KindLoginIntent, Pattern(10)));
  EXPECT_EQ(expectErr(login, KindJoinIntent, "unexpected protocol frame"), 10u);
  // Closed inside the payload.
  auto intent = ASSERT_VALUE(EncodeFrame(KindJoinIntent, Pattern(10)));
  expectErr(base::ByteView(intent).first(9), KindJoinIntent, "protocol frame payload unavailable");
}

TEST(Frame, HeaderErrorsKeepTheirIdentityThroughWrapping) {
  auto [a, b] = testkit::SocketPair();
  a->CloseWrite();
  auto none = ReadExpectedFrame(b.get(), KindJoinIntent);
  EXPECT_TRUE(base::Is(base::Wrap(testkit::ErrorOf(none), "join"), ErrFrameHeaderUnavailable));

  auto [c, d] = testkit::SocketPair();
  base::Bytes three{0x01, 0x00, 0x00};
  ASSERT_TRUE(base::WriteAll(*c, three).ok());
  c->CloseWrite();
  auto truncated = ReadExpectedFrame(d.get(), KindJoinIntent);
  base::Error wrapped = base::Wrap(testkit::ErrorOf(truncated), "pairing failed");
  EXPECT_TRUE(base::Is(wrapped, ErrFrameHeaderTruncated));
  EXPECT_FALSE(base::Is(wrapped, ErrFrameHeaderUnavailable));
}

// Reader answering from a script of chunks, each with an optional error; the
// end of the script is a clean end of stream.
class ScriptedReader : public base::Reader {
 public:
  struct Step {
    base::Bytes bytes;
    base::Error err;
  };
  explicit ScriptedReader(std::vector<Step> steps) : steps_(std::move(steps)) {}
  base::IOResult Read(base::MutableByteView buf) override {
    if (next_ >= steps_.size()) return {0, base::ErrEOF};
    Step& step = steps_[next_++];
    std::size_t n = std::min(buf.size(), step.bytes.size());
    std::copy_n(step.bytes.begin(), n, buf.begin());
    return {static_cast<std::int64_t>(n), step.err};
  }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
};

TEST(Frame, HeaderFailuresOtherThanACleanEndAreTruncated) {
  const base::Error reset = base::Error::New("connection reset");
  const base::Error deadline = base::Error::New("i/o timeout");
  struct Case {
    const char* what;
    std::vector<ScriptedReader::Step> steps;
    const base::Error* want;
  } cases[] = {
      {"clean end before any byte", {}, &ErrFrameHeaderUnavailable},
      {"reset before any byte", {{{}, reset}}, &ErrFrameHeaderTruncated},
      {"deadline before any byte", {{{}, deadline}}, &ErrFrameHeaderTruncated},
      {"end after one byte", {{{0x01}, base::Error()}}, &ErrFrameHeaderTruncated},
      {"end after four bytes", {{{0x01, 0, 0, 0}, base::Error()}}, &ErrFrameHeaderTruncated},
      {"reset after two bytes", {{{0x01, 0}, reset}}, &ErrFrameHeaderTruncated},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedReader r(std::move(c.steps));
    auto got = ReadExpectedFrame(&r, KindJoinIntent);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().SameAs(*c.want)) << got.error();
    // The underlying read error is not passed on.
    EXPECT_FALSE(base::Is(got.error(), reset));
    EXPECT_FALSE(base::Is(got.error(), deadline));
  }
}

TEST(Frame, ReaderRefusesIllegalLengthsWithoutReadingThePayload) {
  for (const auto& c : kKinds) {
    for (std::size_t len : {c.min - 1, c.max + 1}) {
      SCOPED_TRACE(testing::Message() << "kind " << int(c.Kind) << " length " << len);
      auto n = static_cast<std::uint32_t>(len);
      base::Bytes stream{c.Kind, static_cast<std::uint8_t>(n >> 24),
                         static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                         static_cast<std::uint8_t>(n)};
      stream.resize(stream.size() + 16, 0xAA);
      base::MemoryReader r(stream);
      auto got = ReadExpectedFrame(&r, c.Kind);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "unexpected protocol frame");
      EXPECT_EQ(r.remaining(), 16u);
    }
  }
  // A length beyond every kind's maximum is refused before anything is allocated.
  const base::Bytes hugeHeader{KindLoginSecure, 0xFF, 0xFF, 0xFF, 0xFF};
  base::MemoryReader huge(hugeHeader);
  EXPECT_EQ(testkit::ErrorOf(ReadExpectedFrame(&huge, KindLoginSecure)).Message(),
            "unexpected protocol frame");
}

// Writer answering with a fixed step, optionally with an error.
class StepWriter : public base::Writer {
 public:
  StepWriter(std::int64_t step, base::Error err) : step_(step), err_(std::move(err)) {}
  base::IOResult Write(base::ByteView data) override {
    ++calls;
    auto n = std::min<std::int64_t>(step_, static_cast<std::int64_t>(data.size()));
    if (n > 0) got.insert(got.end(), data.begin(), data.begin() + n);
    return {step_ < 0 ? step_ : n, err_};
  }
  base::Bytes got;
  int calls = 0;

 private:
  std::int64_t step_;
  base::Error err_;
};

TEST(Frame, WriterMisbehaviour) {
  base::Bytes payload = Pattern(20);
  StepWriter three(3, base::Error());
  ASSERT_TRUE(WriteFrame(&three, KindJoinIntent, payload).ok());
  EXPECT_EQ(three.got, ASSERT_VALUE(EncodeFrame(KindJoinIntent, payload)));
  EXPECT_EQ(three.calls, 9);

  for (std::int64_t bad : {std::int64_t(0), std::int64_t(-1)}) {
    StepWriter stuck(bad, base::Error());
    EXPECT_EQ(WriteFrame(&stuck, KindJoinIntent, payload).Message(),
              "protocol frame write made no progress");
    EXPECT_EQ(stuck.calls, 1);
  }
  base::Error reset = base::Error::New("connection reset");
  StepWriter failing(2, reset);
  EXPECT_TRUE(WriteFrame(&failing, KindJoinIntent, payload).SameAs(reset));
  EXPECT_EQ(failing.got.size(), 2u);

  EXPECT_EQ(WriteFrame(nullptr, KindJoinIntent, payload).Message(),
            "protocol frame writer unavailable");
}

}  // namespace
}  // namespace cspwire
