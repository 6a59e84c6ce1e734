#include "companion/cspcarrier/tcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "base/context.h"
#include "base/io.h"
#include "companion/cspcarrier/send_hook_testing.h"
#include "testkit/blocking_call.h"
#include "testkit/error_assert.h"

namespace cspcarrier {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<TCPListener> listener;
  std::unique_ptr<Conn> client;
  std::unique_ptr<Conn> server;
};

Pair Connect(bool ipv6 = false) {
  Pair p;
  p.listener = ASSERT_VALUE(TCPListener::Listen(LoopbackAddress(ipv6)));
  auto accepted = std::async(std::launch::async,
                             [&] { return p.listener->Accept(base::Context::Background()); });
  p.client = ASSERT_VALUE(DialTCP(base::Context::Background(), p.listener->Addr()));
  p.server = ASSERT_VALUE(accepted.get());
  return p;
}

base::ByteView View(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(TCP, RoundTripAndAddressesOnBothFamilies) {
  for (bool ipv6 : {false, true}) {
    Pair p = Connect(ipv6);
    EXPECT_EQ(p.client->RemoteAddr(), p.listener->Addr());
    EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());
    EXPECT_EQ(p.listener->Addr().ToString().rfind(ipv6 ? "[::1]:" : "127.0.0.1:", 0), 0u);
    ASSERT_TRUE(base::WriteAll(*p.client, View("hello")).ok());
    std::uint8_t buf[5];
    auto r = base::ReadFull(*p.server, buf);
    ASSERT_TRUE(r.err.ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
  }
}

TEST(TCP, CloseWriteEndsOneDirectionOnly) {
  Pair p = Connect();
  ASSERT_TRUE(p.client->CloseWrite().ok());
  std::uint8_t buf[4];
  auto r = p.server->Read(buf);
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(base::Is(r.err, base::ErrEOF));
  ASSERT_TRUE(base::WriteAll(*p.server, View("back")).ok());
  EXPECT_TRUE(base::ReadFull(*p.client, buf).err.ok());
  EXPECT_FALSE(p.client->Write(View("x")).err.ok());
}

TEST(TCP, CloseEndsABlockedReadAndIsFinal) {
  Pair p = Connect();
  testkit::BlockingCall reader([&] {
    std::uint8_t buf[8];
    return p.client->Read(buf);
  });
  EXPECT_TRUE(reader.Blocks());
  ASSERT_TRUE(p.client->Close().ok());
  auto r = reader.Get();
  EXPECT_TRUE(base::Is(r.err, ErrConnClosed)) << r.err;
  EXPECT_TRUE(base::Is(p.client->Close(), ErrConnClosed));
  std::uint8_t buf[1];
  EXPECT_TRUE(base::Is(p.client->Read(buf).err, ErrConnClosed));
  EXPECT_TRUE(base::Is(p.client->Write(View("x")).err, ErrConnClosed));
  // The peer hears of the close at once.
  EXPECT_TRUE(base::Is(p.server->Read(buf).err, base::ErrEOF));
}

TEST(TCP, DeadlinesApplyAlsoToABlockedRead) {
  Pair p = Connect();
  std::uint8_t buf[8];
  ASSERT_TRUE(p.client->SetReadDeadline(base::SystemContinuousClock().Now() - 1ns).ok());
  EXPECT_TRUE(base::Is(p.client->Read(buf).err, ErrIOTimeout));
  ASSERT_TRUE(p.client->SetReadDeadline(std::nullopt).ok());

  testkit::BlockingCall reader([&] { return p.client->Read(buf); });
  EXPECT_TRUE(reader.Blocks());
  ASSERT_TRUE(p.client->SetReadDeadline(base::SystemContinuousClock().Now()).ok());
  EXPECT_TRUE(base::Is(reader.Get().err, ErrIOTimeout));

  // Clearing the deadline lets data through again.
  ASSERT_TRUE(p.client->SetDeadline(std::nullopt).ok());
  ASSERT_TRUE(base::WriteAll(*p.server, View("z")).ok());
  auto r = p.client->Read(buf);
  EXPECT_EQ(r.n, 1);
}

TEST(TCP, WriteDeadlineStopsAWriterTheReaderIgnores) {
  Pair p = Connect();
  std::vector<std::uint8_t> big(64 << 20);
  ASSERT_TRUE(p.client->SetWriteDeadline(base::SystemContinuousClock().Now() + 200ms).ok());
  auto r = p.client->Write(big);
  EXPECT_TRUE(base::Is(r.err, ErrIOTimeout));
  EXPECT_LT(r.n, static_cast<std::int64_t>(big.size()));
}

// A blocked Read or Write on either kind of stream ends when another thread
// closes the connection or moves that direction's deadline, and only then.
TEST(TCP, BlockedCallsEndOnCloseOrANewDeadlineOfTheirDirection) {
  enum class Kind { kTCP, kSocketPair };
  enum class End { kClose, kDeadline };
  for (Kind kind : {Kind::kTCP, Kind::kSocketPair}) {
    for (bool write : {false, true}) {
      for (End end : {End::kClose, End::kDeadline}) {
        SCOPED_TRACE(::testing::Message()
                     << "socketpair=" << (kind == Kind::kSocketPair) << " write=" << write
                     << " close=" << (end == End::kClose));
        std::unique_ptr<Conn> conn, peer;
        Pair p;
        if (kind == Kind::kTCP) {
          p = Connect();
          conn = std::move(p.client);
          peer = std::move(p.server);
        } else {
          int fds[2];
          ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
          conn = ASSERT_VALUE(ConnFromSocket(platform::Fd(fds[0])));
          peer = ASSERT_VALUE(ConnFromSocket(platform::Fd(fds[1])));
        }
        std::vector<std::uint8_t> buf(write ? 64 << 20 : 8);
        testkit::BlockingCall call([&] { return write ? conn->Write(buf) : conn->Read(buf); });
        ASSERT_TRUE(call.Blocks());
        // The other direction's deadline leaves the call waiting.
        auto now = base::SystemContinuousClock().Now();
        ASSERT_TRUE((write ? conn->SetReadDeadline(now) : conn->SetWriteDeadline(now)).ok());
        EXPECT_TRUE(call.Blocks());
        if (end == End::kClose) {
          ASSERT_TRUE(conn->Close().ok());
        } else {
          ASSERT_TRUE((write ? conn->SetWriteDeadline(now) : conn->SetReadDeadline(now)).ok());
        }
        auto r = call.Get();
        EXPECT_TRUE(base::Is(r.err, end == End::kClose ? ErrConnClosed : ErrIOTimeout)) << r.err;
        EXPECT_LT(r.n, static_cast<std::int64_t>(buf.size()));
      }
    }
  }
}

// A reader and a writer blocked at once are woken apart: a new deadline for
// one leaves the other waiting, and a later Close ends the other as well.
TEST(TCP, ReaderAndWriterBlockedTogetherAreWokenApart) {
  Pair p = Connect();
  std::uint8_t small[8];
  std::vector<std::uint8_t> big(64 << 20);
  testkit::BlockingCall reader([&] { return p.client->Read(small); });
  testkit::BlockingCall writer([&] { return p.client->Write(big); });
  ASSERT_TRUE(reader.Blocks());
  ASSERT_TRUE(writer.Blocks());
  ASSERT_TRUE(p.client->SetReadDeadline(base::SystemContinuousClock().Now()).ok());
  EXPECT_TRUE(base::Is(reader.Get().err, ErrIOTimeout));
  EXPECT_TRUE(writer.Blocks());
  // A deadline in the future wakes the writer, which waits on.
  ASSERT_TRUE(p.client->SetWriteDeadline(base::SystemContinuousClock().Now() + 1h).ok());
  EXPECT_TRUE(writer.Blocks());
  ASSERT_TRUE(p.client->Close().ok());
  EXPECT_TRUE(base::Is(writer.Get().err, ErrConnClosed));
}

// A Close that lands while a write is under way, right after the system
// took bytes of it: once it took them all the write is whole (the peer gets
// every byte), however soon the close follows; before that, the write stops
// with the close and counts what went out.
TEST(TCP, AWriteTheSystemTookWholeIsNotUndoneByACloseRightAfterIt) {
  struct Case {
    const char* name;
    std::size_t size;
    bool whole;
  };
  // 64 MiB is far beyond what the socket buffers hold, so the first send
  // takes only a part of it.
  for (const Case& c : {Case{"all of it taken", 5, true}, Case{"a part taken", 64 << 20, false}}) {
    SCOPED_TRACE(c.name);
    Pair p = Connect();
    std::vector<std::uint8_t> data(c.size, 'x');
    std::size_t taken = 0;
    auto armed = testing::AfterNextSend([&](std::size_t n) {
      taken = n;
      EXPECT_TRUE(p.client->Close().ok());
    });
    base::IOResult r = p.client->Write(data);
    ASSERT_GT(taken, 0u);
    if (c.whole) {
      ASSERT_EQ(taken, c.size);
      EXPECT_EQ(r.n, static_cast<std::int64_t>(c.size));
      EXPECT_TRUE(r.err.ok()) << r.err;
      std::vector<std::uint8_t> got(c.size);
      EXPECT_TRUE(base::ReadFull(*p.server, got).err.ok());
      EXPECT_EQ(got, data);
      std::uint8_t more[1];
      EXPECT_ERROR(p.server->Read(more).err, base::ErrEOF);
    } else {
      ASSERT_LT(taken, c.size);
      EXPECT_EQ(r.n, static_cast<std::int64_t>(taken));
      EXPECT_ERROR(r.err, ErrConnClosed);
    }
  }
}

TEST(TCP, DialFailuresAndContexts) {
  // A port nobody listens on: the listener is closed before the dial.
  auto listener = TCPListener::Listen(LoopbackAddress());
  ASSERT_TRUE(listener.has_value());
  NetAddress gone = (*listener)->Addr();
  listener->reset();
  EXPECT_FALSE(DialTCP(base::Context::Background(), gone).has_value());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto dialled = DialTCP(ctx, gone);
  ASSERT_FALSE(dialled.has_value());
  EXPECT_TRUE(base::Is(dialled.error(), base::ErrCanceled));

  EXPECT_FALSE(DialTCP(base::Context::Background(), NetAddress{}).has_value());
}

TEST(TCP, AcceptEndsWithItsContextOrTheListener) {
  auto listener = TCPListener::Listen(LoopbackAddress());
  ASSERT_TRUE(listener.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  testkit::BlockingCall accepting([&] { return (*listener)->Accept(ctx); });
  EXPECT_TRUE(accepting.Blocks());
  cancel();
  auto a = accepting.Get();
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(base::Is(a.error(), base::ErrCanceled));

  testkit::BlockingCall second([&] { return (*listener)->Accept(base::Context::Background()); });
  EXPECT_TRUE(second.Blocks());
  (*listener)->Close();
  auto b = second.Get();
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(base::Is(b.error(), ErrConnClosed));
}

TEST(TCP, HeldWritesReturnAndArriveWholeAndInOrderOnRelease) {
  Pair p = Connect();
  HoldWrites(*p.client, true);
  for (std::string_view part : {"head", "len", "body"})
    ASSERT_TRUE(base::WriteAll(*p.client, View(part)).ok());
  HoldWrites(*p.client, false);
  std::uint8_t buf[11];
  ASSERT_TRUE(base::ReadFull(*p.server, buf).err.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), sizeof buf), "headlenbody");
  // Closed connections and other kinds of stream are left alone.
  ASSERT_TRUE(p.client->Close().ok());
  HoldWrites(*p.client, true);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto a = ASSERT_VALUE(ConnFromSocket(platform::Fd(fds[0])));
  auto b = ASSERT_VALUE(ConnFromSocket(platform::Fd(fds[1])));
  HoldWrites(*a, true);
  ASSERT_TRUE(base::WriteAll(*a, View("abc")).ok());
  EXPECT_TRUE(base::ReadFull(*b, base::MutableByteView(buf, 3)).err.ok());
}

TEST(TCP, SocketPairEndsBecomeConnections) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto a = ConnFromSocket(platform::Fd(fds[0]));
  auto b = ConnFromSocket(platform::Fd(fds[1]));
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(base::WriteAll(**a, View("abc")).ok());
  std::uint8_t buf[3];
  EXPECT_TRUE(base::ReadFull(**b, buf).err.ok());
  EXPECT_EQ((*a)->RemoteAddr().ToString(), "");
  ASSERT_TRUE((*a)->CloseWrite().ok());
  EXPECT_TRUE(base::Is((*b)->Read(buf).err, base::ErrEOF));
}

}  // namespace
}  // namespace cspcarrier
