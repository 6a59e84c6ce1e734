#include "companion/cmd/qs-companion/mobilelane/stream.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "companion/cmd/qs-companion/mobilelane/lane_fixture_testing.h"

namespace mobilelane {
namespace {

using namespace std::chrono_literals;

class StreamTest : public LaneFixture {
 protected:
  std::string Open(std::string_view id, std::string_view payload = {}) {
    std::string members = ",\"stream_id\":\"" + std::string(id) + "\"";
    if (!payload.empty()) members += ",\"payload\":" + std::string(payload);
    return parent().Command("stream_open", members);
  }
  std::string Event(std::string_view kind, std::string_view id, std::uint64_t seq,
                    std::string_view data = {}) {
    std::string members =
        ",\"stream_id\":\"" + std::string(id) + "\",\"stream_sequence\":" + std::to_string(seq);
    if (!data.empty()) members += ",\"data\":\"" + std::string(data) + "\"";
    return parent().Command(kind, members);
  }
  std::string Chunk(std::size_t n, std::uint8_t fill = 0x5a) {
    return base::EncodeBase64url(base::Bytes(n, fill));
  }
  std::shared_ptr<mobileProductStream> Accept() {
    auto stream = lane_->AcceptMobileLogin(base::Context::Background());
    EXPECT_TRUE(stream.has_value());
    return stream ? *stream : nullptr;
  }
  // Closes `stream` while the parent answers its "stream_close".
  testkit::MobileLaneParent::Request CloseStream(const std::shared_ptr<mobileProductStream>& s) {
    auto closing = Async([s] { return s->Close(); });
    auto request = parent().NextNonPoll();
    EXPECT_EQ(request->Operation(), "stream_close");
    parent().Send(parent().Ok(request->ID()));
    EXPECT_FALSE(closing.get());
    return *request;
  }
  base::Result<std::string> ReadSome(mobileProductStream& s, std::size_t n = 1 << 20) {
    std::string buf(n, '\0');
    base::IOResult r =
        s.Read(base::MutableByteView(reinterpret_cast<std::uint8_t*>(buf.data()), n));
    if (r.err) return base::Fail(r.err);
    buf.resize(static_cast<std::size_t>(r.n));
    return buf;
  }
};

TEST_F(StreamTest, ThirdOpenEndsTheLane) {
  AnswerFirstPoll("{}", Open("s1"));
  PollWithCommand(Open("s2"));
  PollWithCommand(Open("s3"));
  EXPECT_TRUE(base::Is(LaneEnd(), ErrStreamCapacity));
}

TEST_F(StreamTest, RememberedIdentifierCannotReopen) {
  AnswerFirstPoll("{}", Open("s1"));
  auto s = Accept();
  CloseStream(s);
  PollWithCommand(Open("s1"));
  EXPECT_TRUE(base::Is(LaneEnd(), ErrStreamCapacity));
}

TEST_F(StreamTest, HandoverAttemptIsKept) {
  const std::string token(43, 'T');
  AnswerFirstPoll("{}", Open("s1", R"({"handover_attempt":")" + token + "\"}"));
  auto s = Accept();
  EXPECT_EQ(s->ID(), "s1");
  EXPECT_EQ(s->HandoverAttempt(), token);
  EXPECT_EQ(s->LaneLocalAddr().String(), "target");
  EXPECT_EQ(s->LaneRemoteAddr().String(), "mobile");
  PollWithCommand(Open("s2", R"({"handover_attempt":"short"})"));
  EXPECT_TRUE(base::Is(LaneEnd(), ErrStreamHandover));
}

TEST_F(StreamTest, SeventeenthWaitingPacketEndsTheLane) {
  AnswerFirstPoll("{}", Open("s1"));
  for (std::uint64_t i = 1; i <= 16; ++i) PollWithCommand(Event("stream_data", "s1", i, Chunk(3)));
  auto poll = NextPoll();
  EXPECT_FALSE(lane_->Done().Done());
  parent().Send(parent().Ok(poll.ID(), "{}", Event("stream_data", "s1", 17, Chunk(3))));
  EXPECT_TRUE(base::Is(LaneEnd(), ErrBackpressure));
}

TEST_F(StreamTest, ChunkBounds) {
  struct Case {
    std::size_t bytes;
    base::Error ends;
  } cases[] = {{262144, base::Error()}, {262145, ErrChunk}, {0, ErrEmptyChunk}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Restart();
    AnswerFirstPoll("{}", Open("s1"));
    auto s = Accept();
    if (c.bytes == 0) {
      PollWithCommand(Event("stream_data", "s1", 1));
    } else {
      PollWithCommand(Event("stream_data", "s1", 1, Chunk(c.bytes)));
    }
    if (c.ends) {
      EXPECT_TRUE(base::Is(LaneEnd(), c.ends));
      continue;
    }
    auto got = ReadSome(*s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), c.bytes);
  }
}

TEST_F(StreamTest, ChunkThatIsNoUnpaddedBase64urlEndsTheLane) {
  AnswerFirstPoll("{}", Open("s1"));
  PollWithCommand(Event("stream_data", "s1", 1, "AAA="));
  EXPECT_TRUE(base::Is(LaneEnd(), ErrChunk));
}

TEST_F(StreamTest, LateHalfCloseAcceptedOnceAfterOurClose) {
  AnswerFirstPoll("{}", Open("s1"));
  auto s = Accept();
  PollWithCommand(Event("stream_data", "s1", 1, Chunk(5)));
  auto close = CloseStream(s);
  EXPECT_EQ(close.Number("stream_sequence"), 1);
  PollWithCommand(Event("stream_half_close", "s1", 2));
  auto poll = NextPoll();
  EXPECT_FALSE(lane_->Done().Done());
  parent().Send(parent().Ok(poll.ID(), "{}", Event("stream_reset", "s1", 3)));
  base::Error end = LaneEnd();
  EXPECT_EQ(end.Message(), "Mobile product lane command rejected: unknown stream for stream_reset");
}

TEST_F(StreamTest, LateDataAfterOurCloseEndsTheLane) {
  AnswerFirstPoll("{}", Open("s1"));
  auto s = Accept();
  CloseStream(s);
  PollWithCommand(Event("stream_data", "s1", 1, Chunk(5)));
  EXPECT_EQ(LaneEnd().Message(),
            "Mobile product lane command rejected: unknown stream for stream_data");
}

TEST_F(StreamTest, PastReadDeadlineStillReturnsQueuedDataAndEnds) {
  AnswerFirstPoll("{}", Open("s1"));
  auto s = Accept();
  PollWithCommand(Event("stream_data", "s1", 1, Chunk(4, 7)));
  s->SetReadDeadline(clock_.Now() - 1ns);
  auto got = ReadSome(*s, 3);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::string(3, '\x07'));
  got = ReadSome(*s, 3);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 1u);
  got = ReadSome(*s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "i/o timeout");
  const timeoutError* timeout = base::As<timeoutError>(got.error());
  ASSERT_NE(timeout, nullptr);
  EXPECT_TRUE(timeout->Timeout());
  EXPECT_TRUE(timeout->Temporary());

  PollWithCommand(Event("stream_half_close", "s1", 2));
  got = ReadSome(*s);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrEOF));
  got = ReadSome(*s);
  EXPECT_TRUE(base::Is(got.error(), base::ErrEOF));
}

TEST_F(StreamTest, ResetIsToldApartFromHalfClose) {
  AnswerFirstPoll("{}", Open("s1"));
  auto s = Accept();
  PollWithCommand(Event("stream_data", "s1", 1, Chunk(2)));
  PollWithCommand(Event("stream_reset", "s1", 2));
  EXPECT_TRUE(ReadSome(*s).has_value());
  auto end = ReadSome(*s);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(base::Is(end.error(), base::ErrUnexpectedEOF));
}

TEST_F(StreamTest, WriteSplitsIntoNumberedChunks) {
  AnswerFirstPoll("{}", Open("s1"));
  auto s = Accept();
  base::Bytes data(600000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  auto writing = Async([&] { return s->Write(data); });
  base::Bytes seen;
  const std::size_t sizes[] = {262144, 262144, 75712};
  for (std::size_t i = 0; i < 3; ++i) {
    auto r = parent().NextNonPoll();
    ASSERT_EQ(r->Operation(), "stream_data");
    EXPECT_EQ(r->Text("stream_id"), "s1");
    EXPECT_EQ(r->Number("stream_sequence"), static_cast<double>(i + 1));
    auto chunk = base::DecodeBase64urlStrict(r->Text("data"), 262144);
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->size(), sizes[i]);
    seen.insert(seen.end(), chunk->begin(), chunk->end());
    parent().Send(parent().Ok(r->ID()));
  }
  base::IOResult w = writing.get();
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, 600000);
  EXPECT_EQ(seen, data);
  auto close = CloseStream(s);
  EXPECT_EQ(close.Number("stream_sequence"), 4);
  EXPECT_FALSE(close.Has("data"));
  // Closed streams refuse writes.
  EXPECT_TRUE(base::Is(s->Write(data).err, ErrClosedPipe));
}

TEST_F(StreamTest, OneMebibyteEachWayArrivesIntact) {
  AnswerFirstPoll("{}", Open("s1"));
  auto s = Accept();
  base::Bytes data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i ^ (i >> 9));
  auto writing = Async([&] { return s->Write(data); });
  // Each chunk is echoed back on the answer to its own request.
  for (std::uint64_t i = 1; i <= 4; ++i) {
    auto r = parent().NextNonPoll();
    ASSERT_EQ(r->Operation(), "stream_data");
    parent().Send(parent().Ok(r->ID(), "{}", Event("stream_data", "s1", i, r->Text("data"))));
  }
  EXPECT_EQ(writing.get().n, 1 << 20);
  base::Bytes back;
  while (back.size() < data.size()) {
    auto got = ReadSome(*s, 100000);
    ASSERT_TRUE(got.has_value());
    back.insert(back.end(), got->begin(), got->end());
  }
  EXPECT_EQ(back, data);
}

TEST_F(StreamTest, ReadWithoutDeadlineWokenByLaneClose) {
  AnswerFirstPoll("{}", Open("s1"));
  auto s = Accept();
  auto reading = Async([&] { return ReadSome(*s); });
  lane_->Close();
  auto got = reading.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "io: read/write on closed pipe");
}

// A poll the parent leaves unanswered holds the lane's call lock; a write
// with a deadline and a close still end when their own time is up, and
// neither sends a line.
TEST_F(StreamTest, WriteDeadlineAndCloseEndBehindAnUnansweredPoll) {
  AnswerFirstPoll("{}", Open("s1"));
  auto s = Accept();
  auto poll = NextPoll();

  const base::ContinuousTime deadline = clock_.Now() + 1s;
  EXPECT_FALSE(s->SetWriteDeadline(deadline));
  auto writing = Async([&] { return s->Write(base::Bytes(10, 0x41)); });
  ASSERT_TRUE(base::timer_testing::WaitForTimerDueAt(clock_.Timers(), deadline, 30s));
  clock_.Advance(1s);
  const bool wrote = writing.wait_for(30s) == std::future_status::ready;
  if (!wrote) lane_->Close();  // frees the write, so the test can end
  ASSERT_TRUE(wrote);
  base::IOResult w = writing.get();
  EXPECT_EQ(w.n, 0);
  EXPECT_TRUE(base::Is(w.err, base::ErrDeadlineExceeded));

  auto closing = Async([&] { return s->Close(); });
  ASSERT_TRUE(base::timer_testing::WaitForTimerDueAt(clock_.Timers(), clock_.Now() + 1s, 30s));
  clock_.Advance(1s);
  const bool closed = closing.wait_for(30s) == std::future_status::ready;
  if (!closed) lane_->Close();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closing.get());
  auto got = ReadSome(*s);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrClosedPipe));

  // The next line after the poll's answer is the next poll.
  parent().Send(parent().Ok(poll.ID()));
  auto next = NextPoll();
  EXPECT_EQ(next.Operation(), "poll");
  EXPECT_FALSE(lane_->Done().Done());
}

TEST_F(StreamTest, OwnerCloseFinishesStreamsAndRefusesLogins) {
  AnswerFirstPoll("{}", Open("s1"));
  auto s = Accept();
  auto poll = NextPoll();
  parent().Send(parent().OwnerClosed(poll.ID()));
  auto got = ReadSome(*s);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), errMobileOwnerEnded));
  auto next = lane_->AcceptMobileLogin(base::Context::Background());
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(base::Is(next.error(), errMobileOwnerEnded));
}

}  // namespace
}  // namespace mobilelane
