// The exchange and the acceptance of its response, against the fake registry.
#include "companion/cspregistryv2/client_exchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "base/sync.h"
#include "base/timer_testing.h"
#include "companion/cspregistryv2/client_testing.h"
#include "companion/cspregistryv2/exchange_timings.h"
#include "testkit/blocking_call.h"
#include "testkit/error_assert.h"
#include "testkit/gated_conn.h"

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
    return std::async(std::launch::async,
                      [client, prepared, ctx] { return client->execute(ctx, *prepared); });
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

  auto seen = Connections(2);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.received.size(), prepared->encoded.size() + 90);
    EXPECT_EQ(s.encodedRequest, prepared->encoded);
    EXPECT_TRUE(s.answered);
  }
  EXPECT_NE(seen[0].nonceHex, seen[1].nonceHex);
}

TEST_F(ExchangeTest, ResponseFramingAndAcceptanceFaults) {
  using testkit::RegistryFault;
  enum Want { kStructure, kResponseStage, kEmptyStage };
  struct Case {
    RegistryFault fault;
    Want want;
  };
  for (const Case& c : std::vector<Case>{
           {RegistryFault::kLengthZero, kStructure},
           {RegistryFault::kLengthOverBlock, kStructure},
           {RegistryFault::kTrailingByte, kResponseStage},
           {RegistryFault::kShortBlock, kResponseStage},
           {RegistryFault::kNoAnswer, kResponseStage},
           {RegistryFault::kNonCanonicalBody, kEmptyStage},
           {RegistryFault::kWrongKeyID, kEmptyStage},
           {RegistryFault::kNonPreferredSigner, kEmptyStage},
           {RegistryFault::kWrongRequestDigest, kEmptyStage},
           {RegistryFault::kIssuedBeforeRequest, kEmptyStage},
           {RegistryFault::kExpiresAfterRequest, kEmptyStage},
           {RegistryFault::kEmptyOKResult, kEmptyStage},
           {RegistryFault::kOverLimitResult, kEmptyStage},
           {RegistryFault::kBadSignature, kEmptyStage},
       }) {
    registry.SetFault(Fault(c.fault));
    auto client = NewClient();
    auto got = client->execute(base::Context::Background(), *Prepared(client));
    const auto name = testkit::RegistryFaultName(c.fault);
    ASSERT_FALSE(got) << name;
    if (c.want == kStructure) {
      EXPECT_ERROR(got.error(), ErrResponseStructure) << name;
    } else {
      EXPECT_TRUE(IsExecutionFailure(got.error())) << name;
      EXPECT_EQ(Stage(got.error()), c.want == kResponseStage ? "response" : "") << name;
    }
  }
}

TEST_F(ExchangeTest, ResponseLengthOfExactlyTheBlockPassesTheFraming) {
  auto lengthSent = [](const testkit::RegistryConnection& c) {
    return (std::uint32_t{c.sent[0]} << 24) | (std::uint32_t{c.sent[1]} << 16) |
           (std::uint32_t{c.sent[2]} << 8) | std::uint32_t{c.sent[3]};
  };
  // The envelope grows byte for byte with the result; one probe finds the
  // result length whose envelope fills the 8192-byte block exactly.
  constexpr std::size_t kProbe = 7000;
  auto client = NewClient();
  Answer(kOpChallenge, base::Bytes(kProbe, 0x01));
  (void)client->execute(base::Context::Background(), *Prepared(client));
  const std::uint32_t probed = lengthSent(Connections(1)[0]);
  ASSERT_LT(probed, 8192u);
  registry.ClearConnections();

  Answer(kOpChallenge, base::Bytes(kProbe + 8192 - probed, 0x01));
  auto got = client->execute(base::Context::Background(), *Prepared(client));
  ASSERT_EQ(lengthSent(Connections(1)[0]), 8192u);
  // The framing and decoding take it; only the body's own size limit refuses it.
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsExecutionFailure(got.error()));
  EXPECT_EQ(Stage(got.error()), "");
}

TEST_F(ExchangeTest, StalledRegistryIsCutOffWhenTheContinuousClockPassesTheAttemptDeadline) {
  registry.SetFault(Fault(testkit::RegistryFault::kStall));
  auto client = NewClient();
  auto prepared = Prepared(client);
  auto pending = ExecuteAsync(client, prepared);
  ASSERT_TRUE(registry.WaitForRequests(1));
  mono->Advance(seconds(10));  // the attempt's last instant: still open
  EXPECT_EQ(pending.wait_for(milliseconds(50)), std::future_status::timeout);
  // The watcher's next look, 10 ms later, finds the window closed and the
  // cancel closes the connection. The socket's own deadline, 10 s of real time
  // away, must not be what ends the read.
  mono->Advance(milliseconds(10));
  ASSERT_EQ(pending.wait_for(seconds(5)), std::future_status::ready);
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsExecutionFailure(got.error()));
  EXPECT_EQ(Stage(got.error()), "response");
  EXPECT_TRUE(Connections(1)[0].clientClosed);
}

// The context's end closes the connection; a close may wait on its peer (a
// TLS closing alert), so it runs off the timer thread.
TEST_F(ExchangeTest, ContextEndClosesTheConnectionOffTheTimerThread) {
  registry.SetFault(Fault(testkit::RegistryFault::kStall));
  ClientParts parts = Parts();
  auto gate = std::make_shared<std::atomic<testkit::GatedConn*>>(nullptr);
  parts.dial = [dial = parts.dial, gate](
                   const base::Context& ctx,
                   const CheckFunc& check) -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
    auto conn = dial(ctx, check);
    if (!conn) return conn;
    auto gated = std::make_unique<testkit::GatedConn>(std::move(*conn));
    *gate = gated.get();
    return std::unique_ptr<cspcarrier::Conn>(std::move(gated));
  };
  auto client = Client::New(std::move(parts));
  auto prepared = Prepared(client);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  testkit::BlockingCall execute([&, c = ctx] { return client->execute(c, *prepared); });
  ASSERT_TRUE(registry.WaitForRequests(1));
  ASSERT_TRUE(execute.Blocks());  // waiting for the answer
  (*gate).load()->HoldCloses();
  cancel();
  EXPECT_TRUE((*gate).load()->CloseHeld());
  const bool timerFree = base::timer_testing::ServesWithin(base::SharedTimers(), seconds(10));
  (*gate).load()->Open();
  EXPECT_TRUE(timerFree) << "the close held the timer thread";
  EXPECT_FALSE(execute.Get());
}

TEST_F(ExchangeTest, MissingEndOfStreamIsCutOffByTheCallersDeadlineInRealTime) {
  registry.SetFault(Fault(testkit::RegistryFault::kNoFIN));
  auto client = NewClient();
  auto prepared = Prepared(client);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(200),
                                         base::SystemContinuousClock());
  auto start = std::chrono::steady_clock::now();
  auto got = client->execute(ctx, *prepared);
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

  auto seen = Connections(2);
  ASSERT_EQ(seen.size(), 2u);
  std::size_t empty = 0;
  for (const auto& s : seen) empty += s.received.empty();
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
  parts.dial = [inner](const base::Context& ctx,
                       const CheckFunc& check) -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
    auto conn = inner(ctx, check);
    if (!conn) return conn;
    return std::make_unique<stuckWriter>(std::move(*conn));
  };
  auto client = Client::New(std::move(parts));
  auto got = client->execute(base::Context::Background(), *Prepared(client));
  ASSERT_FALSE(got);
  EXPECT_EQ(Stage(got.error()), "request");
}

TEST_F(ExchangeTest, TimeChecksHoldOnlyForARecordThatPassedItsShapeCheck) {
  auto client = NewClient();
  auto good = Prepared(client);
  auto bad = Prepared(client);
  bad->request.Domain = "not the request domain";
  const std::int64_t c = ASSERT_VALUE(mono->Now());
  for (auto& [prepared, holds] :
       std::vector<std::pair<std::shared_ptr<preparedRequest>, bool>>{{good, true}, {bad, false}}) {
    auto window = ASSERT_VALUE(clientAttemptWindow::newAttemptWindow(
        client, base::Context::Background(), *prepared, wall.Now(), c, bundle));
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(window->timeCheck(*prepared).ok(), holds);
      EXPECT_EQ(window->check(*prepared).ok(), holds);
    }
  }
}

TEST_F(ExchangeTest, ReceiptWindowIsTenSecondsInclusive) {
  auto client = NewClient();
  ServiceRequest r = Prepared(client)->request;
  base::WallTime start = At(kT0 + 1000);
  EXPECT_FALSE(validateClientReceiptWindow(start, At(kT0 + 11000), r));
  EXPECT_ERROR(validateClientReceiptWindow(start, At(kT0 + 11001), r), ErrResponseDeadline);
  EXPECT_ERROR(validateClientReceiptWindow(start, At(kT0 + 999), r), ErrResponseDeadline);

  for (std::uint64_t late : {10000, 10001}) {
    registry.SetHandler(kOpChallenge, [&](const testkit::RegistryCall&) {
      wall.Set(At(kT0 + 1000 + late));
      return testkit::RegistryAnswer{base::Bytes{0x01}};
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
  EXPECT_EQ(dials.load(), 0);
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
  EXPECT_EQ(dials.load(), 0);
}

TEST_F(ExchangeTest, GrantsNeedAGateAndASecuredOrLoopbackTransport) {
  const base::Bytes release =
      trust.SignRelease("maker", trust.ReleaseBody("maker", "qs-companion", 1));
  auto prepare = [&](const std::shared_ptr<Client>& c) {
    return ASSERT_VALUE(
        c->prepareWithAccount(kOpRendezvousTicket, RendezvousProof(), "grant.text", release));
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
  EXPECT_EQ(dials.load(), 0);
  // Over loopback the gate decides at the write; a refusal writes nothing.
  auto refused = prepare(loopback);
  auto gate = std::make_shared<scriptedGate>(scriptedGate::Mode::kRefuse);
  refused->accountWriteGate = gate;
  EXPECT_RESULT_ERROR(loopback->execute(base::Context::Background(), *refused),
                      ErrAccountAdmissionChanged);
  EXPECT_EQ(gate->grant_, "grant.text");
  auto seen = Connections(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].received.empty());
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
    auto got = exchangeWithWriteCheck(
        *client, ctx, garbage, [] { return base::Error(); },
        [] { return base::Duration(seconds(1)); }, {}, [] { return base::Error(); });
    EXPECT_RESULT_ERROR(got, ErrResponseStructure);
  }
  records = timings->Records();
  ASSERT_EQ(records.size(), kMaxExchangeTimings);
  // A missing guard is refused before any dial, collector or not.
  for (const base::Context& c : {base::Context::Background(), ctx}) {
    auto got = exchangeWithWriteCheck(
        *client, c, Prepared(client)->encoded, nullptr, [] { return base::Duration(seconds(1)); },
        {}, [] { return base::Error(); });
    EXPECT_RESULT_ERROR(got, ErrResponseStructure);
  }
  EXPECT_EQ(records.back().RequestOperation, "unclassified");
  EXPECT_FALSE(records.back().Succeeded);
  EXPECT_EQ(dials.load(), 1);
}

TEST_F(ExchangeTest, DialThatOutlivesCancellationIsNotWaitedForAndItsLateConnectionIsClosed) {
  auto release = std::make_shared<base::Signal>();
  auto started = std::make_shared<base::Signal>();
  auto peerEnd = std::make_shared<std::atomic<int>>(-1);
  DialFunc slow = [release, started, peerEnd](
                      const base::Context&,
                      const CheckFunc&) -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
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

// Every dial in flight runs at once on a task of its own, beyond the shared
// workers' cap: dials that wait for one another (a guard may wait for a lock
// whose holder is dialling) all start, and none waits for a free thread.
TEST_F(ExchangeTest, DialsInFlightDoNotWaitForEachOther) {
  constexpr int kDials = 80;  // more than base::SharedWorkers() runs at once
  struct shared {
    std::atomic<int> started{0};
    base::Signal all;
    const base::Error noConnection = base::Error::Fixed("no connection");
  };
  auto state = std::make_shared<shared>();
  DialFunc dial = [state](const base::Context& ctx,
                          const CheckFunc&) -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
    if (++state->started == kDials) state->all.Notify();
    if (state->all.Wait(ctx)) return base::Fail(base::Error::Fixed("a dial never started"));
    return base::Fail(state->noConnection);
  };
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), seconds(30), base::SystemContinuousClock());
  std::vector<std::future<base::Result<std::unique_ptr<cspcarrier::Conn>>>> dials;
  for (int i = 0; i < kDials; ++i)
    dials.push_back(std::async(std::launch::async, [&dial, ctx = ctx] {
      return dialRegistryOnce(ctx, dial, [] { return base::Error(); });
    }));
  for (auto& d : dials) {
    EXPECT_RESULT_ERROR(d.get(), state->noConnection);
  }
  cancel();
}

}  // namespace
}  // namespace cspregistryv2
