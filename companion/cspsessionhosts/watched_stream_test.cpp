// The watched stream over real connected sockets: the end of the stream is
// seen while a read-ahead waits and ends the carrier signal; bytes and a
// passed deadline are not an end.
#include "companion/cspsessionhosts/watched_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "base/io.h"
#include "testkit/bootstrap_client.h"
#include "testkit/error_assert.h"

namespace cspsessionhosts {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::shared_ptr<watchedStream> watched;
  std::unique_ptr<cspcarrier::Conn> peer;
};

Pair Watched() {
  auto [ours, peer] = testkit::ConnPair();
  EXPECT_TRUE(ours && peer);
  return {std::make_shared<watchedStream>(std::shared_ptr<cspcarrier::Conn>(std::move(ours))),
          std::move(peer)};
}

base::Context Signal(const watchedStream& s) {
  auto done = s.carrierDone();
  EXPECT_TRUE(done.has_value());
  return done.value_or(base::Context::Background());
}

// How the controller leaves while the person is asked: each ends the signal
// without a read of the caller, and the caller then reads the end.
TEST(WatchedStream, APeerThatLeavesDuringTheReadAheadEndsTheSignal) {
  struct row {
    const char* name;
    void (*leave)(cspcarrier::Conn&);
  };
  const row rows[] = {
      {"closes", [](cspcarrier::Conn& c) { (void)c.Close(); }},
      {"ends its sending direction", [](cspcarrier::Conn& c) { (void)c.CloseWrite(); }},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    Pair p = Watched();
    const base::Context done = Signal(*p.watched);
    auto started = p.watched->BeginPendingConsentReadAhead();
    ASSERT_TRUE(started.running);
    ASSERT_FALSE(started.err);
    EXPECT_FALSE(done.Done());
    w.leave(*p.peer);
    ASSERT_TRUE(done.WaitFor(120s)) << "the signal did not end";
    std::uint8_t b[8];
    auto r = p.watched->Read(b);
    EXPECT_EQ(r.n, 0);
    EXPECT_TRUE(base::Is(r.err, base::ErrEOF)) << r.err.Message();
    EXPECT_FALSE(p.watched->Close());
  }
}

// What the controller sends while asked is read in order with what follows,
// and the signal stays open; a second start reads nothing more.
TEST(WatchedStream, BytesReadAheadComeFirstAndAreNoEnd) {
  Pair p = Watched();
  ASSERT_TRUE(p.watched->BeginPendingConsentReadAhead().running);
  ASSERT_FALSE(base::WriteAll(*p.peer, base::AsBytes(std::string_view("early"))));
  std::uint8_t b[3];
  ASSERT_FALSE(base::ReadFull(*p.watched, b).err);  // waits for the read-ahead
  EXPECT_EQ(std::string(b, b + 3), "ear");
  auto again = p.watched->BeginPendingConsentReadAhead();
  EXPECT_TRUE(again.running);
  EXPECT_FALSE(again.err);
  ASSERT_FALSE(base::WriteAll(*p.peer, base::AsBytes(std::string_view("late"))));
  std::uint8_t rest[6];
  ASSERT_FALSE(base::ReadFull(*p.watched, rest).err);
  EXPECT_EQ(std::string(rest, rest + 6), "lylate");
  EXPECT_FALSE(Signal(*p.watched).Done());
  EXPECT_FALSE(p.watched->Close());
}

// A deadline that passes while the read-ahead waits is the run's limit, not
// the carrier's end: the signal stays open and the next read tells the
// timeout.
TEST(WatchedStream, APassedDeadlineIsNoEnd) {
  Pair p = Watched();
  ASSERT_FALSE(p.watched->SetReadDeadline(base::SystemContinuousClock().Now() + 50ms));
  ASSERT_TRUE(p.watched->BeginPendingConsentReadAhead().running);
  std::uint8_t b[4];
  auto r = p.watched->Read(b);
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(base::Is(r.err, cspcarrier::ErrIOTimeout)) << r.err.Message();
  EXPECT_FALSE(Signal(*p.watched).Done());
  EXPECT_FALSE(p.watched->Close());
}

// Close ends a waiting read-ahead and the signal; nothing starts after it.
// A read of the caller that finds the end ends the signal too.
TEST(WatchedStream, CloseAndAReadOfTheEndEndTheSignal) {
  Pair waiting = Watched();
  ASSERT_TRUE(waiting.watched->BeginPendingConsentReadAhead().running);
  EXPECT_FALSE(waiting.watched->Close());
  EXPECT_TRUE(Signal(*waiting.watched).Done());
  auto after = waiting.watched->BeginPendingConsentReadAhead();
  EXPECT_FALSE(after.running);
  EXPECT_ERROR(after.err, cspcarrier::ErrConnClosed);

  Pair read = Watched();
  (void)read.peer->Close();
  std::uint8_t b[4];
  EXPECT_TRUE(base::Is(read.watched->Read(b).err, base::ErrEOF));
  EXPECT_TRUE(Signal(*read.watched).Done());
}

// A read-ahead left running when the stream is dropped ends with it.
TEST(WatchedStream, DroppingTheStreamEndsARunningReadAhead) {
  Pair p = Watched();
  ASSERT_TRUE(p.watched->BeginPendingConsentReadAhead().running);
  const base::Context done = Signal(*p.watched);
  p.watched.reset();
  EXPECT_TRUE(done.Done());
  std::uint8_t b[4];
  EXPECT_EQ(p.peer->Read(b).n, 0) << "the stream beneath was closed";
}

}  // namespace
}  // namespace cspsessionhosts
