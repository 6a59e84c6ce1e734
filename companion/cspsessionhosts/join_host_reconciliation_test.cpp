// The Join host's prepared reconciliation over loopback TCP: an enrolment
// left before the controller's acknowledgement is settled by testkit's
// ReconcileAgent after a reconciliation join.
#include <gtest/gtest.h>

#include <thread>

#include "base/testing/manual_clock.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspreconcile/records.h"
#include "companion/cspsessionhosts/join_host.h"
#include "companion/cspsupervisor/reconcile_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_session_host_runtime.h"
#include "testkit/reconcile_agent.h"

namespace cspsessionhosts {
namespace {

using Answer = std::tuple<std::string, std::string, bool, base::Error>;

class JoinHostReconciliationTest : public cspsupervisor::testing_util::ReconcileVaultTest {
 protected:
  cspreconcile::RequestBody RequestFor(const cspreconcile::Candidate& c,
                                       const testkit::JoinAgent& join) {
    const std::int64_t now = ASSERT_VALUE(ReconcileTime().UnixMillis());
    cspreconcile::RequestBody body;
    body.Domain = std::string(cspreconcile::kRequestDomain);
    body.Version = 1;
    body.Kind = std::string(cspreconcile::kRequestKind);
    body.TranscriptHash = base::NullableBytes(base::ByteView(join.TranscriptHash()));
    body.Challenge = base::NullableBytes(base::Bytes(32, 0xE2));
    body.IssuedAtMS = static_cast<std::uint64_t>(now - 1000);
    body.DeadlineMS = body.IssuedAtMS + 300000;
    body.AgentFingerprint = e.agent.Fingerprint;
    body.CompanionFingerprint = e.companion.Fingerprint;
    body.Candidates.push_back(
        {base::NullableBytes(base::ByteView(ASSERT_VALUE(cspreconcile::CandidateDigest(c)))),
         c.EnrollmentID, c.CredentialGeneration, c.CredentialIdentifier, c.LoginHandle});
    return body;
  }

  base::ManualContinuousClock continuous{base::ContinuousTime::FromNanos(5'000'000'000)};
  base::ManualWallClock wall{base::WallTime::FromUnixMillis(1767225600000)};
};

TEST_F(JoinHostReconciliationTest, APreparedEnrolmentIsSettledOverTheHost) {
  Enroll(Until::kReceipt);
  const cspreconcile::Candidate candidate = CandidateOf();
  wall.Set(ReconcileTime());
  auto runtime = ASSERT_VALUE(testkit::FakeSessionHostRuntime::New(
      {.MaximumAttachments = 1}, &Persistence(), continuous, wall));

  JoinHostConfig hc;
  hc.Companion = e.companion;
  hc.CompanionPrivate = base::SecretBytes(e.fx.companionKey.privateKey.view());
  const auto joinNow =
      cspjoinflow::Time::FromUnixNanos(static_cast<std::int64_t>(e.fx.intent.IssuedAtMS) * 1000000);
  hc.AuthenticateIntent = [this, joinNow](const base::Context&, base::ByteView, cspjoinflow::Time) {
    return cspjoinruntime::NewAuthenticatedBinding(
        [joinNow](const cspjoinruntime::CommitStep& step) { return step(joinNow); }, e.agent);
  };
  hc.ResolveAgent = [this](const base::Context&,
                           const cspjoinflow::OfferSummary&) -> base::Result<cspidentity::Binding> {
    return e.agent;
  };
  hc.AcceptNew = true;
  hc.MaximumPending = 4;
  hc.ServerSetup.PublicBytes = e.setup.PublicBytes;
  hc.ServerSetup.SecretBytes = e.setup.SecretBytes.Clone();
  hc.ServerSetup.ID = e.setup.ID;
  hc.CredentialGeneration = 1;
  hc.Now = [this] { return ReconcileTime(); };
  auto host = ASSERT_VALUE(NewJoinHost(runtime, std::move(hc), nullptr));

  auto request = attachsupervisor::testing_util::FullRequest();
  request.Realm = e.companion.Realm;
  std::copy_n(e.companion.Fingerprint.view().begin(), 32, request.CompanionIdentity.begin());
  request.CompanionPublicID = e.companion.PublicID;
  request.CompanionName = e.companion.DisplayName;
  JoinEnrollmentConfig config;
  config.Consent = request;
  bool reconciliation = false;
  config.Confirm = [&](const base::Context&, const JoinConsentPrompt& p) -> Answer {
    reconciliation = p.Reconciliation;
    return {p.SAS, "numeric_comparison", true, base::Error()};
  };
  config.Timeout = std::chrono::seconds(30);
  config.Now = [this] { return ReconcileTime(); };

  auto listener = ASSERT_VALUE(
      cspcarrier::TCPListener::Listen({*cspconnectioninfo::ParseIPAddress("127.0.0.1"), 0}));
  cspwire::JoinIntentBody intent = e.fx.intent;
  intent.Mode = std::string(cspwire::kJoinModeReconcilePrepared);
  intent.IntentID = base::NullableBytes(base::Bytes(32, 0x7E));
  testkit::JoinAgent join(e.fx.agentKey.privateKey.view(), intent);
  base::Result<cspreconcile::ResponseBody> response = base::Fail("not read");
  std::jthread controller([&] {
    auto s = ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), listener->Addr()));
    ASSERT_FALSE(join.RunToReadyAck(*s, *s));
    testkit::ReconcileAgent agent(join, e.fx.agentKey.privateKey.view());
    ASSERT_FALSE(agent.Send(*s, RequestFor(candidate, join), {candidate}));
    response = agent.ReadResponse(*s, e.companion.IdentityKey);
  });
  auto accepted = ASSERT_VALUE(listener->Accept(base::Context::Background()));
  std::shared_ptr<cspcarrier::Conn> conn(std::move(accepted));
  base::Error err = host->RunPreparedReconciliation(conn, std::move(config));
  (void)conn->CloseWrite();  // a refused run ends the controller's wait
  controller.join();
  (void)conn->Close();
  ASSERT_FALSE(err) << err;
  EXPECT_TRUE(reconciliation);
  ASSERT_TRUE(response) << response.error();
  ASSERT_EQ(response->Outcomes.size(), 1u);
  EXPECT_EQ(response->Outcomes[0].State, cspreconcile::kStatePendingCleared);
  EXPECT_TRUE(ASSERT_VALUE(Persistence().PendingPreparedReconciliationCleanup()).empty());
  listener->Close();
  runtime->Close();
}

}  // namespace
}  // namespace cspsessionhosts
