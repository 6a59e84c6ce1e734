// Relay registration tickets end to end: an authenticated connection client
// over a real trust store, the fake registry, and a fake attempt function in
// place of the relay client.
#include "companion/cspregistryv2/relay_ticket_operations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "companion/cspregistryv2/authenticated_client.h"
#include "companion/cspregistryv2/authenticated_testing.h"
#include "companion/cspregistryv2/client_exchange.h"
#include "companion/cspregistryv2/client_operations.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {
namespace {

using namespace std::chrono_literals;

class admittingGate final : public AccountAdmissionWriteGate {
 public:
  base::Error UseForNewAdmission(const base::Context&, std::string_view, base::ByteView,
                                 const std::function<base::WallTime()>&,
                                 const std::function<base::Error()>& write) override {
    return write();
  }
};

class RelayTicketTest : public testing::Test, protected authenticatedWorld {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Start());
    connection = Issue();
    auto made =
        NewAuthenticatedConnectionClient(connection.Connection, trustStore, connection.Trust);
    ASSERT_TRUE(made) << made.error();
    client = *made;
    auto signed_ = CompanionProof(*client, connection.Trust);
    ASSERT_TRUE(signed_) << signed_.error();
    proof = *signed_;
  }

  // A context ending `timeout` from now on the system continuous clock.
  base::CancelableContext Within(base::Duration timeout) {
    return base::WithTimeout(base::Context::Background(), timeout, base::SystemContinuousClock());
  }

  RelayAuthorization Executed(const PreparedRendezvousTicket& prepared) {
    auto authorization = ExecuteRendezvousTicket(*client, base::Context::Background(), prepared);
    EXPECT_TRUE(authorization) << authorization.error();
    return authorization ? *authorization : RelayAuthorization();
  }

  // An attempt function that records its calls and returns a stub stream.
  RelayAttemptFunc Attempt(const std::function<void(RelayRecheck)>& inside = {}) {
    return [this, inside](const base::Context&, base::ByteView p, base::ByteView t,
                          RelayRecheck recheck, const RelayRegistrationTicketBody& body)
               -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
      calls.fetch_add(1);
      EXPECT_EQ(base::ToBytes(p), proof);
      EXPECT_FALSE(t.empty());
      EXPECT_EQ(body.Role, kRoleEndpoint);
      if (inside) inside(std::move(recheck));
      return std::unique_ptr<cspcarrier::Conn>(std::make_unique<stubStream>(&closes));
    };
  }

  cci::ProducedConnection connection;
  std::shared_ptr<Client> client;
  base::Bytes proof;
  std::atomic<int> calls{0};
  std::atomic<int> closes{0};
};

TEST_F(RelayTicketTest, OneAttemptPerPreparedTicket) {
  auto prepared = PrepareRendezvousTicket(*client, proof);
  ASSERT_TRUE(prepared) << prepared.error();
  RelayAuthorization first = Executed(*prepared);
  RelayAuthorization sibling = Executed(*prepared);  // same prepared ticket, same marker
  ASSERT_TRUE(first.relayVerifiedUse);
  EXPECT_EQ(first.relayVerifiedUse, sibling.relayVerifiedUse);
  EXPECT_FALSE(validateCurrentRelayAuthorization(*client, first));

  RelayRecheck kept;
  auto ctx = Within(5s);
  auto stream = RunCurrentRelayAuthorizationAttempt(
      *client, ctx.ctx, first, Attempt([&](RelayRecheck recheck) {
        // Inside the attempt the store's authority lock is held by this task:
        // its clock and the fresh re-check work, a call back into the store is
        // refused at once instead of deadlocking.
        EXPECT_EQ(trustStore->TimeNow(), AtMS(wallMS.load()));
        EXPECT_EQ(client->wallNow(), AtMS(wallMS.load()));
        EXPECT_FALSE(recheck());
        EXPECT_FALSE(client->loadCurrentBundle(client->wallNow()));
        kept = recheck;
      }));
  ctx.cancel();
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_TRUE(*stream);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(closes.load(), 0);  // the caller's now
  // The attempt's working copy is gone; a kept re-check fails.
  ASSERT_TRUE(kept);
  EXPECT_ERROR(kept(), ErrRelayAuthorizationUnavailable);
  // The caller's copy is untouched, but the marker is spent for every sibling.
  EXPECT_FALSE(validateFreshRelayAuthorization(*client, first));
  for (const RelayAuthorization* a : {&first, &sibling}) {
    auto again = Within(5s);
    EXPECT_RESULT_ERROR(RunCurrentRelayAuthorizationAttempt(*client, again.ctx, *a, Attempt()),
                        ErrRelayAuthorizationUnavailable);
    again.cancel();
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(RelayTicketTest, ConcurrentAttemptsOnSiblingsRunOnce) {
  auto prepared = PrepareRendezvousTicket(*client, proof);
  ASSERT_TRUE(prepared);
  const RelayAuthorization siblings[] = {Executed(*prepared), Executed(*prepared)};
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      auto ctx = Within(5s);
      auto stream = RunCurrentRelayAuthorizationAttempt(*client, ctx.ctx, siblings[i % 2],
                                                        Attempt([](RelayRecheck recheck) {
                                                          std::this_thread::sleep_for(20ms);
                                                          EXPECT_FALSE(recheck());
                                                        }));
      ctx.cancel();
      if (stream) succeeded.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), 1);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(RelayTicketTest, FailedAttemptFunctionStillSpendsTheMarker) {
  auto prepared = PrepareRendezvousTicket(*client, proof);
  ASSERT_TRUE(prepared);
  RelayAuthorization a = Executed(*prepared);
  auto ctx = Within(5s);
  RelayAttemptFunc failing =
      [&](const base::Context&, base::ByteView, base::ByteView, RelayRecheck,
          const RelayRegistrationTicketBody&) -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
    calls.fetch_add(1);
    return base::Fail(base::Error::New("relay dial failed"));
  };
  EXPECT_RESULT_ERROR(RunCurrentRelayAuthorizationAttempt(*client, ctx.ctx, a, failing),
                      ErrRelayAuthorizationUnavailable);
  EXPECT_RESULT_ERROR(RunCurrentRelayAuthorizationAttempt(*client, ctx.ctx, a, Attempt()),
                      ErrRelayAuthorizationUnavailable);
  ctx.cancel();
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(RelayTicketTest, StreamOfAnAttemptThatEndsFailedIsClosed) {
  auto prepared = PrepareRendezvousTicket(*client, proof);
  ASSERT_TRUE(prepared);
  RelayAuthorization a = Executed(*prepared);
  auto ctx = Within(5s);
  // The context ends while the function runs: the bounded attempt fails
  // after the stream was made.
  EXPECT_RESULT_ERROR(RunCurrentRelayAuthorizationAttempt(
                          *client, ctx.ctx, a, Attempt([&](RelayRecheck) { ctx.cancel(); })),
                      ErrRelayAuthorizationUnavailable);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(closes.load(), 1);
}

TEST_F(RelayTicketTest, RunnerRefusalsLeaveTheAuthorizationUnclaimed) {
  auto prepared = PrepareRendezvousTicket(*client, proof);
  ASSERT_TRUE(prepared);
  RelayAuthorization a = Executed(*prepared);
  // No deadline, then one more than 10 s ahead: the bounded attempt refuses.
  EXPECT_RESULT_ERROR(
      RunCurrentRelayAuthorizationAttempt(*client, base::Context::Background(), a, Attempt()),
      ErrRelayAuthorizationUnavailable);
  auto eleven = Within(11s);
  EXPECT_RESULT_ERROR(RunCurrentRelayAuthorizationAttempt(*client, eleven.ctx, a, Attempt()),
                      ErrRelayAuthorizationUnavailable);
  eleven.cancel();
  EXPECT_EQ(calls.load(), 0);
  auto ten = Within(10s);
  auto stream = RunCurrentRelayAuthorizationAttempt(*client, ten.ctx, a, Attempt());
  ten.cancel();
  EXPECT_TRUE(stream) << stream.error();
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(RelayTicketTest, KeyRotationAfterExecutionStopsTheAttempt) {
  auto prepared = PrepareRendezvousTicket(*client, proof);
  ASSERT_TRUE(prepared);
  RelayAuthorization a = Executed(*prepared);
  // The registry's next bundle prefers its other key.
  ASSERT_TRUE(trustStore->InstallProducerVerified(Producer(2, true).Trust));
  auto ctx = Within(5s);
  EXPECT_RESULT_ERROR(RunCurrentRelayAuthorizationAttempt(*client, ctx.ctx, a, Attempt()),
                      ErrRelayAuthorizationUnavailable);
  ctx.cancel();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE(a.relayVerifiedUse->claimed);
}

TEST_F(RelayTicketTest, TicketOfANonPreferredKeyIsRefused) {
  registry.SetHandler(kOpRendezvousTicket, [this](const testkit::RegistryCall& call) {
    auto verified = VerifyRendezvousProof(call.request.Payload.view(), call.request.Audience);
    if (!verified) return testkit::RegistryAnswer::Unavailable();
    auto body = trust.RelayTicketFor(testkit::FakeRegistry::kOtherKeyName, call.request.Audience,
                                     call.request.Payload.view(), verified->Body, call.issuedAtMS);
    body.ExpiresAtMS = std::min(body.ExpiresAtMS, call.request.ExpiresAtMS);
    return testkit::RegistryAnswer{
        trust.SignRelayTicket(testkit::FakeRegistry::kOtherKeyName, body)};
  });
  auto prepared = PrepareRendezvousTicket(*client, proof);
  ASSERT_TRUE(prepared);
  EXPECT_RESULT_ERROR(ExecuteRendezvousTicket(*client, base::Context::Background(), *prepared),
                      ErrRelayAuthorizationUnavailable);
}

TEST_F(RelayTicketTest, ProducerClientRefusesBothTicketOperations) {
  auto producerClient = NewAuthenticatedProducerClient(trustStore, producer.Trust);
  ASSERT_TRUE(producerClient) << producerClient.error();
  EXPECT_RESULT_ERROR(PrepareRendezvousTicket(**producerClient, proof),
                      ErrRelayAuthorizationUnavailable);
  // An authorization handed to it cannot run: it has no relay attempt runner.
  auto prepared = PrepareRendezvousTicket(*client, proof);
  ASSERT_TRUE(prepared);
  RelayAuthorization a = Executed(*prepared);
  a.relayVerifiedClient = producerClient->get();
  auto ctx = Within(5s);
  EXPECT_RESULT_ERROR(RunCurrentRelayAuthorizationAttempt(**producerClient, ctx.ctx, a, Attempt()),
                      ErrRelayAuthorizationUnavailable);
  ctx.cancel();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE(a.relayVerifiedUse->claimed);
}

// The opening re-checks the prepared request before every handshake byte;
// a match on bytes found valid before is answered without verifying the
// proof again, but any change to the record or the encoding is still seen.
TEST_F(RelayTicketTest, RepeatedMatchesStillSeeEveryChange) {
  auto prepared = PrepareRendezvousTicket(*client, proof);
  ASSERT_TRUE(prepared) << prepared.error();
  preparedRequest& r = *prepared->request;
  const ServiceRequest original = r.request;
  const base::Bytes originalEncoding = r.encoded;
  auto matches = [&](base::ByteView payload) {
    return preparedRequestMatches(&r, kOpRendezvousTicket, payload);
  };
  auto amend = [&](const std::function<void(ServiceRequest&)>& change, bool reencode) {
    std::lock_guard lock(r.stateMu);
    r.request = original;
    change(r.request);
    r.encoded = reencode ? ASSERT_VALUE(EncodeRequest(r.request)) : originalEncoding;
  };
  EXPECT_TRUE(matches(proof));
  EXPECT_TRUE(matches(proof));

  base::Bytes forged = proof;
  forged.back() ^= 0x01;  // the proof's signature
  struct Case {
    const char* name;
    std::function<void(ServiceRequest&)> change;
    bool reencode;
    base::Bytes payload;
  };
  const Case cases[] = {
      {"forged proof, record and encoding agreeing",
       [&](ServiceRequest& q) { q.Payload = base::NullableBytes(forged); }, true, forged},
      {"forged proof in the record only",
       [&](ServiceRequest& q) { q.Payload = base::NullableBytes(forged); }, false, forged},
      {"record expiry changed, encoding kept", [](ServiceRequest& q) { q.ExpiresAtMS -= 1; }, false,
       proof},
      {"expiry changed in record and encoding", [](ServiceRequest& q) { q.ExpiresAtMS -= 1; }, true,
       proof},
  };
  for (const Case& c : cases) {
    amend(c.change, c.reencode);
    // The last case is a valid request of its own: its first match verifies
    // it afresh, the second is answered from the first.
    const bool valid = std::string_view(c.name) == "expiry changed in record and encoding";
    EXPECT_EQ(matches(c.payload), valid) << c.name;
    EXPECT_EQ(matches(c.payload), valid) << c.name;
    amend([](ServiceRequest&) {}, false);
    EXPECT_TRUE(matches(proof)) << c.name;
  }
}

TEST_F(RelayTicketTest, PrepareVariantsCheckTheirInputs) {
  auto gate = std::make_shared<admittingGate>();
  const base::Bytes release(200, 0x52), release8192(8192, 0x52), release8193(8193, 0x52);
  const std::string grant8192(8192, 'g'), grant8193(8193, 'g');
  struct Case {
    const char* name;
    std::function<base::Result<PreparedRendezvousTicket>()> prepare;
    const base::Error* want;  // null: accepted
  };
  const Case cases[] = {
      {"local owner", [&] { return PrepareRendezvousTicketWithLocalOwner(*client, proof, gate); },
       nullptr},
      {"local owner without gate",
       [&] { return PrepareRendezvousTicketWithLocalOwner(*client, proof, nullptr); },
       &ErrAccountAdmissionChanged},
      {"account",
       [&] { return PrepareAccountRendezvousTicket(*client, proof, "grant", release, gate); },
       nullptr},
      {"account without grant",
       [&] { return PrepareAccountRendezvousTicket(*client, proof, "", release, gate); },
       &ErrAccountRelayAuthorizationUnavailable},
      // Each bound on its own: both at 8192 bytes would pass the request's
      // encoded size limit.
      {"installation grant 8192",
       [&] {
         return PrepareInstallationRendezvousTicket(*client, proof, grant8192, release, gate);
       },
       nullptr},
      {"installation release 8192",
       [&] {
         return PrepareInstallationRendezvousTicket(*client, proof, "grant", release8192, gate);
       },
       nullptr},
      {"installation grant 8193",
       [&] {
         return PrepareInstallationRendezvousTicket(*client, proof, grant8193, release, gate);
       },
       &ErrInstallationRelayAuthorizationUnavailable},
      {"installation release 8193",
       [&] {
         return PrepareInstallationRendezvousTicket(*client, proof, "grant", release8193, gate);
       },
       &ErrInstallationRelayAuthorizationUnavailable},
      {"installation, both 8192",
       [&] {
         return PrepareInstallationRendezvousTicket(*client, proof, grant8192, release8192, gate);
       },
       &ErrInstallationRelayAuthorizationUnavailable},
      {"installation without gate",
       [&] {
         return PrepareInstallationRendezvousTicket(*client, proof, "grant", release, nullptr);
       },
       &ErrInstallationRelayAuthorizationUnavailable},
      {"installation, proof refused",
       [&] {
         return PrepareInstallationRendezvousTicket(*client, base::Bytes(64, 1), "grant", release,
                                                    gate);
       },
       &ErrInstallationRelayAuthorizationUnavailable},
      {"plain, proof refused", [&] { return PrepareRendezvousTicket(*client, base::Bytes(64, 1)); },
       &ErrRelayAuthorizationUnavailable},
  };
  for (const Case& c : cases) {
    auto got = c.prepare();
    if (c.want == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_TRUE(got->request->accountWriteGate) << c.name;
      EXPECT_FALSE(got->use->claimed) << c.name;
    } else {
      EXPECT_RESULT_ERROR(got, *c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace cspregistryv2
