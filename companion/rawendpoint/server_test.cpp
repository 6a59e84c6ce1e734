#include "companion/rawendpoint/server.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/sync.h"
#include "base/testing/manual_clock.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcarrier/tls_conn.h"
#include "companion/cspproductrelease/release.h"
#include "companion/rawendpoint/raw_endpoint_testing.h"
#include "companion/rawendpoint/server_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_relay.h"
#include "testkit/trust_factory.h"

namespace rawendpoint {
namespace {

using namespace std::chrono_literals;

const std::string kHost = "raw.test";

Identity TestIdentity() {
  return ASSERT_VALUE(
      NewIdentity(kHost, ASSERT_VALUE(base::SystemWallClock().Now().Add(std::chrono::hours(1)))));
}

std::unique_ptr<testkit::FakeRelay> Relay(std::string reply = "OK\n") {
  testkit::FakeRelayOptions o;
  o.rp1 = true;
  o.rp1Reply = std::move(reply);
  return ASSERT_VALUE(testkit::FakeRelay::Start(std::move(o)));
}

// A server on route "r" of the relay with a handler that answers nothing.
Server RelayServer(const testkit::FakeRelay& relay) {
  Server s;
  s.RelayAddress = relay.Addr().ToString();
  s.RouteHandle = "r";
  s.Identity = TestIdentity();
  s.Handler = [](const Request&, Response&) {};
  return s;
}

// A client that connects to the relay's client port and sends the first
// bytes of a TLS record, so the registration is paired and then stays open.
std::unique_ptr<cspcarrier::Conn> HoldPaired(const cspcarrier::NetAddress& address) {
  auto c = ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), address));
  EXPECT_FALSE(base::WriteAll(*c, base::Bytes{0x16, 0x03, 0x01, 0x01, 0x00}));
  return c;
}

// Runs a server's Serve on a thread until the test cancels.
struct Running {
  base::CancelableContext ctx = base::WithCancel(base::Context::Background());
  std::thread thread;
  base::Error result;
  template <typename F>
  void Start(F serve) {
    thread = std::thread([this, serve] { result = serve(ctx.ctx); });
  }
  base::Error Stop() {
    ctx.cancel();
    if (thread.joinable()) thread.join();
    return result;
  }
  ~Running() { Stop(); }
};

TEST(Server, IncompleteServersRefuseAndDefaultsAreStored) {
  Server s;
  EXPECT_ERROR(s.Serve(base::Context::Background()), ErrServerIncomplete);
  s.Handler = [](const Request&, Response&) {};
  s.RelayAddress = "127.0.0.1:1";
  s.RouteHandle = "r";
  EXPECT_ERROR(s.Serve(base::Context::Background()), ErrServerIncomplete);  // no identity

  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  s.Identity = TestIdentity();
  EXPECT_ERROR(s.Serve(ended.ctx), base::ErrCanceled);
  EXPECT_EQ(s.Timeout, 120s);
  EXPECT_EQ(s.ReadHeaderTimeout, 5s);

  DirectServer d;
  d.Handler = s.Handler;
  d.Identity = TestIdentity();
  auto listener = ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()));
  EXPECT_ERROR(d.Serve(ended.ctx, listener.get()), ErrDirectIncomplete);
  EXPECT_ERROR(d.Serve(base::Context::Background(), nullptr), ErrDirectIncomplete);
  base::ManualWallClock late(ASSERT_VALUE(d.Identity.ExpiresAt.Add(1ms)));
  d.Clock = &late;
  EXPECT_ERROR(d.Serve(base::Context::Background(), listener.get()), ErrDirectIncomplete);
}

TEST(Server, CurlThroughTheRelaySpliceWithThePin) {
  REQUIRE_PROGRAM(kCurl);
  auto relay = Relay();
  Server s;
  s.RelayAddress = relay->Addr().ToString();
  s.RouteHandle = "route-7";
  s.Identity = TestIdentity();
  s.Handler = [](const Request& r, Response& out) { out = Hello(r); };
  std::atomic<int> ready{0};
  s.Ready = [&] { ++ready; };
  Running run;
  run.Start([&](const base::Context& ctx) { return s.Serve(ctx); });

  std::string out;
  EXPECT_EQ(Curl(kHost, relay->RawClientAddr().port, s.Identity.SPKIPin, out), 0) << out;
  EXPECT_EQ(out, "hello GET /hello");
  // The next registration was made as soon as the first was paired.
  EXPECT_EQ(Curl(kHost, relay->RawClientAddr().port, s.Identity.SPKIPin, out, "/again"), 0) << out;
  EXPECT_EQ(out, "hello GET /again");
  // A wrong pin: curl's "SSL public key does not match pinned public key".
  std::string wrong = "sha256//" + std::string(43, 'A') + "=";
  EXPECT_EQ(Curl(kHost, relay->RawClientAddr().port, wrong, out), 90) << out;

  EXPECT_ERROR(run.Stop(), base::ErrCanceled);
  EXPECT_EQ(ready.load(), 1);
  auto sessions = relay->WaitSessions(1, 5s);
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(base::AsString(sessions[0].received), "QS-RELAY/1 raw endpoint route-7\n");
}

TEST(Server, RefusedRegistrationsBackOffOnTheSleeper) {
  for (std::string reply : {"ERR registration unavailable\n", "OK AQ==\n"}) {
    auto relay = Relay(reply);
    Server s = RelayServer(*relay);
    auto ctx = base::WithCancel(base::Context::Background());
    RecordingSleeper sleeper(ctx.cancel, 8);
    s.Sleep = &sleeper;
    EXPECT_ERROR(s.Serve(ctx.ctx), base::ErrCanceled);
    EXPECT_EQ(sleeper.Delays(),
              (std::vector<std::int64_t>{100, 200, 400, 800, 1600, 3200, 3200, 3200}));
  }
}

// A relay that takes the registration line and never answers: the
// registration ends with its context, not with its own budget.
TEST(Server, ARegistrationThatIsNeverAnsweredEndsWithItsContext) {
  struct Case {
    const char* name;
    bool byDeadline;  // the context's deadline passes, else it is cancelled
    base::Error want;
  };
  const Case cases[] = {
      {"cancelled", false, base::ErrCanceled},
      {"deadline", true, base::ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto registering = std::make_shared<base::Signal>();
    testkit::FakeRelayOptions o;
    o.rp1 = true;
    o.fault = testkit::FakeRelayFault::kSilence;
    o.afterPrelude = [registering] { registering->Notify(); };
    auto relay = ASSERT_VALUE(testkit::FakeRelay::Start(std::move(o)));

    // The deadline lies far beyond the registration's budget on a clock the
    // test moves; only its passing can end the exchange early.
    base::ManualContinuousClock clock(base::SystemContinuousClock().Now());
    auto ctx = c.byDeadline ? base::WithTimeout(base::Context::Background(), 1h, clock)
                            : base::WithCancel(base::Context::Background());
    auto registered = std::async(std::launch::async, [&, ctx = ctx.ctx] {
      return registerRaw(ctx, relay->Addr().ToString(), "r", nullptr);
    });
    // Hang guards only: each wait ends on its event.
    auto guard = base::WithTimeout(base::Context::Background(), 60s, base::SystemContinuousClock());
    ASSERT_FALSE(registering->Wait(guard.ctx)) << "the relay never saw the registration";
    if (c.byDeadline)
      clock.Advance(1h);
    else
      ctx.cancel();
    ASSERT_EQ(registered.wait_for(60s), std::future_status::ready);
    guard.cancel();
    auto result = registered.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(base::Is(result.error(), c.want)) << result.error();
    const auto sessions = relay->WaitSessions(1, 60s);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].refusal, "silent") << "the connection is closed";
    ctx.cancel();
  }
}

TEST(Server, EightPairedConnectionsHoldBackTheNinthRegistration) {
  auto relay = Relay();
  Server s = RelayServer(*relay);
  s.ReadHeaderTimeout = 120s;  // the held clients never finish their hello
  ServeWaits waits;
  waits.Watch(s);
  Running run;
  run.Start([&](const base::Context& ctx) { return s.Serve(ctx); });

  std::vector<std::unique_ptr<cspcarrier::Conn>> clients;
  for (std::size_t i = 0; i < 8; ++i) {
    ASSERT_EQ(relay->WaitSessions(i + 1, 5s).size(), i + 1);
    clients.push_back(HoldPaired(relay->RawClientAddr()));
  }
  // All eight are paired: the loop waits for a slot, having made no ninth
  // registration, and makes none while they stay open.
  EXPECT_EQ(waits.Next(), (ServeWaits::Wait{ServeWait::kSlot, 8}));
  EXPECT_EQ(relay->WaitSessions(8, 5s).size(), 8u);
  clients.front()->Close();
  EXPECT_EQ(relay->WaitSessions(9, 5s).size(), 9u);
  EXPECT_ERROR(run.Stop(), base::ErrCanceled);
}

TEST(Server, ARegistrationClosedBeforeAnyClientIsReplacedAtOnce) {
  auto relay = Relay();
  Server s = RelayServer(*relay);
  auto ctx = base::WithCancel(base::Context::Background());
  RecordingSleeper sleeper(ctx.cancel, 100);
  s.Sleep = &sleeper;
  Running run;
  run.Start([&](const base::Context& c) { return s.Serve(c); });
  ASSERT_EQ(relay->WaitSessions(1, 5s).size(), 1u);
  ASSERT_TRUE(relay->AwaitRawWaiting(5s));
  relay->DropRawWaiting();
  EXPECT_EQ(relay->WaitSessions(2, 5s).size(), 2u);
  run.Stop();
  EXPECT_TRUE(sleeper.Delays().empty());
}

TEST(Server, AnExpiredIdentityMakesNoNewRegistration) {
  auto relay = Relay();
  Server s = RelayServer(*relay);
  base::ManualWallClock clock(ASSERT_VALUE(s.Identity.ExpiresAt.Add(-1000ms)));
  s.Clock = &clock;
  ServeWaits waits;
  waits.Watch(s);
  Running run;
  run.Start([&](const base::Context& c) { return s.Serve(c); });
  ASSERT_EQ(relay->WaitSessions(1, 5s).size(), 1u);
  clock.Set(s.Identity.ExpiresAt);
  ASSERT_TRUE(relay->AwaitRawWaiting(5s));
  relay->DropRawWaiting();
  // The dropped registration's slot is taken again, the expiry seen, and
  // the loop only waits for the end.
  auto wait = waits.Next();
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->why, ServeWait::kExpired);
  EXPECT_EQ(relay->WaitSessions(1, 5s).size(), 1u);
  EXPECT_ERROR(run.Stop(), base::ErrCanceled);
}

TEST(Server, AnIdentityThatExpiresWhileAllSlotsAreHeldMakesNoNewRegistration) {
  auto relay = Relay();
  Server s = RelayServer(*relay);
  s.ReadHeaderTimeout = 120s;  // the held clients never finish their hello
  base::ManualWallClock clock(ASSERT_VALUE(s.Identity.ExpiresAt.Add(-1000ms)));
  s.Clock = &clock;
  ServeWaits waits;
  waits.Watch(s);
  Running run;
  run.Start([&](const base::Context& c) { return s.Serve(c); });
  // Each client finishes its handshake, so the serving loop has long seen it
  // paired and waits for a slot when the identity expires.
  cspcarrier::TLSClientConfig config;
  config.serverName = kHost;
  config.systemRoots = false;
  config.rootsDER = {s.Identity.Certificate.DER};
  config.verifyTime = [] { return base::SystemWallClock().Now(); };
  std::vector<std::unique_ptr<cspcarrier::TLSConn>> clients;
  for (std::size_t i = 0; i < 8; ++i) {
    ASSERT_EQ(relay->WaitSessions(i + 1, 5s).size(), i + 1);
    auto tcp =
        ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), relay->RawClientAddr()));
    clients.push_back(ASSERT_VALUE(cspcarrier::ClientTLS(std::move(tcp), config)));
    ASSERT_FALSE(clients.back()->Handshake(base::Context::Background()));
  }
  EXPECT_EQ(waits.Next(), (ServeWaits::Wait{ServeWait::kSlot, 8}));
  clock.Set(s.Identity.ExpiresAt);
  clients.front()->Close();
  // The closed client's slot is taken, the expiry seen, and no ninth
  // registration made.
  EXPECT_EQ(waits.Next(), (ServeWaits::Wait{ServeWait::kExpired, 7}));
  EXPECT_EQ(relay->WaitSessions(8, 5s).size(), 8u);
  EXPECT_ERROR(run.Stop(), base::ErrCanceled);
}

TEST(Server, LocalProductNeedsTheRelaysAcknowledgement) {
  // A plain "OK" is refused when a local product is admitted; the check of
  // a genuine acknowledgement is the admission's (tested with framedrelay).
  testkit::TrustFactory trust;
  auto envelope = trust.SignRelease(
      "manufacturer", trust.ReleaseBody("manufacturer", "qs-companion", 7, {{"qs-relay", 5}}));
  auto verified =
      ASSERT_VALUE(cspproductrelease::Verify(envelope, trust.PublicKey("manufacturer")));
  std::vector<base::Bytes> keys{base::ToBytes(trust.PublicKey("manufacturer"))};
  auto companion = ASSERT_VALUE(cspproductadmission::New(verified, keys));
  EXPECT_ERROR(judgeRawReply("OK\n", &companion), ErrRegistrationRejected);
  auto relayEnvelope = trust.SignRelease(
      "manufacturer", trust.ReleaseBody("manufacturer", "qs-relay", 5, {{"qs-companion", 2}}));
  auto relayVerified =
      ASSERT_VALUE(cspproductrelease::Verify(relayEnvelope, trust.PublicKey("manufacturer")));
  auto relay = ASSERT_VALUE(cspproductadmission::New(relayVerified, keys));
  EXPECT_FALSE(judgeRawReply(ASSERT_VALUE(relay.Acknowledgement()), &companion));
}

class DirectTest : public testing::Test {
 protected:
  void Start(base::TimerService* timers = nullptr) {
    listener = ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()));
    d.Identity = TestIdentity();
    d.Handler = [this, token = token](const Request& r, Response& out) {
      ++served;
      out = Hello(r);
    };
    d.Timers = timers;
    d.Ready = [this] { ++ready; };
    waits.Watch(d);
    run.Start([this](const base::Context& ctx) { return d.Serve(ctx, listener.get()); });
  }
  // Our own TLS client, pinned to the identity.
  std::unique_ptr<cspcarrier::TLSConn> Client() {
    cspcarrier::TLSClientConfig config;
    config.serverName = kHost;
    config.systemRoots = false;
    config.rootsDER = {d.Identity.Certificate.DER};
    config.verifyTime = [] { return base::SystemWallClock().Now(); };
    auto tcp = ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), listener->Addr()));
    auto tls = ASSERT_VALUE(cspcarrier::ClientTLS(std::move(tcp), config));
    EXPECT_FALSE(tls->Handshake(base::Context::Background()));
    EXPECT_EQ(tls->NegotiatedProtocol(), "http/1.1");
    return tls;
  }
  static std::string ReadAll(cspcarrier::Conn& c) {
    std::string out;
    std::uint8_t buf[4096];
    for (;;) {
      auto r = c.Read(buf);
      if (r.n <= 0) return out;
      out.append(reinterpret_cast<const char*>(buf), std::size_t(r.n));
    }
  }

  std::unique_ptr<cspcarrier::TCPListener> listener;
  DirectServer d;
  std::atomic<int> served{0};
  std::atomic<int> ready{0};
  // Held by the handler: once Serve has returned, no copy of it is left
  // anywhere but here and in `d`.
  std::shared_ptr<int> token = std::make_shared<int>(0);
  ServeWaits waits;
  Running run;
};

TEST_F(DirectTest, CurlWithThePinAndAWrongPin) {
  REQUIRE_PROGRAM(kCurl);
  Start();
  std::string out;
  EXPECT_EQ(Curl(kHost, listener->Addr().port, d.Identity.SPKIPin, out), 0) << out;
  EXPECT_EQ(out, "hello GET /hello");
  EXPECT_EQ(Curl(kHost, listener->Addr().port, "sha256//" + std::string(43, 'A') + "=", out), 90);
  EXPECT_ERROR(run.Stop(), base::ErrCanceled);
  EXPECT_EQ(ready.load(), 1);
  EXPECT_EQ(token.use_count(), 2);
}

TEST_F(DirectTest, NinthClientWaitsForAPermit) {
  Start();
  std::vector<std::unique_ptr<cspcarrier::TLSConn>> open;
  for (int i = 0; i < 8; ++i) open.push_back(Client());
  // The ninth connects (the kernel accepts it) but no handshake is served.
  auto tcp = ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), listener->Addr()));
  cspcarrier::TLSClientConfig config;
  config.serverName = kHost;
  config.systemRoots = false;
  config.rootsDER = {d.Identity.Certificate.DER};
  config.verifyTime = [] { return base::SystemWallClock().Now(); };
  std::shared_ptr<cspcarrier::TLSConn> ninth(
      ASSERT_VALUE(cspcarrier::ClientTLS(std::move(tcp), config)).release());
  std::atomic<bool> shaken{false};
  std::thread hand([&] {
    EXPECT_FALSE(ninth->Handshake(base::Context::Background()));
    shaken = true;
  });
  // The accept loop waits for a permit with all eight held, so the ninth is
  // not accepted before one is given back.
  EXPECT_EQ(waits.Next(), (ServeWaits::Wait{ServeWait::kSlot, 8}));
  EXPECT_FALSE(shaken.load());
  open.front()->Close();
  hand.join();
  EXPECT_TRUE(shaken.load());
  ASSERT_FALSE(base::WriteAll(
      *ninth, base::AsBytes(std::string_view(
                  "GET /ninth HTTP/1.1\r\nHost: raw.test\r\nConnection: close\r\n\r\n"))));
  std::string reply = ReadAll(*ninth);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("hello GET /ninth")) << reply;
  EXPECT_ERROR(run.Stop(), base::ErrCanceled);
  EXPECT_EQ(token.use_count(), 2);
}

TEST_F(DirectTest, HeaderLimitAndHeaderTimeoutOnTheTimers) {
  base::ManualContinuousClock clock;
  Start(&clock.Timers());
  // A head of `size` bytes from the request line to the blank line.
  auto request = [](std::size_t target, std::size_t size) {
    std::string head = "GET /" + std::string(target, 't') +
                       " HTTP/1.1\r\nHost: raw.test\r\nConnection: close\r\nX-Pad: ";
    head += std::string(size - head.size() - 4, 'p') + "\r\n\r\n";
    return head;
  };
  for (std::size_t target : {0, 9000}) {
    {
      auto c = Client();
      ASSERT_FALSE(base::WriteAll(*c, base::AsBytes(request(target, 16384))));
      EXPECT_TRUE(ReadAll(*c).starts_with("HTTP/1.1 200 OK\r\n")) << target;
    }
    {
      auto c = Client();
      ASSERT_FALSE(base::WriteAll(*c, base::AsBytes(request(target, 16385))));
      EXPECT_TRUE(ReadAll(*c).starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
          << target;
    }
  }
  {
    // 4.9 s into the head it is still read; at 5 s the connection closes.
    auto c = Client();
    ASSERT_FALSE(base::WriteAll(*c, base::AsBytes(std::string_view("GET / HTTP/1.1\r\n"))));
    clock.Advance(4900ms);
    ASSERT_FALSE(base::WriteAll(
        *c, base::AsBytes(std::string_view("Host: raw.test\r\nConnection: close\r\n\r\n"))));
    EXPECT_TRUE(ReadAll(*c).starts_with("HTTP/1.1 200 OK\r\n"));
  }
  {
    auto c = Client();
    ASSERT_FALSE(base::WriteAll(*c, base::AsBytes(std::string_view("GET / HTTP/1.1\r\n"))));
    clock.Advance(5s);
    EXPECT_EQ(ReadAll(*c), "");
  }
  EXPECT_EQ(served.load(), 3);
}

}  // namespace
}  // namespace rawendpoint
