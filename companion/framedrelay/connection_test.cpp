#include "companion/framedrelay/connection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/testing/manual_clock.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcarrier/endpoint.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/cspproductrelease/release.h"
#include "companion/framedrelay/dial.h"
#include "companion/internetrelay/frame.h"
#include "testkit/error_assert.h"
#include "testkit/fake_relay.h"
#include "testkit/gated_conn.h"
#include "testkit/trust_factory.h"

namespace framedrelay {
namespace {

const std::string kHex(64, 'a');

std::string Address(const testkit::FakeRelay& relay) { return relay.Addr().ToString(); }

base::Bytes Frame(std::string_view body) {
  base::MemoryWriter w;
  EXPECT_FALSE(internetrelay::WriteFrame(w, base::AsBytes(body), 0));
  return w.bytes();
}

void Send(cspcarrier::Conn& c, base::ByteView bytes) { ASSERT_FALSE(base::WriteAll(c, bytes)); }

std::string RegistrationCode(const base::Error& err) {
  const auto* r = base::As<RegistrationError>(err);
  return r ? r->Code : "";
}

// A connected loopback TCP pair: (ours, theirs).
std::pair<std::unique_ptr<cspcarrier::Conn>, std::unique_ptr<cspcarrier::Conn>> TCPPair() {
  auto listener = ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()));
  auto ours = ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), listener->Addr()));
  auto theirs = ASSERT_VALUE(listener->Accept(base::Context::Background()));
  return {std::move(ours), std::move(theirs)};
}

class FramedRelayTest : public testing::Test {
 protected:
  std::unique_ptr<testkit::FakeRelay> Relay(std::string reply = "OK\n", base::Bytes after = {}) {
    testkit::FakeRelayOptions o;
    o.rp1 = true;
    o.rp1Reply = std::move(reply);
    o.afterCompletion = std::move(after);
    return ASSERT_VALUE(testkit::FakeRelay::Start(std::move(o)));
  }
  // A dialled endpoint and the relay's side of it.
  struct Pair {
    std::unique_ptr<testkit::FakeRelay> relay;
    std::unique_ptr<Connection> conn;
    std::unique_ptr<cspcarrier::Conn> peer;
  };
  Pair Dialled(std::int64_t maximum = 0, base::Bytes after = {}) {
    Pair p;
    p.relay = Relay("OK\n", std::move(after));
    p.conn = ASSERT_VALUE(DialWithProductAdmission(base::Context::Background(), Address(*p.relay),
                                                   "endpoint", "route-1", maximum, nullptr));
    p.peer = ASSERT_VALUE(p.relay->NextPeer(std::chrono::seconds(5)));
    return p;
  }

  cspproductadmission::Admission AdmissionOf(std::string_view product, std::uint64_t release,
                                             std::vector<cspproductrelease::Requirement> partners) {
    auto envelope = trust.SignRelease(
        "manufacturer", trust.ReleaseBody("manufacturer", product, release, partners));
    auto verified =
        ASSERT_VALUE(cspproductrelease::Verify(envelope, trust.PublicKey("manufacturer")));
    std::vector<base::Bytes> keys{base::ToBytes(trust.PublicKey("manufacturer"))};
    return ASSERT_VALUE(cspproductadmission::New(verified, keys));
  }

  testkit::TrustFactory trust;
};

TEST_F(FramedRelayTest, LocatorsAreTypedAndCheckedBeforeDialling) {
  EXPECT_EQ(registrationLine("endpoint", "r", "public:" + kHex),
            "QS-RELAY/1 frame endpoint r public:" + kHex + "\n");
  EXPECT_EQ(registrationLine("controller", "r", kHex),
            "QS-RELAY/1 frame controller r sha256:" + kHex + "\n");
  EXPECT_EQ(registrationLine("endpoint", "r", ""), "QS-RELAY/1 frame endpoint r\n");
  for (std::string bad :
       {std::string(64, 'A'), std::string(63, 'a'), "public:" + std::string(65, 'a'),
        "sha256:" + kHex, std::string(63, 'a') + "g", std::string()})
    EXPECT_FALSE(validLocator(bad)) << bad;

  auto relay = Relay();
  auto background = base::Context::Background();
  EXPECT_RESULT_ERROR(DialEndpointWithProductAdmission(background, Address(*relay), "r",
                                                       std::string(64, 'A'), 0, nullptr),
                      ErrLocatorRejected);
  EXPECT_RESULT_ERROR(
      DialWithProductAdmission(background, Address(*relay), "peer", "r", 0, nullptr),
      ErrRoleRejected);
  for (auto [address, route] : {std::pair{std::string(), "r"}, std::pair{Address(*relay), ""},
                                std::pair{"tcp://" + Address(*relay), "r"}})
    EXPECT_RESULT_ERROR(
        DialWithProductAdmission(background, address, "endpoint", route, 0, nullptr),
        ErrAddressRequired);
  EXPECT_RESULT_ERROR(DialWithCarrier(background, Address(*relay), "endpoint", "r", 0,
                                      std::string(64, 'A'), nullptr, {}),
                      cspcarrier::ErrTransportUnavailable);
  EXPECT_RESULT_ERROR(
      DialWithCarrier(background, Address(*relay), "endpoint", "r", 0, "", nullptr, {}),
      cspcarrier::ErrTransportUnavailable);

  auto a = DialEndpointWithProductAdmission(background, Address(*relay), "route-1",
                                            "public:" + kHex, 0, nullptr);
  auto b = DialLocatedControllerWithProductAdmission(background, Address(*relay), "route-1", kHex,
                                                     0, nullptr);
  ASSERT_TRUE(a && b);
  auto sessions = relay->WaitSessions(2, std::chrono::seconds(5));
  ASSERT_EQ(sessions.size(), 2u);
  // The relay answers each before it logs it, so the two may be logged in
  // either order.
  std::set<std::string> received;
  for (const auto& session : sessions)
    received.insert(std::string(base::AsString(session.received)));
  EXPECT_EQ(received,
            (std::set<std::string>{"QS-RELAY/1 frame endpoint route-1 public:" + kHex + "\n",
                                   "QS-RELAY/1 frame controller route-1 sha256:" + kHex + "\n"}));
}

TEST_F(FramedRelayTest, PlainDialFailureNamesTheProtocolPhase) {
  auto listener = ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()));
  std::string address = listener->Addr().ToString();
  listener->Close();
  auto r =
      DialWithProductAdmission(base::Context::Background(), address, "endpoint", "r", 0, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUnavailableBeforeProtocol));
  EXPECT_TRUE(r.error().Message().starts_with("framed relay unavailable before protocol: "))
      << r.error().Message();
}

TEST_F(FramedRelayTest, RepliesAreJudgedByTheTable) {
  struct Case {
    std::string reply;
    std::string code;  // "" for registered
  };
  std::vector<Case> cases = {
      {"OK\n", ""},
      {"ERR locator unavailable\n", "RELAY_REGISTRATION_UNAVAILABLE"},
      {"ERR registration unavailable\n", "RELAY_REGISTRATION_UNAVAILABLE"},
      {"ERR registration expired\n", "RELAY_REGISTRATION_UNAVAILABLE"},
      {"ERR registration expired \n", "RELAY_REGISTRATION_REJECTED"},
      {"ERR anything\n", "RELAY_REGISTRATION_REJECTED"},
      {"OK \n", "RELAY_REGISTRATION_REJECTED"},
      {"ok\n", "RELAY_REGISTRATION_REJECTED"},
      // The longest line read is 12288 bytes with its line feed.
      {"ERR " + std::string(12283, 'x') + "\n", "RELAY_REGISTRATION_REJECTED"},
      {"OK " + std::string(12285, 'A') + "\n", "RELAY_REGISTRATION_REJECTED"},
  };
  for (const Case& c : cases) {
    auto relay = Relay(c.reply);
    auto r = DialWithProductAdmission(base::Context::Background(), Address(*relay), "endpoint", "r",
                                      0, nullptr);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << c.reply;
      continue;
    }
    ASSERT_FALSE(r) << c.reply.size();
    EXPECT_EQ(RegistrationCode(r.error()), c.code) << c.reply.substr(0, 40);
    EXPECT_EQ(r.error().Message(), c.code == "RELAY_REGISTRATION_UNAVAILABLE"
                                       ? "Relay registration is unavailable"
                                       : "Relay registration was rejected");
  }
  EXPECT_EQ(RegistrationError("").Message(), "Relay registration was rejected");
}

TEST_F(FramedRelayTest, LocalProductNeedsTheRelaysAcknowledgement) {
  auto companion = AdmissionOf("qs-companion", 7, {{"qs-relay", 5}});
  auto relayAdmission = AdmissionOf("qs-relay", 5, {{"qs-companion", 2}});
  std::string ack = ASSERT_VALUE(relayAdmission.Acknowledgement());
  {
    auto relay = Relay(ack);
    EXPECT_TRUE(DialWithProductAdmission(base::Context::Background(), Address(*relay), "endpoint",
                                         "r", 0, &companion));
  }
  {
    auto relay = Relay("OK\n");
    EXPECT_FALSE(DialWithProductAdmission(base::Context::Background(), Address(*relay), "endpoint",
                                          "r", 0, &companion));
  }
  // A line is read to 12288 bytes with its line feed: a longer one is the
  // relay's refusal, not a reply to verify.
  for (std::size_t size : {std::size_t(12288), std::size_t(12289), std::size_t(100000)}) {
    auto relay = Relay("OK " + std::string(size - 4, 'A') + "\n");
    auto r = DialWithProductAdmission(base::Context::Background(), Address(*relay), "endpoint", "r",
                                      0, &companion);
    ASSERT_FALSE(r);
    if (size == 12288) {
      EXPECT_EQ(RegistrationCode(r.error()), "") << r.error();
    } else {
      EXPECT_EQ(RegistrationCode(r.error()), "RELAY_REGISTRATION_REJECTED") << size;
    }
  }
  {
    auto oldRelay = AdmissionOf("qs-relay", 4, {{"qs-companion", 2}});
    auto relay = Relay(ASSERT_VALUE(oldRelay.Acknowledgement()));
    EXPECT_FALSE(DialWithProductAdmission(base::Context::Background(), Address(*relay), "endpoint",
                                          "r", 0, &companion));
  }
}

TEST_F(FramedRelayTest, EnvelopeBoundAndFrameRules) {
  const std::int64_t maximum = 100;
  auto p = Dialled(maximum);
  std::string empty = EncodeEnvelope(kKindOffer, R"({"a":""})");
  std::string fits = R"({"a":")" + std::string(maximum - empty.size(), 'x') + R"("})";
  ASSERT_EQ(EncodeEnvelope(kKindOffer, fits).size(), std::size_t(maximum));
  EXPECT_FALSE(p.conn->Write(base::Context::Background(), kKindOffer, fits));
  std::string over = R"({"a":")" + std::string(maximum - empty.size() + 1, 'x') + R"("})";
  EXPECT_ERROR(p.conn->Write(base::Context::Background(), kKindOffer, over), ErrEnvelopeBound);
  // A payload alone above the maximum is still an envelope over the bound.
  std::string huge = R"({"a":")" + std::string(maximum, 'x') + R"("})";
  EXPECT_ERROR(p.conn->Write(base::Context::Background(), kKindOffer, huge), ErrEnvelopeBound);
  EXPECT_ERROR(p.conn->Write(base::Context::Background(), "hello", "{}"), ErrConnectionUnavailable);
  // Only the fitting envelope reached the relay.
  auto got = internetrelay::ReadFrame(*p.peer, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(base::AsString(*got), EncodeEnvelope(kKindOffer, fits));

  // A frame of length 0 ends the connection.
  Send(*p.peer, base::Bytes{0, 0, 0, 0});
  auto r = p.conn->ReadPayload(base::Context::Background(), kKindClientHello);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "frame size rejected");
  EXPECT_TRUE(p.conn->Done().Notified());
  EXPECT_ERROR(p.conn->Err(), internetrelay::ErrFrameSize);
}

TEST_F(FramedRelayTest, KeepalivesSkippedOtherKindsRefusedConnectionStaysOpen) {
  auto p = Dialled();
  std::string keepalive = EncodeEnvelope(kKindKeepalive, "{}");
  // A payload is any JSON value, null too: a keepalive carrying null is
  // skipped like any keepalive, an awaited envelope carrying it is a payload
  // that does not decode.
  Send(
      *p.peer,
      base::Concat({Frame(keepalive), Frame(EncodeEnvelope(kKindKeepalive, "null")),
                    Frame(R"({"kind":"client-hello","extra":[1,2],"payload":{"n":1},"version":1})"),
                    Frame(keepalive), Frame(EncodeEnvelope(kKindServerHello, "{}")),
                    Frame(R"({"version":2,"kind":"client-hello","payload":{}})"),
                    Frame(R"({"version":1,"kind":"client-hello"})"), Frame("not json"),
                    Frame(EncodeEnvelope(kKindClientHello, R"({"n":"x"})")),
                    Frame(EncodeEnvelope(kKindClientHello, "null")),
                    Frame(EncodeEnvelope(kKindClientHello, R"({"n":2})"))}));
  struct Hello {
    std::int64_t n = 0;
    static constexpr auto JSONFields() {
      return cspwire::JSONMembers(cspwire::JSONMember<&Hello::n>("n"));
    }
  };
  auto ctx = base::Context::Background();
  Hello hello;
  EXPECT_FALSE(p.conn->Read(ctx, kKindClientHello, hello));
  EXPECT_EQ(hello.n, 1);
  for (int i = 0; i < 4; ++i)
    EXPECT_ERROR(p.conn->Read(ctx, kKindClientHello, hello), ErrEnvelopeBinding) << i;
  EXPECT_ERROR(p.conn->Read(ctx, kKindClientHello, hello), ErrEnvelopePayload);
  EXPECT_ERROR(p.conn->Read(ctx, kKindClientHello, hello), ErrEnvelopePayload);
  EXPECT_FALSE(p.conn->Read(ctx, kKindClientHello, hello));
  EXPECT_EQ(hello.n, 2);
  EXPECT_FALSE(p.conn->Done().Notified());
  EXPECT_FALSE(p.conn->Err());
}

TEST_F(FramedRelayTest, BytesAfterTheReplyAreTheFirstFrame) {
  auto p = Dialled(0, Frame(EncodeEnvelope(kKindOffer, R"({"o":true})")));
  auto r = p.conn->ReadPayload(base::Context::Background(), kKindOffer);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"o":true})");
}

TEST_F(FramedRelayTest, CancellingEndsABlockedReadPromptly) {
  auto p = Dialled();
  auto cancelable = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancelable.cancel();
  });
  auto r = p.conn->ReadPayload(cancelable.ctx, kKindClientHello);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_ERROR(r.error(), cspcarrier::ErrIOTimeout);
  EXPECT_TRUE(p.conn->Done().Notified());
}

TEST_F(FramedRelayTest, WaitFirstByteDoesNotConsume) {
  auto p = Dialled();
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  {
    auto q = Dialled();
    EXPECT_ERROR(q.conn->WaitFirstByte(ended.ctx), base::ErrCanceled);
    EXPECT_TRUE(q.conn->Done().Notified());
  }
  Send(*p.peer, Frame(EncodeEnvelope(kKindClientHello, "{}")));
  EXPECT_FALSE(p.conn->WaitFirstByte(base::Context::Background()));
  EXPECT_TRUE(p.conn->ReadPayload(base::Context::Background(), kKindClientHello));
}

TEST_F(FramedRelayTest, CloseWriteTwiceThenWritesRefused) {
  auto p = Dialled();
  EXPECT_FALSE(p.conn->CloseWrite());
  EXPECT_FALSE(p.conn->CloseWrite());
  EXPECT_ERROR(p.conn->Write(base::Context::Background(), kKindOffer, "{}"), ErrWriteClosed);
  EXPECT_FALSE(p.conn->Done().Notified());
  std::uint8_t b;
  EXPECT_ERROR(p.peer->Read(base::MutableByteView(&b, 1)).err, base::ErrEOF);
  // Reads go on.
  Send(*p.peer, Frame(EncodeEnvelope(kKindSecureFrame, "{}")));
  EXPECT_TRUE(p.conn->ReadPayload(base::Context::Background(), kKindSecureFrame));
}

TEST_F(FramedRelayTest, DirectStreamKeepsBufferedBytesOnce) {
  auto [ours, theirs] = TCPPair();
  EXPECT_RESULT_ERROR(WrapDirect(nullptr, 0), ErrDirectBound);
  auto [a, b] = TCPPair();
  EXPECT_RESULT_ERROR(WrapDirect(std::move(a), kDirectMaximum + 1), ErrDirectBound);
  auto conn = ASSERT_VALUE(WrapDirect(std::move(ours), 0));
  Send(*theirs, base::Concat({Frame(EncodeEnvelope(kKindClientFinish, "{}")),
                              base::ToBytes("raw bytes after")}));
  ASSERT_TRUE(conn->ReadPayload(base::Context::Background(), kKindClientFinish));
  auto stream = conn->TakeDirectStream();
  ASSERT_TRUE(stream);
  EXPECT_RESULT_ERROR(conn->TakeDirectStream(), ErrDirectTransferred);
  base::Bytes got(15);
  ASSERT_FALSE(base::ReadFull(**stream, base::MutableByteView(got)).err);
  EXPECT_EQ(base::AsString(got), "raw bytes after");
  Send(**stream, base::ToBytes("unframed"));
  base::Bytes back(8);
  ASSERT_FALSE(base::ReadFull(*theirs, base::MutableByteView(back)).err);
  EXPECT_EQ(base::AsString(back), "unframed");
  conn.reset();  // the stream keeps the connection
  Send(**stream, base::ToBytes("x"));
  EXPECT_FALSE((*stream)->Close());
  EXPECT_TRUE(conn == nullptr);

  auto p = Dialled();
  EXPECT_RESULT_ERROR(p.conn->TakeDirectStream(), ErrDirectUnavailable);
}

TEST_F(FramedRelayTest, KeepaliveEveryTenSecondsOnTheTimers) {
  base::ManualContinuousClock clock;
  auto [ours, theirs] = TCPPair();
  auto conn = ASSERT_VALUE(WrapDirect(std::move(ours), 0, clock.Timers()));
  auto ctx = base::WithCancel(base::Context::Background());
  conn->StartKeepalive(ctx.ctx);
  clock.Advance(std::chrono::seconds(9));
  std::string keepalive = EncodeEnvelope(kKindKeepalive, "{}");
  for (int i = 0; i < 2; ++i) {
    // A worker writes it once it is due: the peer waits for it.
    clock.Advance(std::chrono::seconds(i == 0 ? 1 : 10));
    auto f = internetrelay::ReadFrame(*theirs, 0);
    ASSERT_TRUE(f);
    EXPECT_EQ(base::AsString(*f), keepalive);
  }
  // After the half-close the keepalive ends quietly.
  EXPECT_FALSE(conn->CloseWrite());
  clock.Advance(std::chrono::seconds(10));
  EXPECT_RESULT_ERROR(internetrelay::ReadFrame(*theirs, 0), base::ErrEOF);
  EXPECT_FALSE(conn->Done().Notified());
  ctx.cancel();
}

// A connection whose stream holds writes at a gate, as a peer that does not
// read makes them wait.
struct GatedPair {
  base::ManualContinuousClock clock;
  testkit::GatedConn* gate = nullptr;  // owned by `conn`
  std::unique_ptr<Connection> conn;
  std::unique_ptr<cspcarrier::Conn> peer;
  GatedPair() {
    auto [ours, theirs] = TCPPair();
    auto gated = std::make_unique<testkit::GatedConn>(std::move(ours));
    gate = gated.get();
    conn = ASSERT_VALUE(WrapDirect(std::move(gated), 0, clock.Timers()));
    peer = std::move(theirs);
    // The bound only keeps a failing run from hanging.
    peer->SetReadDeadline(base::SystemContinuousClock().Now() + std::chrono::seconds(20));
  }
};

TEST_F(FramedRelayTest, AKeepaliveWaitsForALatePeerUnderItsContext) {
  GatedPair p;
  auto ctx = base::WithCancel(base::Context::Background());
  p.conn->StartKeepalive(ctx.ctx);
  p.gate->Shut();
  auto tick = std::async(std::launch::async, [&] { p.clock.Advance(std::chrono::seconds(10)); });
  auto met = p.gate->FirstHeldWrite();
  ASSERT_TRUE(met) << "no keepalive was written";
  // The context's deadline (none) and no shorter wait of its own: only a
  // failed write closes the connection.
  EXPECT_EQ(*met, std::nullopt);
  const bool tickReturned = tick.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  p.gate->Open();
  tick.get();
  EXPECT_TRUE(tickReturned) << "the timer thread waited for the peer";
  auto f = internetrelay::ReadFrame(*p.peer, 0);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(base::AsString(*f), EncodeEnvelope(kKindKeepalive, "{}"));
  EXPECT_FALSE(p.conn->Done().Notified());
  ctx.cancel();
}

TEST_F(FramedRelayTest, AKeepaliveDueDuringAFrameFollowsThatFrame) {
  GatedPair p;
  auto ctx = base::WithCancel(base::Context::Background());
  p.conn->StartKeepalive(ctx.ctx);
  p.gate->Shut();
  auto writing = std::async(std::launch::async, [&] {
    return p.conn->Write(base::Context::Background(), kKindOffer, R"({"o":1})");
  });
  ASSERT_TRUE(p.gate->FirstHeldWrite());  // the writer holds the write lock
  p.clock.Advance(std::chrono::seconds(10));
  p.gate->Open();
  EXPECT_FALSE(writing.get());
  for (std::string want :
       {EncodeEnvelope(kKindOffer, R"({"o":1})"), EncodeEnvelope(kKindKeepalive, "{}")}) {
    auto f = internetrelay::ReadFrame(*p.peer, 0);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(base::AsString(*f), want);
  }
  EXPECT_FALSE(p.conn->Done().Notified());
  ctx.cancel();
}

// Through one "wss" carrier: TLS and a WebSocket at "/relay/" to the fake
// relay, which echoes the frames back.
TEST_F(FramedRelayTest, OverAWebSocketCarrier) {
  namespace carrier_testing = cspcarrier::testing;
  testkit::FakeRelayOptions o;
  o.rp1 = true;
  o.echo = true;
  o.carrier = testkit::FakeRelayCarrier::kWebSocket;
  auto pem = [](const char* name) {
    return std::string(
        base::AsString(carrier_testing::ReadFileBytes(carrier_testing::DataPath(name))));
  };
  o.certificatePEM = pem("leaf.pem");
  o.keyPEM = pem("leaf-key.pem");
  o.webSocket.messageSizes = {1, 7, 65536};
  auto relay = ASSERT_VALUE(testkit::FakeRelay::Start(std::move(o)));
  Carrier carrier{carrier_testing::LoopbackEndpoint(cspconnectioninfo::kServiceRelay,
                                                    cspconnectioninfo::kCarrierWSS, relay->Port(),
                                                    carrier_testing::PrivateProfile("relay.test")),
                  [] { return base::SystemWallClock().Now(); }};
  // The relay address is the endpoint's host and port, not its TLS server
  // name's authority.
  std::string authority = cspcarrier::HostPort(carrier.Endpoint.Host, carrier.Endpoint.Port);
  ASSERT_EQ(authority, "127.0.0.1:" + std::to_string(relay->Port()));
  auto ctx = base::WithCancel(base::Context::Background());
  for (const std::string& other :
       {std::string("other:1"), cspcarrier::EndpointAuthority(carrier.Endpoint)}) {
    EXPECT_RESULT_ERROR(DialWithCarrier(ctx.ctx, other, "endpoint", "r", 0, "", nullptr, {carrier}),
                        cspcarrier::ErrTransportUnavailable)
        << other;
  }
  EXPECT_RESULT_ERROR(
      DialWithCarrier(ctx.ctx, authority, "endpoint", "r", 0, "", nullptr, {carrier, carrier}),
      cspcarrier::ErrTransportUnavailable);
  auto conn = DialWithCarrier(ctx.ctx, authority, "endpoint", "r", 0, kHex, nullptr, {carrier});
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_FALSE(
      (*conn)->Write(ctx.ctx, kKindOffer, R"({"big":")" + std::string(70000, 'b') + R"("})"));
  auto back = (*conn)->ReadPayload(ctx.ctx, kKindOffer);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->size(), 70010u);
  auto sessions = relay->WaitSessions(1, std::chrono::seconds(5));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].locator, "sha256:" + kHex);
}

// Bytes computed by testdata/wire_vectors.py from the protocol text.
TEST_F(FramedRelayTest, KnownAnswers) {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/framedrelay/testdata/wire_vectors.txt");
  std::map<std::string, base::Bytes> want;
  for (std::string line; std::getline(in, line);) {
    auto bar = line.find('|');
    want[line.substr(0, bar)] = base::FromHex(line.substr(bar + 1)).value();
  }
  ASSERT_EQ(want.size(), 5u);
  std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(base::ToBytes(registrationLine("endpoint", "route-1", "")), want["line endpoint"]);
  EXPECT_EQ(base::ToBytes(registrationLine("endpoint", "route-1", "public:" + hex)),
            want["line public"]);
  EXPECT_EQ(base::ToBytes(registrationLine("controller", "route-1", hex)), want["line bare"]);

  auto [ours, theirs] = TCPPair();
  auto conn = ASSERT_VALUE(WrapDirect(std::move(ours), 0));
  ASSERT_FALSE(conn->Write(base::Context::Background(), kKindKeepalive, "{}"));
  ASSERT_FALSE(conn->Write(base::Context::Background(), kKindOffer, R"({"a":1,"b":"x"})"));
  base::Bytes got(want["keepalive"].size() + want["offer"].size());
  ASSERT_FALSE(base::ReadFull(*theirs, base::MutableByteView(got)).err);
  EXPECT_EQ(got, base::Concat({want["keepalive"], want["offer"]}));
}

TEST_F(FramedRelayTest, SecureFramesCarryTheBootstrapMembers) {
  auto [ours, theirs] = TCPPair();
  auto conn = ASSERT_VALUE(WrapDirect(std::move(ours), 0));
  std::string frame =
      R"({"version":1,"profile":"p","session_id":"s","request_id":"r","direction":"c2s",)"
      R"("sequence":3,"category":"data","deadline_unix_ms":1767225600000,"ciphertext_length":4,"ciphertext":"AAAA"})";
  auto ctx = base::Context::Background();
  EXPECT_ERROR(conn->WriteSecureFrame(ctx, R"({"version":1})"), cspwire::ErrJSONObjectRequired);
  ASSERT_FALSE(conn->WriteSecureFrame(ctx, frame));
  auto sent = internetrelay::ReadFrame(*theirs, 0);
  ASSERT_TRUE(sent);
  EXPECT_EQ(base::AsString(*sent), EncodeEnvelope(kKindSecureFrame, frame));
  Send(*theirs, base::Concat({Frame(EncodeEnvelope(kKindSecureFrame, R"({"version":1})")),
                              Frame(EncodeEnvelope(kKindSecureFrame, frame))}));
  EXPECT_RESULT_ERROR(conn->ReadSecureFrame(ctx), ErrEnvelopePayload);
  EXPECT_EQ(ASSERT_VALUE(conn->ReadSecureFrame(ctx)), frame);
}

}  // namespace
}  // namespace framedrelay
