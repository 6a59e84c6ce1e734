#include "companion/csprelay/dial.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>

#include "base/sync.h"
#include "base/testing/manual_clock.h"
#include "base/timer_testing.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/csprelay/attempt.h"
#include "companion/csprelay/errors.h"
#include "testkit/error_assert.h"
#include "testkit/gated_conn.h"

namespace csprelay {
namespace {

using namespace std::chrono_literals;
using cspconnectioninfo::IPAddress;
using cspconnectioninfo::ParseIPAddress;

const ValidityCheck kAlwaysValid = [] { return base::Error(); };

IPAddress IP(std::string_view text) { return ParseIPAddress(text).value(); }

cspconnectioninfo::FixedServiceEndpoint Endpoint(std::string_view hostKind, std::string_view host,
                                                 std::uint64_t port = 4433) {
  cspconnectioninfo::FixedServiceEndpoint e;
  e.Domain = std::string(cspconnectioninfo::kEndpointDomain);
  e.Service = std::string(cspconnectioninfo::kServiceRelay);
  e.HostKind = std::string(hostKind);
  e.Host = std::string(host);
  e.Port = port;
  e.NetworkPolicy = std::string(cspconnectioninfo::kPolicyLoopback);
  e.AllowedTargets = {{"ipv4", base::Bytes{127, 0, 0, 0}, 8},
                      {"ipv6", base::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128}};
  return e;
}

class FakeResolver final : public Resolver {
 public:
  base::Result<std::vector<IPAddress>> LookupNetIP(const base::Context&, std::string_view network,
                                                   std::string_view host) override {
    ++calls;
    lastNetwork = std::string(network);
    lastHost = std::string(host);
    return answer;
  }
  std::vector<IPAddress> answer;
  int calls = 0;
  std::string lastNetwork, lastHost;
};

// A connection that reports the remote address a test gives it and counts
// its closes.
class ReportingConn final : public cspcarrier::Conn {
 public:
  ReportingConn(cspcarrier::NetAddress remote, std::atomic<int>* closes)
      : remote_(remote), closes_(closes) {}
  base::IOResult Read(base::MutableByteView) override { return {0, base::ErrEOF}; }
  base::IOResult Write(base::ByteView d) override { return {std::int64_t(d.size()), {}}; }
  base::Error Close() override {
    ++*closes_;
    return base::Error();
  }
  base::Error CloseWrite() override { return base::Error(); }
  cspcarrier::NetAddress LocalAddr() const override { return {}; }
  cspcarrier::NetAddress RemoteAddr() const override { return remote_; }
  base::Error SetDeadline(cspcarrier::Deadline) override { return {}; }
  base::Error SetReadDeadline(cspcarrier::Deadline) override { return {}; }
  base::Error SetWriteDeadline(cspcarrier::Deadline) override { return {}; }

 private:
  cspcarrier::NetAddress remote_;
  std::atomic<int>* closes_;
};

class FakeDialer final : public NetworkDialer {
 public:
  base::Result<std::unique_ptr<cspcarrier::Conn>> DialContext(const base::Context&,
                                                              std::string_view network,
                                                              std::string_view address) override {
    dialled.push_back(std::string(network) + " " + std::string(address));
    if (!remote) return base::Fail("refused");
    return std::make_unique<ReportingConn>(*remote, &closes);
  }
  std::optional<cspcarrier::NetAddress> remote;
  std::vector<std::string> dialled;
  std::atomic<int> closes{0};
};

TEST(Resolve, AddressRulesAndOrder) {
  FakeResolver resolver;
  auto dns = Endpoint("dns_a_label", "relay.test");
  resolver.answer = {IP("::1"), IP("127.0.0.9"), IP("127.0.0.2")};
  auto sorted = ASSERT_VALUE(resolveOnce(base::Context::Background(), &resolver, dns));
  EXPECT_EQ(sorted, (std::vector<IPAddress>{IP("127.0.0.2"), IP("127.0.0.9"), IP("::1")}));
  EXPECT_EQ(resolver.lastNetwork, "ip");
  EXPECT_EQ(resolver.lastHost, "relay.test");

  std::vector<IPAddress> sixteen;
  for (int i = 1; i <= 16; ++i) sixteen.push_back(IP("127.0.0." + std::to_string(i)));
  resolver.answer = sixteen;
  EXPECT_TRUE(resolveOnce(base::Context::Background(), &resolver, dns));

  struct Case {
    const char* name;
    std::vector<IPAddress> answer;
  };
  auto seventeen = sixteen;
  seventeen.push_back(IP("127.0.0.17"));
  for (const Case& c : {Case{"17 addresses", seventeen}, Case{"empty", {}},
                        Case{"repeated", {IP("127.0.0.1"), IP("::1"), IP("127.0.0.1")}},
                        Case{"mapped", {IP("::ffff:127.0.0.1")}}, Case{"zone", {IP("::1%lo")}},
                        Case{"outside targets", {IP("127.0.0.1"), IP("192.0.2.1")}}}) {
    resolver.answer = c.answer;
    EXPECT_RESULT_ERROR(resolveOnce(base::Context::Background(), &resolver, dns),
                        ErrChannelUnavailable)
        << c.name;
  }

  for (std::string_view literal : {"::ffff:127.0.0.1", "::1%lo", "not-an-ip"})
    EXPECT_FALSE(
        resolveOnce(base::Context::Background(), &resolver, Endpoint("ip_literal", literal)))
        << literal;
  EXPECT_EQ(ASSERT_VALUE(
                resolveOnce(base::Context::Background(), &resolver, Endpoint("ip_literal", "::1"))),
            std::vector<IPAddress>{IP("::1")});

  resolver.calls = 0;
  resolver.answer = {IP("127.0.0.1")};
  for (std::uint64_t port : {0ull, 65536ull})
    EXPECT_FALSE(resolveOnce(base::Context::Background(), &resolver,
                             Endpoint("dns_a_label", "relay.test", port)));
  EXPECT_FALSE(
      resolveOnce(base::Context::Background(), &resolver, Endpoint("dns_name", "relay.test")));
  EXPECT_EQ(resolver.calls, 0);
}

TEST(RemoteIP, Rules) {
  EXPECT_TRUE(remoteIP({IP("127.0.0.1"), 1}));
  EXPECT_TRUE(remoteIP({IP("::1"), 65535}));
  EXPECT_FALSE(remoteIP({IP("127.0.0.1"), 0}));
  EXPECT_FALSE(remoteIP({IP("::ffff:127.0.0.1"), 443}));
  EXPECT_FALSE(remoteIP({IP("fe80::1%lo"), 443}));
  EXPECT_FALSE(remoteIP({IPAddress(), 443}));
}

TEST(DialOnce, DialsTheFirstAddressAndChecksThePeer) {
  FakeResolver resolver;
  resolver.answer = {IP("::1"), IP("127.0.0.5")};
  FakeDialer dialer;
  dialer.remote = cspcarrier::NetAddress{IP("127.0.0.5"), 4433};
  auto e = Endpoint("dns_a_label", "relay.test");
  EXPECT_TRUE(dialOnce(base::Context::Background(), &resolver, &dialer, kAlwaysValid, e, {}));
  EXPECT_EQ(dialer.dialled, std::vector<std::string>{"tcp 127.0.0.5:4433"});

  resolver.answer = {IP("::1")};
  dialer.remote = cspcarrier::NetAddress{IP("::1"), 4433};
  EXPECT_TRUE(dialOnce(base::Context::Background(), &resolver, &dialer, kAlwaysValid, e, {}));
  EXPECT_EQ(dialer.dialled.back(), "tcp [::1]:4433");

  // A peer other than the one dialled: closed and refused.
  for (auto remote :
       {cspcarrier::NetAddress{IP("::1"), 4434}, cspcarrier::NetAddress{IP("127.0.0.1"), 4433}}) {
    dialer.remote = remote;
    int before = dialer.closes;
    EXPECT_RESULT_ERROR(
        dialOnce(base::Context::Background(), &resolver, &dialer, kAlwaysValid, e, {}),
        ErrChannelUnavailable);
    EXPECT_EQ(dialer.closes, before + 1);
  }
}

TEST(DialOnce, CarrierAndValidityRules) {
  FakeResolver resolver;
  resolver.answer = {IP("127.0.0.1")};
  FakeDialer dialer;
  dialer.remote = cspcarrier::NetAddress{IP("127.0.0.1"), 4433};
  auto https = Endpoint("dns_a_label", "relay.test");
  https.Carrier = "https";
  EXPECT_FALSE(dialOnce(base::Context::Background(), &resolver, &dialer, kAlwaysValid, https, {}));
  EXPECT_TRUE(dialer.dialled.empty());

  auto wss = Endpoint("dns_a_label", "relay.test");
  wss.Carrier = "wss";
  WallNow now = [] { return base::SystemWallClock().Now(); };
  std::vector<WallNow> none, two{now, now}, empty{WallNow()};
  for (auto* list : {&none, &two, &empty}) {
    int before = dialer.closes;
    EXPECT_FALSE(
        dialOnce(base::Context::Background(), &resolver, &dialer, kAlwaysValid, wss, *list));
    EXPECT_EQ(dialer.closes, before + 1);
  }

  int checks = 0;
  auto failsSecond = [&] { return ++checks == 2 ? ErrChannelUnavailable : base::Error(); };
  EXPECT_FALSE(dialOnce(base::Context::Background(), &resolver, &dialer, failsSecond,
                        Endpoint("dns_a_label", "relay.test"), {}));
  EXPECT_EQ(dialer.dialled.size(), 3u);  // the check after resolving stopped the dial
}

TEST(DialOnce, RealTCPToLoopback) {
  auto listener = ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()));
  auto e = Endpoint("ip_literal", "127.0.0.1", listener->Addr().port);
  auto conn = dialOnce(base::Context::Background(), &SystemResolver(), &SystemDialer(),
                       kAlwaysValid, e, {});
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ((*conn)->RemoteAddr(), listener->Addr());
}

// Dials TCP to `to` (whatever address it is asked for), under a gate that
// holds closes.
class GatingDialer final : public NetworkDialer {
 public:
  explicit GatingDialer(cspcarrier::NetAddress to) : to_(to) {}
  base::Result<std::unique_ptr<cspcarrier::Conn>> DialContext(const base::Context& ctx,
                                                              std::string_view,
                                                              std::string_view) override {
    auto tcp = cspcarrier::DialTCP(ctx, to_);
    if (!tcp) return base::Fail(tcp.error());
    auto gated = std::make_unique<testkit::GatedConn>(std::move(*tcp));
    gated->HoldCloses();
    gate = gated.get();
    return std::unique_ptr<cspcarrier::Conn>(std::move(gated));
  }
  testkit::GatedConn* gate = nullptr;

 private:
  cspcarrier::NetAddress to_;
};

// A TLS step that reads until the connection beneath it closes.
class ReadingSecureCarrier final : public SecureCarrier {
 public:
  base::Result<std::unique_ptr<cspcarrier::Conn>> SecureEndpoint(
      const base::Context&, std::unique_ptr<cspcarrier::Conn> tcp, const WallNow&,
      const cspconnectioninfo::FixedServiceEndpoint&) override {
    reading.set_value();
    std::uint8_t b = 0;
    (void)tcp->Read(base::MutableByteView(&b, 1));
    tcp->Close();
    return base::Fail(ErrChannelUnavailable);
  }
  base::Result<std::string> EndpointAuthority(
      const cspconnectioninfo::FixedServiceEndpoint&) override {
    return base::Fail(ErrChannelUnavailable);
  }
  base::Result<std::unique_ptr<cspcarrier::Conn>> DialWebSocket(const base::Context&,
                                                                std::unique_ptr<cspcarrier::Conn>,
                                                                std::string_view, std::string_view,
                                                                std::string_view) override {
    return base::Fail(ErrChannelUnavailable);
  }
  std::promise<void> reading;
};

// The context's end closes the TCP connection under the TLS step; a close
// may wait on its peer, so it runs off the timer thread.
TEST(DialOnce, ContextEndClosesTheConnectionOffTheTimerThread) {
  auto listener = ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()));
  auto wss = Endpoint("ip_literal", "127.0.0.1", listener->Addr().port);
  wss.Carrier = "wss";
  FakeResolver resolver;
  GatingDialer dialer(listener->Addr());
  ReadingSecureCarrier secure;
  std::vector<WallNow> now{[] { return base::SystemWallClock().Now(); }};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto dial = std::async(std::launch::async, [&, c = ctx] {
    return dialOnce(c, &resolver, &dialer, kAlwaysValid, wss, now, &secure);
  });
  secure.reading.get_future().wait();
  cancel();
  EXPECT_TRUE(dialer.gate->CloseHeld());
  const bool timerFree = base::timer_testing::ServesWithin(base::SharedTimers(), 10s);
  dialer.gate->Open();
  EXPECT_TRUE(timerFree) << "the close held the timer thread";
  EXPECT_RESULT_ERROR(dial.get(), ErrChannelUnavailable);
}

TEST(Aborter, BindAbortDetach) {
  std::atomic<int> closes{0};
  auto conn = [&] { return std::make_shared<ReportingConn>(cspcarrier::NetAddress{}, &closes); };
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    AttemptAborter aborter(cancel);
    auto a = conn();
    EXPECT_FALSE(aborter.bind(a));
    auto b = conn();
    EXPECT_ERROR(aborter.bind(b), ErrChannelUnavailable);  // holds one already
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(aborter.detach(b));
    EXPECT_TRUE(aborter.detach(a));
    EXPECT_FALSE(aborter.detach(a));
    aborter.abort();
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(closes, 1);  // a was detached: not closed
  }
  closes = 0;
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    AttemptAborter aborter(cancel);
    auto a = conn();
    EXPECT_FALSE(aborter.bind(a));
    aborter.abort();
    aborter.abort();
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(aborter.detach(a));
    EXPECT_ERROR(aborter.bind(conn()), ErrChannelUnavailable);
    EXPECT_EQ(closes, 2);  // closed at once
    EXPECT_ERROR(aborter.bind(nullptr), ErrChannelUnavailable);
  }
}

// A manual continuous clock whose reads can be made to fail.
class TestClock final : public ContinuousClock {
 public:
  base::Result<base::ContinuousTime> Now() override {
    if (fail) return base::Fail("clock unavailable");
    return manual.Now();
  }
  base::TimerService& Timers() override { return manual.Timers(); }
  base::ManualContinuousClock manual{base::ContinuousTime::FromNanos(1'000'000'000)};
  std::atomic<bool> fail{false};
};

TEST(Watcher, Refusals) {
  TestClock clock;
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_RESULT_ERROR(watchContinuousDeadline(ended, clock, clock.manual.Now(), [] {}),
                      ErrContinuousDeadline);
  EXPECT_RESULT_ERROR(watchContinuousDeadline(base::Context::Background(), clock,
                                              base::ContinuousTime::FromNanos(-1), [] {}),
                      ErrContinuousDeadline);
  EXPECT_RESULT_ERROR(
      watchContinuousDeadline(base::Context::Background(), clock, clock.manual.Now(), nullptr),
      ErrContinuousDeadline);
}

TEST(Watcher, FiresOnAJumpOrAFailingClockNotBefore) {
  for (bool failing : {false, true}) {
    TestClock clock;
    std::atomic<int> fired{0};
    auto stop = ASSERT_VALUE(watchContinuousDeadline(base::Context::Background(), clock,
                                                     clock.manual.Now(), [&] { ++fired; }));
    clock.manual.Advance(9s);
    EXPECT_EQ(fired, 0);
    if (failing)
      clock.fail = true;
    else
      clock.manual.Advance(2s);  // suspended: 11 s since the start
    clock.manual.Advance(10ms);
    EXPECT_EQ(fired, 1);
    stop();
    stop();
    clock.manual.Advance(20s);
    EXPECT_EQ(fired, 1);
  }
}

TEST(Watcher, FiresWhenTheContextEndsAndNeverAfterStop) {
  TestClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Signal fired;
  auto stop = ASSERT_VALUE(
      watchContinuousDeadline(ctx, clock, clock.manual.Now(), [&] { fired.Notify(); }));
  cancel();
  EXPECT_FALSE(fired.Wait(
      base::WithTimeout(base::Context::Background(), 10s, base::SystemContinuousClock()).ctx));
  stop();

  std::atomic<int> count{0};
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  auto stop2 =
      ASSERT_VALUE(watchContinuousDeadline(ctx2, clock, clock.manual.Now(), [&] { ++count; }));
  stop2();
  cancel2();
  clock.manual.Advance(30s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace csprelay
