#include "companion/cspcompanionrecords/product_reconciliation_close.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include <sys/socket.h>

#include "base/io.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcarrier/websocket_frame.h"
#include "testkit/error_assert.h"

namespace cspcompanionrecords {
namespace {

struct SocketPair {
  std::unique_ptr<cspcarrier::Conn> ours;
  std::unique_ptr<cspcarrier::Conn> peer;
};

SocketPair MakePair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto a = cspcarrier::ConnFromSocket(platform::Fd(fds[0]));
  auto b = cspcarrier::ConnFromSocket(platform::Fd(fds[1]));
  EXPECT_TRUE(a.has_value() && b.has_value());
  return SocketPair{std::move(*a), std::move(*b)};
}

TEST(AwaitProductReconciliationPeerClose, PeerCloseConfirms) {
  auto pair = MakePair();
  ASSERT_FALSE(pair.peer->Close());
  EXPECT_FALSE(awaitProductReconciliationPeerClose(pair.ours.get()));
}

// Only one byte is taken: what follows stays unread on the connection.
TEST(AwaitProductReconciliationPeerClose, OneMoreByteIsUnconfirmed) {
  auto pair = MakePair();
  const std::uint8_t extra[] = {0x2a, 0x2b};
  ASSERT_EQ(pair.peer->Write(base::ByteView(extra, 2)).n, 2);
  ASSERT_FALSE(pair.peer->Close());
  EXPECT_ERROR(awaitProductReconciliationPeerClose(pair.ours.get()),
               ErrReconciliationCompletionUnconfirmed);
  std::uint8_t rest[2] = {};
  const base::IOResult read = pair.ours->Read(base::MutableByteView(rest, 2));
  EXPECT_EQ(read.n, 1);
  EXPECT_EQ(rest[0], 0x2b);
}

// A connection that answers reads with a fixed result and keeps every read
// deadline it is given.
class ScriptedConn : public cspcarrier::Conn {
 public:
  base::IOResult readResult;
  base::Error deadlineError;
  std::vector<cspcarrier::Deadline> readDeadlines;

  base::IOResult Read(base::MutableByteView) override { return readResult; }
  base::IOResult Write(base::ByteView data) override {
    return {static_cast<std::int64_t>(data.size()), {}};
  }
  base::Error Close() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  cspcarrier::NetAddress LocalAddr() const override { return {}; }
  cspcarrier::NetAddress RemoteAddr() const override { return {}; }
  base::Error SetDeadline(cspcarrier::Deadline t) override { return SetReadDeadline(t); }
  base::Error SetReadDeadline(cspcarrier::Deadline t) override {
    readDeadlines.push_back(t);
    return readDeadlines.size() == 1 ? deadlineError : base::Error();
  }
  base::Error SetWriteDeadline(cspcarrier::Deadline) override { return {}; }
};

// The peer that stays silent: the read ends on its deadline.
TEST(AwaitProductReconciliationPeerClose, SilentPeerUntilTheDeadline) {
  ScriptedConn conn;
  conn.readResult = {0, cspcarrier::ErrIOTimeout};
  const auto before = base::SystemContinuousClock().Now();
  EXPECT_ERROR(awaitProductReconciliationPeerClose(&conn), ErrReconciliationCompletionUnconfirmed);
  const auto after = base::SystemContinuousClock().Now();
  ASSERT_EQ(conn.readDeadlines.size(), 2u);
  ASSERT_TRUE(conn.readDeadlines[0].has_value());
  EXPECT_GE(*conn.readDeadlines[0], before + std::chrono::seconds(15));
  EXPECT_LE(*conn.readDeadlines[0], after + std::chrono::seconds(15));
  EXPECT_EQ(conn.readDeadlines[1], std::nullopt);
}

base::Error PeerClosed(std::uint16_t code) {
  return base::Error::Typed(std::make_shared<cspcarrier::websocket::CloseError>(code, ""));
}

TEST(AwaitProductReconciliationPeerClose, OutcomesAndTheClearedDeadline) {
  struct Case {
    const char* name;
    base::IOResult read;
    base::Error deadlineError;
    base::Error want;
  };
  const Case cases[] = {
      {"end of stream", {0, base::ErrEOF}, {}, {}},
      {"data with the end", {1, base::ErrEOF}, {}, ErrReconciliationCompletionUnconfirmed},
      {"data", {1, {}}, {}, ErrReconciliationCompletionUnconfirmed},
      {"reset", {0, cspcarrier::ErrClosedPipe}, {}, ErrReconciliationCompletionUnconfirmed},
      {"cut mid-stream", {0, base::ErrUnexpectedEOF}, {}, ErrReconciliationCompletionUnconfirmed},
      {"websocket close 1000", {0, PeerClosed(1000)}, {}, {}},
      {"websocket close without a status", {0, PeerClosed(1005)}, {}, {}},
      {"websocket close 1000 after data",
       {1, PeerClosed(1000)},
       {},
       ErrReconciliationCompletionUnconfirmed},
      {"websocket going away", {0, PeerClosed(1001)}, {}, ErrReconciliationCompletionUnconfirmed},
      {"websocket internal error",
       {0, PeerClosed(1011)},
       {},
       ErrReconciliationCompletionUnconfirmed},
      {"websocket abnormal", {0, PeerClosed(1006)}, {}, ErrReconciliationCompletionUnconfirmed},
      {"websocket protocol fault",
       {0, cspcarrier::websocket::ErrProtocol},
       {},
       ErrReconciliationCompletionUnconfirmed},
      {"deadline refused",
       {0, base::ErrEOF},
       cspcarrier::ErrClosedPipe,
       ErrReconciliationCompletionUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConn conn;
    conn.readResult = c.read;
    conn.deadlineError = c.deadlineError;
    const base::Error got = awaitProductReconciliationPeerClose(&conn);
    if (c.want) {
      EXPECT_ERROR(got, c.want);
    } else {
      EXPECT_FALSE(got) << got.Message();
    }
    ASSERT_FALSE(conn.readDeadlines.empty());
    EXPECT_EQ(conn.readDeadlines.back(), std::nullopt);
  }
}

TEST(AwaitProductReconciliationPeerClose, NoConnection) {
  EXPECT_ERROR(awaitProductReconciliationPeerClose(nullptr),
               ErrReconciliationCompletionUnavailable);
}

}  // namespace
}  // namespace cspcompanionrecords
