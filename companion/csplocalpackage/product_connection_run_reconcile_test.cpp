// The settlement of an interrupted product enrolment, in process: a first
// attempt's controller enrols but its acknowledgement of the receipt never
// arrives; the next attempt's controller joins to reconcile, sends the
// candidate it kept of that enrolment, gets the companion's signed answer
// and hangs up, and the run ends asking for fresh connection information.
// The package prepares both attempts itself against the fake registry, and
// one fake relay serves every registration: a product relay (TLS and a
// WebSocket), and a plain TCP one.
#include <gtest/gtest.h>

#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/product_attempt_testing.h"
#include "companion/csplocalpackage/product_relay_rendezvous.h"
#include "companion/cspreconcile/reconcile.h"
#include "companion/cspreconcile/records.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "testkit/error_assert.h"
#include "testkit/reconcile_agent.h"

namespace csplocalpackage {
namespace {

// The parameter: whether the relay is reached over a WebSocket. The run's
// end waits for the controller's hang-up, which the relay passes on as a
// normal close over a WebSocket and as the end of stream over TCP.
class ProductConnectionRunReconcileTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scene.Start(/*webSocket=*/GetParam(), /*closeNormally=*/true));
  }

  // The request naming `candidate`, bound to the reconciliation join's transcript.
  cspreconcile::RequestBody RequestFor(const cspreconcile::Candidate& candidate,
                                       const testkit::JoinAgent& join) {
    cspreconcile::RequestBody body;
    body.Domain = std::string(cspreconcile::kRequestDomain);
    body.Version = 1;
    body.Kind = std::string(cspreconcile::kRequestKind);
    body.TranscriptHash = base::NullableBytes(base::ByteView(join.TranscriptHash()));
    body.Challenge = base::NullableBytes(base::Bytes(32, 0xE2));
    body.IssuedAtMS = scene.NowMS() - 1000;
    body.DeadlineMS = body.IssuedAtMS + 300000;
    body.AgentFingerprint = scene.controller.Fingerprint;
    body.CompanionFingerprint = scene.companion.Fingerprint;
    body.Candidates.push_back({base::NullableBytes(base::ByteView(
                                   ASSERT_VALUE(cspreconcile::CandidateDigest(candidate)))),
                               candidate.EnrollmentID, candidate.CredentialGeneration,
                               candidate.CredentialIdentifier, candidate.LoginHandle});
    return body;
  }

  testing_util::ProductAttemptScene scene;
};

TEST_P(ProductConnectionRunReconcileTest, AnUnacknowledgedEnrolmentIsSettledByTheNextAttempt) {
  // The first attempt: the controller enrols, checks the receipt and leaves
  // without acknowledging it.
  const auto first = ASSERT_VALUE(scene.Prepare());
  const auto firstConfig = ASSERT_VALUE(scene.Config());
  testing_util::ProductAttemptRun firstRun(*scene.pkg, base::Context::Background(), firstConfig);
  ASSERT_TRUE(firstRun.WaitPublished()) << firstRun.Join().Message();
  auto joined =
      ASSERT_VALUE(scene.JoinAndEnroll(first, scene.Intent(firstConfig), /*acknowledge=*/false));
  (void)joined.stream->Close();
  EXPECT_TRUE(firstRun.Join()) << "an enrolment left unacknowledged does not end the run well";
  const cspreconcile::Candidate candidate = ASSERT_VALUE(
      testkit::ProductEnrolmentCandidate(*joined.enroll, scene.controller, scene.companion));

  // The next attempt, on the new connection information its preparation issues.
  const auto second = ASSERT_VALUE(scene.Prepare());
  EXPECT_NE(base::ToBytes(second.body.ConnectionInfoID),
            base::ToBytes(first.body.ConnectionInfoID));
  const auto config = ASSERT_VALUE(scene.Config());
  auto intent = scene.Intent(config);
  intent.Mode = std::string(cspwire::kJoinModeReconcilePrepared);
  testing_util::ProductAttemptRun run(*scene.pkg, base::Context::Background(), config);
  ASSERT_TRUE(run.WaitPublished()) << run.Join().Message();
  auto stream = ASSERT_VALUE(scene.DialRoute(second));
  testkit::JoinAgent join(scene.trust.Key("controller-a").privateKey.view(), intent);
  base::Result<cspreconcile::ResponseBody> response = base::Fail("not read");
  if (base::Error err = join.RunToReadyAck(*stream, *stream)) {
    ADD_FAILURE() << "reconciliation join: " << err.Message();
  } else {
    testkit::ReconcileAgent agent(join, scene.trust.Key("controller-a").privateKey.view());
    base::Error sent = agent.Send(*stream, RequestFor(candidate, join), {candidate});
    EXPECT_FALSE(sent) << sent.Message();
    response = agent.ReadResponse(*stream, scene.companion.IdentityKey.view());
  }
  // The controller hangs up once it has the answer; the run waits for that.
  (void)stream->Close();
  EXPECT_EQ(run.Join().Message(),
            "prepared reconciliation completed; fresh ConnectionInfo required");
  ASSERT_TRUE(response) << response.error().Message();
  ASSERT_EQ(response->Outcomes.size(), 1u);
  EXPECT_EQ(response->Outcomes[0].State, cspreconcile::kStatePendingCleared);
  EXPECT_EQ(scene.joinPrompts.load(), 2) << "the enrolment's Join and the reconciliation's";
  EXPECT_EQ(scene.loginPrompts.load(), 0);
  // That connection information is spent too.
  EXPECT_RESULT_ERROR(scene.pkg->claimProductConnectionForRun(), ErrProductConnectionNotPrepared);
}

INSTANTIATE_TEST_SUITE_P(Relays, ProductConnectionRunReconcileTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WebSocket" : "Tcp";
                         });

}  // namespace
}  // namespace csplocalpackage
