#include "companion/csprelay/stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/sync.h"
#include "base/testing/manual_clock.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/csprelay/errors.h"
#include "companion/csprelay/handshake.h"
#include "testkit/error_assert.h"
#include "testkit/gated_conn.h"

namespace csprelay {
namespace {

using namespace std::chrono_literals;
using cspcarrier::Conn;

// A carrier without half-close, as some carriers are.
class NoHalfClose final : public Conn {
 public:
  explicit NoHalfClose(std::unique_ptr<Conn> c) : c_(std::move(c)) {}
  base::IOResult Read(base::MutableByteView b) override { return c_->Read(b); }
  base::IOResult Write(base::ByteView d) override { return c_->Write(d); }
  base::Error Close() override { return c_->Close(); }
  base::Error CloseWrite() override { return cspcarrier::ErrCloseWriteUnsupported; }
  cspcarrier::NetAddress LocalAddr() const override { return c_->LocalAddr(); }
  cspcarrier::NetAddress RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Error SetDeadline(cspcarrier::Deadline t) override { return c_->SetDeadline(t); }
  base::Error SetReadDeadline(cspcarrier::Deadline t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(cspcarrier::Deadline t) override { return c_->SetWriteDeadline(t); }

 private:
  std::unique_ptr<Conn> c_;
};

std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Carriers(bool tcp) {
  if (tcp) {
    auto listener = ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()));
    auto accepted = std::async(std::launch::async,
                               [&] { return listener->Accept(base::Context::Background()); });
    auto client = ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), listener->Addr()));
    return {std::move(client), ASSERT_VALUE(accepted.get())};
  }
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {ASSERT_VALUE(cspcarrier::ConnFromSocket(platform::Fd(fds[0]))),
          ASSERT_VALUE(cspcarrier::ConnFromSocket(platform::Fd(fds[1])))};
}

base::Bytes Frame(std::string_view payload) {
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  base::Bytes out(4 + payload.size());
  out[0] = std::uint8_t(n >> 24);
  out[1] = std::uint8_t(n >> 16);
  out[2] = std::uint8_t(n >> 8);
  out[3] = std::uint8_t(n);
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

// A stream over one end of a carrier pair, driven by a manual clock; the test
// plays the relay's far side on `peer`.
class StreamTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { Open(false); }
  void Open(bool withoutHalfClose) {
    auto [mine, theirs] = Carriers(GetParam());
    if (withoutHalfClose) mine = std::make_unique<NoHalfClose>(std::move(mine));
    auto reader = std::make_unique<cspcarrier::BufferedReader>(*mine, kCarrierReaderSize);
    carrier = mine.get();
    stream = newStream(std::move(mine), std::move(reader), clock.Timers());
    peer = std::move(theirs);
  }
  void Send(base::ByteView bytes) { ASSERT_FALSE(base::WriteAll(*peer, bytes)); }
  std::string ReadString(std::size_t size) {
    std::string out(size, '\0');
    base::IOResult r =
        stream->Read(base::MutableByteView(reinterpret_cast<std::uint8_t*>(out.data()), size));
    EXPECT_FALSE(r.err) << r.err;
    out.resize(r.n > 0 ? std::size_t(r.n) : 0);
    return out;
  }
  base::Error ReadError() {
    std::uint8_t b[16];
    return stream->Read(b).err;
  }
  base::Bytes PeerRead(std::size_t n) {
    base::Bytes out(n);
    EXPECT_FALSE(base::ReadFull(*peer, out).err);
    return out;
  }

  base::ManualContinuousClock clock;
  Conn* carrier = nullptr;  // owned by `stream`
  std::unique_ptr<Stream> stream;
  std::unique_ptr<Conn> peer;
};

INSTANTIATE_TEST_SUITE_P(Carriers, StreamTest, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TCP" : "SocketPair"; });

TEST_P(StreamTest, KeepalivesSkippedAndFramesNeverMerged) {
  Send(*base::FromHex("0000000000000003616263"));
  EXPECT_EQ(ReadString(64), "abc");

  std::string big(25, 'x');
  for (int i = 0; i < 25; ++i) big[i] = char('a' + i);
  Send(Frame(big));
  Send(Frame("next"));
  EXPECT_EQ(ReadString(10), big.substr(0, 10));
  EXPECT_EQ(ReadString(10), big.substr(10, 10));
  EXPECT_EQ(ReadString(10), big.substr(20));
  EXPECT_EQ(ReadString(10), "next");
}

TEST_P(StreamTest, LargestFrameAcceptedOneMoreTerminates) {
  auto sending = std::async(std::launch::async, [&] { Send(Frame(std::string(kMaxFrame, 'z'))); });
  std::string all;
  while (all.size() < kMaxFrame) all += ReadString(1 << 20);
  EXPECT_EQ(all.size(), kMaxFrame);
  sending.get();

  Send(*base::FromHex("00200001"));
  EXPECT_ERROR(ReadError(), ErrFrameLength);
  EXPECT_TRUE(stream->Done().Notified());
  EXPECT_ERROR(ReadError(), cspcarrier::ErrConnClosed);
}

TEST_P(StreamTest, WritesOneFrameEachAndRefusesOversizeWithoutEnding) {
  EXPECT_EQ(stream->Write({}).n, 0);
  base::Bytes tooLong(kMaxFrame + 1, 1);
  base::IOResult refused = stream->Write(tooLong);
  EXPECT_ERROR(refused.err, ErrFrameWrite);
  EXPECT_EQ(refused.n, 0);
  EXPECT_FALSE(stream->Done().Notified());
  base::IOResult ok = stream->Write(base::AsBytes("hi"));
  EXPECT_EQ(ok.n, 2);
  EXPECT_FALSE(ok.err);
  // Nothing of the empty or refused writes reached the carrier.
  EXPECT_EQ(PeerRead(6), Frame("hi"));
}

TEST_P(StreamTest, CarrierEndsGiveEndOfStreamOrUnexpectedEnd) {
  struct Case {
    const char* name;
    const char* bytes;
    base::Error want;
  };
  for (const Case& c : {Case{"after frame", "0000000161", base::ErrEOF},
                        Case{"after header", "00000005", base::ErrEOF},
                        Case{"half header", "0000", base::ErrUnexpectedEOF},
                        Case{"part payload", "000000056162", base::ErrUnexpectedEOF}}) {
    SCOPED_TRACE(c.name);
    Open(false);
    Send(*base::FromHex(c.bytes));
    ASSERT_FALSE(peer->CloseWrite());
    if (std::string_view(c.name) == "after frame") {
      EXPECT_EQ(ReadString(8), "a");
    }
    EXPECT_ERROR(ReadError(), c.want);
    EXPECT_TRUE(stream->Done().Notified());
  }
}

TEST_P(StreamTest, KeepaliveEveryTenSecondsUntilCloseWrite) {
  clock.Advance(10s);
  EXPECT_EQ(PeerRead(4), base::Bytes(4, 0));
  clock.Advance(9s);
  ASSERT_TRUE(stream->Write(base::AsBytes("a")).n == 1);
  clock.Advance(1s);
  EXPECT_EQ(PeerRead(5), Frame("a"));
  EXPECT_EQ(PeerRead(4), base::Bytes(4, 0));

  base::Error first = stream->CloseWrite();
  EXPECT_FALSE(first);
  clock.Advance(30s);
  // The peer sees the end right after the keepalives already sent.
  std::uint8_t b;
  EXPECT_ERROR(peer->Read(base::MutableByteView(&b, 1)).err, base::ErrEOF);
  EXPECT_ERROR(stream->Write(base::AsBytes("x")).err, cspcarrier::ErrClosedPipe);
  EXPECT_TRUE(stream->CloseWrite().ok());
  // Reading goes on.
  Send(Frame("late"));
  EXPECT_EQ(ReadString(8), "late");
}

class GatedStreamTest : public StreamTest {
 protected:
  void SetUp() override {
    auto [mine, theirs] = Carriers(GetParam());
    auto gated = std::make_unique<testkit::GatedConn>(std::move(mine));
    gate = gated.get();
    auto reader = std::make_unique<cspcarrier::BufferedReader>(*gated, kCarrierReaderSize);
    carrier = gated.get();
    stream = newStream(std::move(gated), std::move(reader), clock.Timers());
    peer = std::move(theirs);
  }
  testkit::GatedConn* gate = nullptr;  // owned by `stream`
};

INSTANTIATE_TEST_SUITE_P(Carriers, GatedStreamTest, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TCP" : "SocketPair"; });

TEST_P(GatedStreamTest, AKeepaliveWaitsForALatePeerUnderTheStreamsOwnDeadline) {
  const cspcarrier::Deadline own = base::SystemContinuousClock().Now() + 1h;
  ASSERT_FALSE(stream->SetWriteDeadline(own));
  gate->Shut();
  auto tick = std::async(std::launch::async, [&] { clock.Advance(10s); });
  auto met = gate->FirstHeldWrite();
  ASSERT_TRUE(met) << "no keepalive was written";
  // No shorter wait of its own: only a failed write ends the stream.
  EXPECT_EQ(*met, own);
  // The timer thread is free while the keepalive waits for the peer.
  const bool tickReturned = tick.wait_for(20s) == std::future_status::ready;
  gate->Open();
  tick.get();
  EXPECT_TRUE(tickReturned) << "the timer thread waited for the peer";
  EXPECT_EQ(PeerRead(4), base::Bytes(4, 0));
  EXPECT_FALSE(stream->Done().Notified());
  ASSERT_EQ(stream->Write(base::AsBytes("a")).n, 1);
  EXPECT_EQ(PeerRead(5), Frame("a"));
}

TEST_P(GatedStreamTest, AKeepaliveDueDuringAFrameFollowsThatFrame) {
  gate->Shut();
  auto writing =
      std::async(std::launch::async, [&] { return stream->Write(base::AsBytes("abc")); });
  ASSERT_TRUE(gate->FirstHeldWrite());  // the writer holds the write lock
  clock.Advance(10s);
  gate->Open();
  base::IOResult written = writing.get();
  EXPECT_EQ(written.n, 3);
  EXPECT_FALSE(written.err);
  EXPECT_EQ(PeerRead(7), Frame("abc"));
  EXPECT_EQ(PeerRead(4), base::Bytes(4, 0));
  EXPECT_FALSE(stream->Done().Notified());
}

TEST_P(StreamTest, WritesAfterAKeepaliveStillWaitForTheirPeer) {
  clock.Advance(10s);
  EXPECT_EQ(PeerRead(4), base::Bytes(4, 0));
  // The keepalive's own short wait must not stay on the carrier: these frames
  // outgrow the socket buffers and wait for a peer that reads late.
  auto writing = std::async(std::launch::async, [&] {
    base::Bytes frame(kMaxFrame, 7);
    for (int i = 0; i < 4; ++i)
      if (base::Error err = stream->Write(frame).err) return err;
    return base::Error();
  });
  std::this_thread::sleep_for(300ms);
  base::Bytes got(4 * (4 + kMaxFrame));
  EXPECT_FALSE(base::ReadFull(*peer, got).err);
  EXPECT_FALSE(writing.get());
}

TEST_P(StreamTest, CloseWriteWithoutHalfCloseChangesNothing) {
  Open(true);
  EXPECT_ERROR(stream->CloseWrite(), ErrOrderedSenderClose);
  EXPECT_EQ(stream->Write(base::AsBytes("ok")).n, 2);
  EXPECT_EQ(PeerRead(6), Frame("ok"));
  clock.Advance(10s);
  EXPECT_EQ(PeerRead(4), base::Bytes(4, 0));
}

TEST_P(StreamTest, ReadAheadWaitsCompleteForTheNextRead) {
  auto started = stream->BeginPendingConsentReadAhead();
  EXPECT_TRUE(started.running);
  EXPECT_FALSE(started.err);
  EXPECT_TRUE(stream->BeginPendingConsentReadAhead().running);
  Send(*base::FromHex("00000000"));
  Send(Frame("consented"));
  EXPECT_EQ(ReadString(64), "consented");
}

// A carrier that tells when a read has reached it.
class ReadReached final : public Conn {
 public:
  explicit ReadReached(std::unique_ptr<Conn> c) : c_(std::move(c)) {}
  base::IOResult Read(base::MutableByteView b) override {
    reached.Notify();
    return c_->Read(b);
  }
  base::IOResult Write(base::ByteView d) override { return c_->Write(d); }
  base::Error Close() override { return c_->Close(); }
  base::Error CloseWrite() override { return c_->CloseWrite(); }
  cspcarrier::NetAddress LocalAddr() const override { return c_->LocalAddr(); }
  cspcarrier::NetAddress RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Error SetDeadline(cspcarrier::Deadline t) override { return c_->SetDeadline(t); }
  base::Error SetReadDeadline(cspcarrier::Deadline t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(cspcarrier::Deadline t) override { return c_->SetWriteDeadline(t); }
  base::Signal reached;

 private:
  std::unique_ptr<Conn> c_;
};

TEST_P(StreamTest, ReadAheadRefusedWhileAReadRuns) {
  auto [mine, theirs] = Carriers(GetParam());
  auto watched = std::make_unique<ReadReached>(std::move(mine));
  ReadReached& carrierRead = *watched;
  auto reader = std::make_unique<cspcarrier::BufferedReader>(*watched, kCarrierReaderSize);
  carrier = watched.get();
  stream = newStream(std::move(watched), std::move(reader), clock.Timers());
  peer = std::move(theirs);

  auto blocked = std::async(std::launch::async, [&] { return ReadString(8); });
  // The read waits in the carrier, holding the stream's read side: the
  // read-ahead is then refused.
  EXPECT_FALSE(carrierRead.reached.Wait(base::Context::Background()));
  Stream::ReadAheadStart r = stream->BeginPendingConsentReadAhead();
  EXPECT_FALSE(r.running);
  EXPECT_ERROR(r.err, ErrConsentReadOwner);
  Send(Frame("x"));
  EXPECT_EQ(blocked.get(), "x");
}

// The end signal too: a Join or Login waiting for the person ends with it.
TEST_P(StreamTest, HangUpDuringReadAheadEndsAtOnce) {
  const std::optional<base::Context> ended = stream->carrierDone();
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(stream->BeginPendingConsentReadAhead().running);
  EXPECT_FALSE(ended->Done());
  ASSERT_FALSE(peer->Close());
  EXPECT_FALSE(stream->Done().Wait(
      base::WithTimeout(base::Context::Background(), 10s, base::SystemContinuousClock()).ctx));
  EXPECT_TRUE(ended->WaitFor(10s));
  EXPECT_ERROR(ReadError(), base::ErrEOF);
  EXPECT_ERROR(ReadError(), cspcarrier::ErrConnClosed);
  EXPECT_ERROR(stream->Write(base::AsBytes("x")).err, cspcarrier::ErrConnClosed);
  auto again = stream->BeginPendingConsentReadAhead();
  EXPECT_FALSE(again.running);
  EXPECT_ERROR(again.err, cspcarrier::ErrConnClosed);
}

TEST_P(StreamTest, CloseDuringReadAheadReturns) {
  ASSERT_TRUE(stream->BeginPendingConsentReadAhead().running);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(stream->Close());
  EXPECT_TRUE(stream->Done().Notified());
  EXPECT_FALSE(stream->Close());
  EXPECT_ERROR(ReadError(), cspcarrier::ErrConnClosed);
  EXPECT_ERROR(stream->CloseWrite(), cspcarrier::ErrConnClosed);
}

TEST_P(StreamTest, CloseEndsBlockedReadAndWrite) {
  auto reading = std::async(std::launch::async, [&] { return ReadError(); });
  // Writes soon fill the socket buffers and block until Close.
  auto writing = std::async(std::launch::async, [&] {
    base::Bytes frame(kMaxFrame, 7);
    for (int i = 0; i < 256; ++i)
      if (base::Error err = stream->Write(frame).err) return err;
    return base::Error();
  });
  std::this_thread::sleep_for(20ms);
  stream->Close();
  EXPECT_TRUE(reading.get());
  EXPECT_TRUE(writing.get());
}

}  // namespace
}  // namespace csprelay
