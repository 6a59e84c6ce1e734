// The waiting endpoint over a loopback TCP connection whose far end plays
// the relay, with a fake of the registry's waiting authority.
#include "companion/csprelay/waiting_endpoint.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "base/clock.h"
#include "base/sync.h"
#include "base/timer_testing.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/csprelay/errors.h"
#include "companion/csprelay/post_join_handshake.h"
#include "companion/csprelay/post_join_testing.h"
#include "testkit/error_assert.h"
#include "testkit/gated_conn.h"
#include "testkit/server_carrier.h"

namespace csprelay {
namespace {

using namespace std::chrono_literals;

class WaitingEndpointTest : public testing::Test {
 protected:
  void SetUp() override {
    std::uint16_t port = 0;
    int listener = testkit::ListenLoopback(false, port);
    ASSERT_GE(listener, 0);
    auto address = cspcarrier::LoopbackAddress();
    address.port = port;
    companion = ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), address));
    int fd = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    relay = ASSERT_VALUE(cspcarrier::ConnFromSocket(platform::Fd(fd)));
  }

  base::WallTime In(std::chrono::milliseconds d) {
    return ASSERT_VALUE(base::SystemWallClock().Now().Add(d));
  }

  // The endpoint over `companion`, until `expiry`.
  base::Result<WaitingEndpoint> Make(base::WallTime expiry) {
    std::shared_ptr<cspcarrier::Conn> conn(std::move(companion));
    auto reader = std::make_unique<cspcarrier::BufferedReader>(*conn, kPostJoinReaderSize);
    base::crypto::Digest32 completion{};
    return newWaitingEndpointWithProductAdmission(conn, std::move(reader), expiry, authority,
                                                  nullptr, completion, {});
  }
  WaitingEndpoint Make() { return ASSERT_VALUE(Make(In(60s))); }

  void Send(std::string_view bytes) {
    ASSERT_EQ(relay->Write(base::AsBytes(bytes)).n, std::int64_t(bytes.size()));
  }
  // True when the companion's side of the connection has been closed.
  bool RelaySeesEnd() {
    std::uint8_t b;
    relay->SetDeadline(base::SystemContinuousClock().Now() + 5s);
    return static_cast<bool>(relay->Read(base::MutableByteView(&b, 1)).err);
  }
  // Waits until the watcher has started checking (construction checks once).
  void WaitUntilWaiting() {
    for (int i = 0; i < 500 && authority->checks < 3; ++i) std::this_thread::sleep_for(2ms);
  }
  static bool Finishes(std::future<base::Result<std::unique_ptr<cspcarrier::Conn>>>& f) {
    return f.wait_for(10s) == std::future_status::ready;
  }

  std::unique_ptr<cspcarrier::Conn> companion;
  std::unique_ptr<cspcarrier::Conn> relay;
  std::shared_ptr<FakeWaitingAuthority> authority = std::make_shared<FakeWaitingAuthority>();
};

TEST_F(WaitingEndpointTest, OKHandsTheConnectionOverAsAStream) {
  WaitingEndpoint endpoint = Make();
  // The first frame follows the line in the same segment.
  Send(std::string_view("OK\n\0\0\0\5hello", 12));
  auto stream = endpoint.AwaitPaired(base::Context::Background());
  ASSERT_TRUE(stream) << stream.error();
  std::uint8_t buf[16];
  base::IOResult r = (*stream)->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(base::AsString(base::ByteView(buf, r.n)), "hello");
  EXPECT_EQ(authority->transitions, 1);

  ASSERT_EQ((*stream)->Write(base::AsBytes("hi")).n, 2);
  std::uint8_t frame[6];
  ASSERT_FALSE(relay->Read(frame).err);
  EXPECT_EQ(base::ToHex(frame), "000000026869");

  // Handed over: the endpoint has nothing left to close, the stream still runs.
  EXPECT_FALSE(endpoint.Close());
  EXPECT_FALSE(endpoint.AwaitPaired(base::Context::Background()));
  ASSERT_EQ((*stream)->Write(base::AsBytes("x")).n, 1);
  (*stream)->Close();
}

TEST_F(WaitingEndpointTest, OnlyTheBareOKLinePasses) {
  for (std::string_view line : {"OK \n", "OKAY\n", "ok\n", "O\n", "OK"}) {
    SCOPED_TRACE(line);
    SetUp();
    WaitingEndpoint endpoint = Make();
    Send(line);
    if (line == "OK") relay->CloseWrite();
    auto stream = endpoint.AwaitPaired(base::Context::Background());
    ASSERT_FALSE(stream);
    EXPECT_ERROR(stream.error(), ErrChannelUnavailable);
    EXPECT_TRUE(RelaySeesEnd());
    EXPECT_FALSE(endpoint.Close());  // closed already
  }
}

TEST_F(WaitingEndpointTest, LapseOfTheAuthorityClosesTheConnection) {
  WaitingEndpoint endpoint = Make();
  auto wait = std::async(std::launch::async,
                         [&] { return endpoint.AwaitPaired(base::Context::Background()); });
  WaitUntilWaiting();
  authority->current = false;
  // The watcher notices within a tick; the bound only guards against a hang.
  ASSERT_TRUE(Finishes(wait));
  EXPECT_FALSE(wait.get());
  EXPECT_TRUE(RelaySeesEnd());
  EXPECT_EQ(authority->transitions, 0);
}

TEST_F(WaitingEndpointTest, EndOfTheContextClosesTheConnection) {
  WaitingEndpoint endpoint = Make();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto wait = std::async(std::launch::async, [&, c = ctx] { return endpoint.AwaitPaired(c); });
  WaitUntilWaiting();
  cancel();
  ASSERT_TRUE(Finishes(wait));
  EXPECT_FALSE(wait.get());
  EXPECT_TRUE(RelaySeesEnd());
}

// Both the context's end and the authority watch it ends close the
// connection; a close may wait on a peer that takes no more bytes, so
// neither runs on the timer thread.
TEST_F(WaitingEndpointTest, EndOfTheContextClosesOffTheTimerThread) {
  auto gated = std::make_unique<testkit::GatedConn>(std::move(companion));
  testkit::GatedConn* gate = gated.get();  // owned by the endpoint from here
  companion = std::move(gated);
  WaitingEndpoint endpoint = Make();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto wait = std::async(std::launch::async, [&, c = ctx] { return endpoint.AwaitPaired(c); });
  WaitUntilWaiting();
  gate->HoldCloses();
  cancel();
  EXPECT_TRUE(gate->CloseHeld());
  const bool timerFree = base::timer_testing::ServesWithin(base::SharedTimers(), 10s);
  gate->Open();
  EXPECT_TRUE(timerFree) << "a close held the timer thread";
  ASSERT_TRUE(Finishes(wait));
  EXPECT_FALSE(wait.get());
  EXPECT_TRUE(RelaySeesEnd());
}

TEST_F(WaitingEndpointTest, CloseDuringTheWaitFailsIt) {
  WaitingEndpoint endpoint = Make();
  auto wait = std::async(std::launch::async,
                         [&] { return endpoint.AwaitPaired(base::Context::Background()); });
  WaitUntilWaiting();
  EXPECT_FALSE(endpoint.Close());
  ASSERT_TRUE(Finishes(wait));
  EXPECT_FALSE(wait.get());
  EXPECT_FALSE(endpoint.Close());
  EXPECT_TRUE(RelaySeesEnd());
}

TEST_F(WaitingEndpointTest, ASecondAwaitPairedFailsAndLeavesTheFirst) {
  WaitingEndpoint endpoint = Make();
  auto wait = std::async(std::launch::async,
                         [&] { return endpoint.AwaitPaired(base::Context::Background()); });
  WaitUntilWaiting();
  auto second = endpoint.AwaitPaired(base::Context::Background());
  ASSERT_FALSE(second);
  EXPECT_ERROR(second.error(), ErrChannelUnavailable);
  Send("OK\n");
  ASSERT_TRUE(Finishes(wait));
  auto stream = wait.get();
  ASSERT_TRUE(stream) << stream.error();
  (*stream)->Close();
}

TEST_F(WaitingEndpointTest, AwaitPairedAfterCloseAndOnAnEndedContext) {
  WaitingEndpoint endpoint = Make();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(endpoint.AwaitPaired(ctx));
  // The early refusal changed nothing: the endpoint still waits normally.
  Send("OK\n");
  auto stream = endpoint.AwaitPaired(base::Context::Background());
  ASSERT_TRUE(stream) << stream.error();
  (*stream)->Close();

  SetUp();
  WaitingEndpoint closed = Make();
  EXPECT_FALSE(closed.Close());
  EXPECT_FALSE(closed.AwaitPaired(base::Context::Background()));
  EXPECT_FALSE(WaitingEndpoint().AwaitPaired(base::Context::Background()));
  EXPECT_FALSE(WaitingEndpoint().Close());
}

TEST_F(WaitingEndpointTest, TheRouteExpiryCapsALaterContextDeadline) {
  WaitingEndpoint endpoint = ASSERT_VALUE(Make(In(300ms)));
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), 60s, base::SystemContinuousClock());
  auto wait = std::async(std::launch::async, [&, c = ctx] { return endpoint.AwaitPaired(c); });
  ASSERT_TRUE(Finishes(wait));  // long before the context's 60 s
  EXPECT_FALSE(wait.get());
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(RelaySeesEnd());
  cancel();
}

TEST_F(WaitingEndpointTest, AnEarlierContextDeadlineEndsTheWait) {
  WaitingEndpoint endpoint = ASSERT_VALUE(Make(In(60s)));
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), 200ms, base::SystemContinuousClock());
  auto wait = std::async(std::launch::async, [&, c = ctx] { return endpoint.AwaitPaired(c); });
  ASSERT_TRUE(Finishes(wait));
  EXPECT_FALSE(wait.get());
  EXPECT_TRUE(RelaySeesEnd());
  cancel();
}

TEST_F(WaitingEndpointTest, ConstructionRefusalsCloseTheConnection) {
  auto expired = Make(In(-1ms));
  ASSERT_FALSE(expired);
  EXPECT_ERROR(expired.error(), ErrChannelUnavailable);
  EXPECT_TRUE(RelaySeesEnd());

  SetUp();
  authority->current = false;
  EXPECT_FALSE(Make(In(60s)));
  EXPECT_TRUE(RelaySeesEnd());

  SetUp();
  authority->current = true;
  EXPECT_FALSE(Make(base::WallTime()));
  EXPECT_TRUE(RelaySeesEnd());

  // With product admission in force, a zero completion identity.
  SetUp();
  testkit::TrustFactory trust;
  auto admission = CompanionAdmissionOf(trust);
  std::shared_ptr<cspcarrier::Conn> conn(std::move(companion));
  std::array<std::uint8_t, 32> key;
  key.fill(1);
  EXPECT_FALSE(newWaitingEndpointWithProductAdmission(
      conn, std::make_unique<cspcarrier::BufferedReader>(*conn, 64), In(60s), authority, &admission,
      base::crypto::Digest32{}, key));
  EXPECT_TRUE(RelaySeesEnd());
}

TEST_F(WaitingEndpointTest, ARefusedTransitionClosesTheConnection) {
  WaitingEndpoint endpoint = Make();
  authority->refuseTransition = true;
  Send("OK\n");
  EXPECT_FALSE(endpoint.AwaitPaired(base::Context::Background()));
  EXPECT_TRUE(RelaySeesEnd());
}

// A transition whose checks wait while it is held, as the registry's waiting
// authority waits for the trust store's lock while a relay attempt dials.
class HeldTransition final : public PostJoinWaitingTransition {
 public:
  base::Error requireCurrent() override {
    std::unique_lock lock(mu_);
    if (held_) {
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    }
    return base::Error();
  }
  base::Error runCurrentTransition(const base::Context&,
                                   const std::function<base::Error()>& body) override {
    return body();
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  // True once a check waits; the bound only keeps a failing run from hanging.
  bool ACheckWaits() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  int waiting_ = 0;
};

TEST(WaitingAuthorityWatcherTest, ACheckThatWaitsDoesNotDelayADeadline) {
  auto transition = std::make_shared<HeldTransition>();
  auto stop = watchPostJoinWaitingAuthority(base::Context::Background(), transition, [] {});
  ASSERT_TRUE(stop) << stop.error();
  transition->Hold();
  ASSERT_TRUE(transition->ACheckWaits());
  auto deadline =
      base::WithTimeout(base::Context::Background(), 100ms, base::SystemContinuousClock());
  // Ends when the deadline does, woken by the thread that ends it.
  auto ended = std::async(std::launch::async, [ctx = deadline.ctx] {
    base::Signal never;
    (void)never.Wait(ctx);
  });
  const bool endedWhileHeld = ended.wait_for(5s) == std::future_status::ready;
  transition->Release();
  ended.wait();
  (*stop)();
  EXPECT_TRUE(endedWhileHeld) << "a 100 ms deadline waited for the watcher's check";
}

}  // namespace
}  // namespace csprelay
