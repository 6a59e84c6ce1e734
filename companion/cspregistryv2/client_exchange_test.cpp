// The exchange and the acceptance of its response, against a scripted peer
// over socket pairs.
#include "companion/cspregistryv2/client_exchange.h"

#include <chrono>
#include <future>

#include "base/sync.h"
#include "companion/cspregistryv2/client_test_fixture.h"
#include "companion/cspregistryv2/exchange_timings.h"

namespace cspregistryv2 {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;


// A connection that takes no byte and reports no error.
class stuckWriter : public cspcarrier::Conn {
 public:
  explicit stuckWriter(std::unique_ptr<cspcarrier::Conn> inner) : inner_(std::move(inner)) {}
  base::IOResult Read(base::MutableByteView buf) override { return inner_->Read(buf); }
  base::IOResult Write(base::ByteView) override { return {0, {}}; }
  base::Error Close() override { return inner_->Close(); }
  base::Error CloseWrite() override { return inner_->CloseWrite(); }
  cspcarrier::NetAddress LocalAddr() const override { return inner_->LocalAddr(); }
  cspcarrier::NetAddress RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Error SetDeadline(cspcarrier::Deadline t) override { return inner_->SetDeadline(t); }
  base::Error SetReadDeadline(cspcarrier::Deadline t) override {
    return inner_->SetReadDeadline(t);
  }
  base::Error SetWriteDeadline(cspcarrier::Deadline t) override {
    return inner_->SetWriteDeadline(t);
  }

 private:
  std::unique_ptr<cspcarrier::Conn> inner_;
};

class ExchangeTest : public ClientTest {
 protected:
  // Runs `execute` on a task of its own and returns its future.
  std::future<base::Result<ServiceResponseBody>> ExecuteAsync(
      std::shared_ptr<Client> client, std::shared_ptr<preparedRequest> prepared,
      base::Context ctx = base::Context::Background()) {
    return std::async(std::launch::async, [client, prepared, ctx] {
      return client->execute(ctx, *prepared);
    });
  }

  base::Bytes RendezvousProof() {
    auto body = trust.RendezvousBody(kRoleEndpoint, companion, companion,
                                     Challenge(companion, kActionRendezvousEndpoint), kT0);
    return trust.SignRendezvousProofAs("companion", body);
  }
  std::shared_ptr<Client> GrantClient(RegistryTransport transport) {
    ClientParts parts = Parts();
    parts.authority = std::make_shared<acceptingAuthority>(bundle);
    parts.transport = std::move(transport);
    return Client::New(std::move(parts));
  }
};

TEST_F(ExchangeTest, RequestStreamIsNPlus90BytesAndASecondExecutionDrawsANewNonce) {
  auto client = NewClient();
  auto prepared = Prepared(client);
  auto first = client->execute(base::Context::Background(), *prepared);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->Operation, kOpChallenge);
  EXPECT_EQ(first->Status, kStatusOK);
  auto second = client->execute(base::Context::Background(), *prepared);
  ASSERT_TRUE(second) << second.error();

  auto seen = peer.Captured();
  ASSERT_EQ(seen.size(), 2u);
  const std::size_t N = prepared->encoded.size();
  for (const auto& s : seen) {
    ASSERT_EQ(s.raw.size(), N + 90);
    EXPECT_EQ(base::AsString(base::ByteView(s.raw).first(21)), "QS-REGISTRY/2 client ");
    for (std::size_t i = 21; i < 85; ++i)
      EXPECT_TRUE(std::isdigit(s.raw[i]) || (s.raw[i] >= 'a' && s.raw[i] <= 'f')) << i;
    EXPECT_EQ(s.raw[85], '\n');
    EXPECT_EQ((std::size_t{s.raw[88]} << 8) | s.raw[89], N);
    EXPECT_EQ(base::ToBytes(base::ByteView(s.raw).subspan(90)), prepared->encoded);
  }
  EXPECT_NE(base::ToBytes(base::ByteView(seen[0].raw).subspan(21, 64)),
            base::ToBytes(base::ByteView(seen[1].raw).subspan(21, 64)));
}

TEST_F(ExchangeTest, ResponseFramingFaults) {
  struct Case {
    const char* name;
    std::function<base::Bytes(base::Bytes framed)> bend;
    bool structure;  // else the "response" stage
  };
  const std::size_t B = 8192;
  std::vector<Case> cases = {
      {"L = 0", [](base::Bytes f) { f[0] = f[1] = f[2] = f[3] = 0; return f; }, true},
      {"L = B + 1",
       [](base::Bytes f) {
         f[0] = 0, f[1] = 0, f[2] = 0x20, f[3] = 0x01;
         return f;
       },
       true},
      {"L past the response",
       [](base::Bytes f) {
         f[2] = 0x20, f[3] = 0x00;  // B: the padding is decoded too
         return f;
       },
       true},
      {"trailing byte", [](base::Bytes f) { f.push_back(0); return f; }, false},
      {"early end of stream", [](base::Bytes f) { f.pop_back(); return f; }, false},
      {"length cut short", [](base::Bytes f) { f.resize(2); return f; }, false},
  };
  for (const auto& c : cases) {
    peer.SetScript([&](const ServiceRequest& r) { return c.bend(*Answer(r)); });
    auto client = NewClient();
    auto got = client->execute(base::Context::Background(), *Prepared(client));
    ASSERT_FALSE(got) << c.name;
    if (c.structure) {
      EXPECT_ERROR(got.error(), ErrResponseStructure) << c.name;
    } else {
      EXPECT_TRUE(IsExecutionFailure(got.error())) << c.name;
      EXPECT_EQ(Stage(got.error()), "response") << c.name;
    }
  }
  (void)B;
}

TEST_F(ExchangeTest, PaddingAfterTheResponseIsIgnored) {
  peer.SetScript([&](const ServiceRequest& r) {
    base::Bytes framed = *Answer(r);
    std::fill(framed.end() - 16, framed.end(), 0x00);
    return framed;
  });
  auto client = NewClient();
  EXPECT_TRUE(client->execute(base::Context::Background(), *Prepared(client)));
}

TEST_F(ExchangeTest, SignatureKeyAndDigestFaultsFailVerificationWithAnEmptyStage) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  std::vector<Case> cases = {
      {"non-preferred signer", [&] { signer = "registry-b"; }},
      {"wrong request digest",
       [&] { bend = [](ServiceResponseBody& b) { b.RequestSHA256.mutable_bytes()[0] ^= 1; }; }},
      {"issued before the request", [&] { bend = [](ServiceResponseBody& b) { b.IssuedAtMS--; }; }},
      {"ok without a result",
       [&] { bend = [](ServiceResponseBody& b) { b.Result = base::NullableBytes::Empty(); }; }},
  };
  for (const auto& c : cases) {
    signer = "registry-a";
    bend = nullptr;
    c.arrange();
    auto client = NewClient();
    auto got = client->execute(base::Context::Background(), *Prepared(client));
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(IsExecutionFailure(got.error())) << c.name;
    EXPECT_EQ(Stage(got.error()), "") << c.name;
  }
}

TEST_F(ExchangeTest, StalledPeerIsCutOffWhenTheContinuousClockPassesTheAttemptDeadline) {
  base::Signal asked;
  peer.SetScript([&](const ServiceRequest&) -> std::optional<base::Bytes> {
    asked.Notify();
    return std::nullopt;
  });
  auto client = NewClient();
  auto prepared = Prepared(client);
  auto pending = ExecuteAsync(client, prepared);
  ASSERT_FALSE(asked.Wait(base::Context::Background()));
  mono->Advance(seconds(10));  // the attempt's last instant: still open
  EXPECT_EQ(pending.wait_for(milliseconds(50)), std::future_status::timeout);
  // The watcher's next look, 10 ms later, finds the window closed.
  mono->Advance(milliseconds(10));
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsExecutionFailure(got.error()));
  EXPECT_EQ(Stage(got.error()), "response");
}

TEST_F(ExchangeTest, StalledPeerIsCutOffByTheCallersDeadlineInRealTime) {
  peer.SetScript([](const ServiceRequest&) -> std::optional<base::Bytes> { return std::nullopt; });
  ClientParts parts = Parts();
  parts.wallClock = [] { return base::SystemWallClock().Now(); };
  parts.continuous = continuous::NewSystemClock().value();
  registryTrust->Set(bundle);
  auto client = Client::New(std::move(parts));
  // The bundle above is valid around kT0; use one valid now.
  auto now = static_cast<std::uint64_t>(*base::SystemWallClock().Now().UnixMillis());
  auto current = trust.RegistryBundle(
      kAudience, 6, {trust.RegistryKey("registry-a", kAudience, now - kDay, now + kDay)});
  registryTrust->Set(current);
  auto prepared = client->prepareWithAccount(kOpChallenge, ChallengePayload(), "", {});
  ASSERT_TRUE(prepared) << prepared.error();
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), milliseconds(200), base::SystemContinuousClock());
  auto start = std::chrono::steady_clock::now();
  auto got = client->execute(ctx, **prepared);
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(got);
  EXPECT_EQ(Stage(got.error()), "response");
  EXPECT_LT(took, seconds(5));  // far below the 10 s attempt
}

TEST_F(ExchangeTest, RefusingWriteGateWritesNothing) {
  auto client = NewClient();
  auto prepared = Prepared(client);
  auto exchange = [&](WriteGateFunc gate) {
    return exchangeWithWriteCheck(
        *client, base::Context::Background(), prepared->encoded, [] { return base::Error(); },
        [] { return base::Duration(seconds(5)); }, std::move(gate), [] { return base::Error(); });
  };
  auto refused = exchange([](const CheckFunc&) { return ErrRefused; });
  EXPECT_RESULT_ERROR(refused, ErrAccountAdmissionChanged);
  auto failedAfterWriting = exchange([](const CheckFunc& write) {
    (void)write();
    return ErrRefused;
  });
  ASSERT_FALSE(failedAfterWriting);
  EXPECT_EQ(Stage(failedAfterWriting.error()), "request");

  auto seen = peer.Captured();
  ASSERT_EQ(seen.size(), 2u);
  std::size_t empty = 0;
  for (const auto& s : seen) empty += s.raw.empty();
  EXPECT_EQ(empty, 1u);  // the refused connection saw zero bytes
}

TEST_F(ExchangeTest, WriterAcceptingNothingMakesNoProgress) {
  base::MemoryWriter sink;
  struct zeroWriter : base::Writer {
    base::IOResult Write(base::ByteView) override { return {0, {}}; }
  } zero;
  EXPECT_ERROR(writeRegistryFull(zero, base::Bytes{1, 2}, [] { return base::Error(); }),
               ErrTransportNoProgress);
  EXPECT_ERROR(writeRegistryFull(sink, base::Bytes{1, 2}, [] { return ErrRefused; }),
               ErrTransportDeadline);
  EXPECT_FALSE(writeRegistryFull(sink, {}, nullptr));

  ClientParts parts = Parts();
  DialFunc inner = parts.dial;
  parts.dial = [inner](const base::Context& ctx, const CheckFunc& check)
      -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
    auto conn = inner(ctx, check);
    if (!conn) return conn;
    return std::make_unique<stuckWriter>(std::move(*conn));
  };
  auto client = Client::New(std::move(parts));
  auto got = client->execute(base::Context::Background(), *Prepared(client));
  ASSERT_FALSE(got);
  EXPECT_EQ(Stage(got.error()), "request");
}

TEST_F(ExchangeTest, ReceiptWindowIsTenSecondsInclusive) {
  auto client = NewClient();
  ServiceRequest r = Prepared(client)->request;
  base::WallTime start = At(kT0 + 1000);
  EXPECT_FALSE(validateClientReceiptWindow(start, At(kT0 + 11000), r));
  EXPECT_ERROR(validateClientReceiptWindow(start, At(kT0 + 11001), r), ErrResponseDeadline);
  EXPECT_ERROR(validateClientReceiptWindow(start, At(kT0 + 999), r), ErrResponseDeadline);

  for (std::uint64_t late : {10000, 10001}) {
    peer.SetScript([&](const ServiceRequest& req) {
      wall.Set(At(kT0 + 1000 + late));
      return Answer(req);
    });
    wall.Set(At(kT0 + 1000));
    auto c = NewClient();
    auto got = c->execute(base::Context::Background(), *Prepared(c));
    if (late == 10000) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(IsExecutionFailure(got.error()));
      EXPECT_EQ(Stage(got.error()), "");
    }
  }
}

TEST_F(ExchangeTest, ResponseIssuedUpTo120SecondsAheadIsAccepted) {
  ServiceResponseBody body;
  body.IssuedAtMS = kT0 + 120000;
  body.ExpiresAtMS = kT0 + 130000;
  EXPECT_TRUE(validClientResponseReceipt(At(kT0), body));
  body.IssuedAtMS = kT0 + 120001;
  EXPECT_FALSE(validClientResponseReceipt(At(kT0), body));
  body.IssuedAtMS = kT0;
  body.ExpiresAtMS = kT0 - 1;
  EXPECT_FALSE(validClientResponseReceipt(At(kT0), body));
  EXPECT_FALSE(validClientResponseReceipt(base::WallTime(), body));
}

TEST_F(ExchangeTest, BundleChangesBetweenPrepareAndExecuteNeverConnect) {
  auto client = NewClient();
  auto prepared = Prepared(client);
  registryTrust->Set(trust.RegistryBundle(
      "other.test", 6,
      {trust.RegistryKey("registry-a", "other.test", kT0 - kDay, kT0 + 30 * kDay)}));
  auto got = client->execute(base::Context::Background(), *prepared);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsExecutionFailure(got.error()));
  EXPECT_EQ(Stage(got.error()), "");
  EXPECT_EQ(peer.Dials(), 0);
}

TEST_F(ExchangeTest, RequestOfAnotherClientOrAmendedOutOfStepIsRefused) {
  auto client = NewClient();
  auto other = NewClient();
  auto prepared = Prepared(client);
  EXPECT_RESULT_ERROR(other->execute(base::Context::Background(), *prepared),
                      ErrServiceUnavailable);
  prepared->request.IssuedAtMS++;
  EXPECT_RESULT_ERROR(client->execute(base::Context::Background(), *prepared),
                      ErrServiceUnavailable);
  EXPECT_EQ(peer.Dials(), 0);
}

TEST_F(ExchangeTest, GrantsNeedAGateAndASecuredOrLoopbackTransport) {
  const base::Bytes release = trust.SignRelease("maker", trust.ReleaseBody("maker", "qs-companion", 1));
  auto prepare = [&](const std::shared_ptr<Client>& c) {
    auto p = c->prepareWithAccount(kOpRendezvousTicket, RendezvousProof(), "grant.text", release);
    EXPECT_TRUE(p) << p.error();
    return *p;
  };
  // No gate: refused before any clock or connection.
  auto loopback = GrantClient({"", std::string(cspconnectioninfo::kPolicyLoopback)});
  EXPECT_RESULT_ERROR(loopback->execute(base::Context::Background(), *prepare(loopback)),
                      ErrAccountAdmissionChanged);
  // A carrier-less public endpoint never carries a grant.
  auto plain = GrantClient({"", std::string(cspconnectioninfo::kPolicyPublic)});
  auto overPlain = prepare(plain);
  overPlain->accountWriteGate = std::make_shared<scriptedGate>(scriptedGate::Mode::kAdmit);
  EXPECT_RESULT_ERROR(plain->execute(base::Context::Background(), *overPlain),
                      ErrServiceUnavailable);
  EXPECT_EQ(peer.Dials(), 0);
  // Over loopback the gate decides at the write; a refusal writes nothing.
  auto refused = prepare(loopback);
  auto gate = std::make_shared<scriptedGate>(scriptedGate::Mode::kRefuse);
  refused->accountWriteGate = gate;
  EXPECT_RESULT_ERROR(loopback->execute(base::Context::Background(), *refused),
                      ErrAccountAdmissionChanged);
  EXPECT_EQ(gate->grant_, "grant.text");
  auto seen = peer.Captured();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].raw.empty());
  // The TLS carrier carries grants whatever the policy.
  EXPECT_TRUE(RegistryTransport({"https", "public_global"}).carriesGrants());
  EXPECT_FALSE(RegistryTransport({"", "company_lan"}).carriesGrants());
}

TEST_F(ExchangeTest, TimingsRecordEachExchangeUpTo128) {
  auto [ctx, timings] = WithExchangeTimings(base::Context::Background());
  auto client = NewClient();
  ASSERT_TRUE(client->execute(ctx, *Prepared(client)));
  auto records = timings->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].RequestOperation, kOpChallenge);
  EXPECT_TRUE(records[0].Succeeded);

  base::Bytes garbage{0xA1, 0x01, 0x02};
  for (int i = 0; i < 130; ++i) {
    auto got = exchangeWithWriteCheck(*client, ctx, garbage, [] { return base::Error(); },
                                      [] { return base::Duration(seconds(1)); }, {},
                                      [] { return base::Error(); });
    EXPECT_RESULT_ERROR(got, ErrResponseStructure);
  }
  records = timings->Records();
  ASSERT_EQ(records.size(), kMaxExchangeTimings);
  EXPECT_EQ(records.back().RequestOperation, "unclassified");
  EXPECT_FALSE(records.back().Succeeded);
  EXPECT_EQ(peer.Dials(), 1);
}

TEST_F(ExchangeTest, DialThatOutlivesCancellationIsNotWaitedForAndItsLateConnectionIsClosed) {
  auto release = std::make_shared<base::Signal>();
  auto started = std::make_shared<base::Signal>();
  auto peerEnd = std::make_shared<std::atomic<int>>(-1);
  DialFunc slow = [release, started, peerEnd](const base::Context&, const CheckFunc&)
      -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
    started->Notify();
    (void)release->Wait(base::Context::Background());
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return base::Fail("socketpair");
    *peerEnd = fds[1];
    return cspcarrier::ConnFromSocket(platform::Fd(fds[0]));
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto pending = std::async(std::launch::async, [&, ctx = ctx] {
    return dialRegistryOnce(ctx, slow, [] { return base::Error(); });
  });
  (void)started->Wait(base::Context::Background());
  cancel();
  EXPECT_RESULT_ERROR(pending.get(), ErrDialCanceled);
  release->Notify();
  // The dial task drops the late connection: its peer sees the end of the stream.
  for (int i = 0; i < 500 && *peerEnd < 0; ++i) std::this_thread::sleep_for(milliseconds(2));
  ASSERT_GE(*peerEnd, 0);
  char byte;
  EXPECT_EQ(::read(*peerEnd, &byte, 1), 0);
  ::close(*peerEnd);
}

}  // namespace
}  // namespace cspregistryv2
