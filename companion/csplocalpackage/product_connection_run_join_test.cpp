// The product connection run through its Join and post-join Login, in
// process: the real package with its real post-join owner, the fake registry
// and one fake relay serving the rendezvous and the post-join endpoints on
// loopback. The test plays the controller: it reaches the run's initial relay
// channel, joins and enrols there, then logs in on the primary post-join
// endpoint the enrolment registered and calls the companion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "companion/cspapplication/envelope.h"
#include "companion/cspcarrier/buffered_reader.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionrecords/bound_native_caller_testing.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/csplocalpackage/companion_post_join_owner.h"
#include "companion/csplocalpackage/product_attempt_testing.h"
#include "companion/csplocalpackage/product_relay_rendezvous.h"
#include "companion/csplocalpackage/product_relay_scene_testing.h"
#include "companion/cspreconcile/cspreconcile_testing.h"
#include "companion/csprelay/handshake.h"
#include "companion/csprelay/stream.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsessionhosts/login_host_types.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/linkapi/call.h"
#include "testkit/application_controller.h"
#include "testkit/enroll_agent.h"
#include "testkit/error_assert.h"
#include "testkit/fake_native_caller.h"
#include "testkit/fake_startup_tracker.h"
#include "testkit/join_agent.h"
#include "testkit/lan_controller_intents.h"
#include "testkit/login_driver.h"
#include "testkit/reconcile_agent.h"
#include "testkit/trust_factory_runtime.h"

namespace csplocalpackage {
namespace {

using namespace std::chrono_literals;
using JoinAnswer = std::tuple<std::string, std::string, bool, base::Error>;

constexpr std::string_view kPassword = "correct horse battery staple";
// The pairing category of a Join refused before its offer.
constexpr std::string_view kOfferNotSent =
    "Pairing blocked: the authenticated offer could not be prepared or sent.";

// Reads until the far end closes.
void WaitClosed(cspcarrier::Conn& c) {
  std::uint8_t b[64];
  while (c.Read(base::MutableByteView(b, sizeof b)).n > 0) {
  }
}

// The controller's end of a relay registration the fake relay handed over:
// relay protocol 2 frames over it.
std::unique_ptr<cspcarrier::Conn> RelayStream(std::unique_ptr<cspcarrier::Conn> carrier) {
  auto reader =
      std::make_unique<cspcarrier::BufferedReader>(*carrier, csprelay::kCarrierReaderSize);
  return csprelay::newStream(std::move(carrier), std::move(reader));
}

class ProductConnectionRunJoinTest : public testing_util::ProductRelaySceneTest {
 protected:
  void ConfigureRelay(testkit::FakeRelayOptions& o) override { o.postJoinToo = true; }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProductRelaySceneTest::SetUp());
    auto sample = ASSERT_VALUE(pkg->issuance().sample());
    postJoin = ASSERT_VALUE(newCompanionPostJoinOwner(pkg.get(), scene.Connection, nullptr,
                                                      scene.Trust, release, sample.wall));
    const cspidentity::Binding& companion = scene.Issuer.Companion;
    agent = trust.Identity("controller-a", cspidentity::kKindAgent, companion.Realm.text(),
                           987654321, "Help desk", 1, nowMS - 60000);
    native->Reply = [](const base::Context&, const testkit::NativeCallSeen&) {
      return base::Result<std::string>(
          testkit::FakeNativeCaller::CompletedReply(R"({"lines":["hi"]})"));
    };
  }
  void TearDown() override {
    if (postJoin) postJoin->Close();
    ProductRelaySceneTest::TearDown();
  }

  // The scene's connection with the real post-join owner, made current as
  // preparation leaves it.
  void Install() {
    auto c = SceneConnection();
    c->postJoin = postJoin;
    // What the companion handed out; the publication checks compare its digest.
    c->envelope = base::ToBytes("the scene's signed connection information");
    ASSERT_FALSE(pkg->installProductConnection(c, nullptr));
  }

  cspsessionhosts::ProductRunConfig Config() {
    const auto now = cspcompanionrecords::MaintenanceInstant(std::chrono::milliseconds(nowMS));
    cspsessionhosts::LocalJoinConsent join =
        [this](const base::Context&, const cspsessionhosts::JoinConsentPrompt& p) -> JoinAnswer {
      joinPrompts.fetch_add(1);
      {
        std::lock_guard lock(mu);
        shownSAS = p.SAS;
      }
      if (base::Error err = p.Access->Select(true, "view")) return {"", "", false, err};
      return {p.SAS, "numeric_comparison", true, base::Error()};
    };
    cspsessionhosts::LocalLoginConsent login =
        [this](const base::Context&, const cspsessionhosts::LoginConsentPrompt& p) {
          loginPrompts.fetch_add(1);
          return std::tuple<bool, base::Error>{true, p.Access->Select(true, "view")};
        };
    auto config =
        cspsessionhosts::NewMaintenanceProductRunConfig(now, now + 1h, join, login, caller);
    EXPECT_TRUE(config) << testkit::ErrorOf(config);
    if (!config) return cspsessionhosts::ProductRunConfig{};
    config->startupAttempt = attempt;
    return *config;
  }

  // The controller's Join intent naming a "qs-desktop" release of the
  // embedded set's root and the run's grant.
  cspwire::JoinIntentBody Intent(const cspsessionhosts::ProductRunConfig& config) {
    auto intent = trust.JoinIntent(agent, scene.Issuer.Companion, nowMS);
    auto grant = cspsupervisor::EffectiveGrantDigest(config.Consent.CanonicalGrant);
    EXPECT_TRUE(grant);
    if (grant) intent.RequestedGrantDigest = base::NullableBytes(base::ByteView(*grant));
    intent.AgentProductRelease = base::NullableBytes(trust.SignRelease(
        "root-a",
        trust.ReleaseBody("root-a", "qs-desktop", testkit::TrustFactory::kTestDesktopMinimum,
                          {{"qs-companion", 1}})));
    return intent;
  }

  // The controller's Join with enrolment on the run's initial relay channel.
  base::Result<testing_util::ProductJoinedController> JoinAndEnroll(
      const cspwire::JoinIntentBody& intent) {
    auto peer = relay->NextPeer(30s);
    if (!peer) return base::Fail(peer.error());
    return testing_util::ProductJoinAndEnrollOver(RelayStream(std::move(*peer)), trust,
                                                  "controller-a", intent, agent,
                                                  scene.Issuer.Companion, kPassword);
  }

  // Logs in on the primary post-join endpoint; the committed channel, or
  // null (the failure recorded).
  std::unique_ptr<testkit::ApplicationController> LogIn(
      const testing_util::ProductJoinedController& joined) {
    auto endpoint = relay->PairWaiting(30s);
    EXPECT_TRUE(endpoint) << testkit::ErrorOf(endpoint);
    if (!endpoint || !*endpoint) return nullptr;
    auto app =
        testing_util::ProductLogInOver(RelayStream(std::move(*endpoint)), trust, "controller-a",
                                       joined, scene.Issuer.Companion, kPassword);
    EXPECT_TRUE(app) << testkit::ErrorOf(app);
    return app ? std::move(*app) : nullptr;
  }

  std::shared_ptr<companionPostJoinOwner> postJoin;
  cspidentity::Binding agent;
  std::shared_ptr<testkit::FakeNativeCaller> native =
      std::make_shared<testkit::FakeNativeCaller>("link-none");
  std::shared_ptr<cspcompanionrecords::testing::BoundNativeCaller> caller =
      std::make_shared<cspcompanionrecords::testing::BoundNativeCaller>(native);
  testkit::FakeStartupTracker tracker;
  std::shared_ptr<testkit::FakeStartupAttempt> attempt = tracker.BeginFake([] {});
  std::atomic<int> joinPrompts{0}, loginPrompts{0};
  std::mutex mu;
  std::string shownSAS;  // guarded by mu
};

// The whole attempt: the relay opens, the route is published, the
// controller joins with enrolment and is allowed, the enrolment registers
// the primary post-join endpoint, the controller logs in there (the Join's
// approval stands for the Login's consent), one call is answered, and the
// run ends when the controller closes its channel.
TEST_F(ProductConnectionRunJoinTest, AJoinWithEnrolmentThenThePostJoinLoginServesACall) {
  ASSERT_NO_FATAL_FAILURE(Install());
  const cspsessionhosts::ProductRunConfig config = Config();
  const auto intent = Intent(config);
  std::mutex seenMu;
  std::vector<std::string> seen;
  auto note = [&](std::string what) {
    std::lock_guard lock(seenMu);
    seen.push_back(std::move(what));
    return base::Error();
  };
  base::Error got;
  std::jthread runner([&] {
    got = pkg->RunProductConnectionObserved(
        base::Context::Background(), [&] { return note("relay_opened"); },
        [&] { return note("published"); }, [&] { return note("ready"); }, config);
  });
  auto joined = JoinAndEnroll(intent);
  ASSERT_TRUE(joined) << testkit::ErrorOf(joined);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(shownSAS, joined->join->SAS())
        << "the prompt shows the comparison code the controller computed";
  }
  auto app = LogIn(*joined);
  if (!app) {
    runner.join();
    FAIL() << "the run: " << got.Message();
  }
  EXPECT_EQ(testing_util::ProductReadCall(*app), "completed");
  EXPECT_EQ(testing_util::ProductEndSession(*app), "completed");
  app->CloseWrite();
  runner.join();

  EXPECT_FALSE(got) << got.Message();
  EXPECT_EQ(seen, (std::vector<std::string>{"relay_opened", "published", "ready"}));
  EXPECT_EQ(joinPrompts.load(), 1);
  EXPECT_EQ(loginPrompts.load(), 0) << "the first Login after the Join asks nobody";
  {
    std::lock_guard lock(native->Mu);
    ASSERT_EQ(native->Seen.size(), 2u);  // the call, then the session's end
    EXPECT_EQ(native->Seen[0].Operation, "exec.read");
  }
  // Start-up progress: classified, the Join's consent, the Login; published
  // by the readiness step and finished when the run returned.
  EXPECT_EQ(attempt->Phases(), (std::vector<int>{1, 2, 3, 2, 4}));
  EXPECT_TRUE(attempt->Published());
  EXPECT_TRUE(attempt->Finished());
  // The connection was retired and its issuance record moved on.
  EXPECT_RESULT_ERROR(pkg->claimProductConnectionForRun(), ErrProductConnectionNotPrepared);
  EXPECT_ERROR(pkg->issuance().requireActiveProjection(lease, projection),
               cspcompanionrecords::ErrIssuanceAuthorityUnavailable);
}

// The phone's enrolment: after the Join the run keeps its hosts, and so
// the primary post-join endpoint the enrolment registered, until its context
// ends; no Login host serves that endpoint and no start-up attempt is begun.
TEST_F(ProductConnectionRunJoinTest, EnrolmentOnlyKeepsItsHostsUntilTheContextEnds) {
  ASSERT_NO_FATAL_FAILURE(Install());
  auto startup = std::make_shared<testkit::FakeStartupTracker>();
  cspsessionhosts::ProductRunConfig config = Config().WithStartupProgress(startup);
  config.startupAttempt = nullptr;
  const auto intent = Intent(config);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> returned{false};
  base::Error got;
  std::jthread runner([&, ctx = ctx] {
    got = pkg->runProductConnection(ctx, true, nullptr, nullptr, nullptr, config);
    returned = true;
  });
  auto joined = JoinAndEnroll(intent);
  ASSERT_TRUE(joined) << testkit::ErrorOf(joined);
  // The endpoint waits, held by the Join host's post-join owner.
  EXPECT_EQ(relay->PostJoinWaiting(), 1u);
  auto endpoint = ASSERT_VALUE(relay->PairWaiting(30s));
  ASSERT_TRUE(endpoint);
  EXPECT_FALSE(returned.load()) << "the run ended before its context";
  cancel();
  runner.join();
  EXPECT_ERROR(got, base::ErrCanceled);
  // The run's clean-up closed the endpoint with the Join host.
  WaitClosed(*endpoint);
  EXPECT_EQ(joinPrompts.load(), 1);
  EXPECT_EQ(loginPrompts.load(), 0);
  EXPECT_FALSE(startup->Latest()) << "no start-up attempt in enrolment-only mode";
  EXPECT_RESULT_ERROR(pkg->claimProductConnectionForRun(), ErrProductConnectionNotPrepared);
}

// A reconciliation Join whose candidate carries route evidence this
// companion never signed: the host refuses it, the controller gets no
// response, and the run ends with the host's error unchanged (not the text
// of a settled reconciliation).
TEST_F(ProductConnectionRunJoinTest, APreparedReconciliationOfForeignEvidenceFailsUnchanged) {
  ASSERT_NO_FATAL_FAILURE(Install());
  cspsessionhosts::ProductRunConfig config = Config();
  std::atomic<bool> reconciliation{false};
  config.ConfirmJoin = [&](const base::Context&,
                           const cspsessionhosts::JoinConsentPrompt& p) -> JoinAnswer {
    joinPrompts.fetch_add(1);
    reconciliation = p.Reconciliation;
    return {p.SAS, "numeric_comparison", true, base::Error()};
  };
  auto intent = Intent(config);
  intent.Mode = std::string(cspwire::kJoinModeReconcilePrepared);
  intent.IntentID = base::NullableBytes(base::Bytes(32, 0x7E));
  base::Error got;
  std::jthread runner(
      [&] { got = pkg->RunProductConnection(base::Context::Background(), config); });
  auto peer = ASSERT_VALUE(relay->NextPeer(30s));
  auto stream = RelayStream(std::move(peer));
  testkit::JoinAgent join(trust.Key("controller-a").privateKey.view(), intent);
  base::Error joinErr = join.RunToReadyAck(*stream, *stream);
  EXPECT_FALSE(joinErr) << joinErr.Message();
  if (!joinErr) {
    cspreconcile::Candidate candidate = cspreconcile::fixture::MakeCandidate(1);
    cspreconcile::RequestBody body;
    body.Domain = std::string(cspreconcile::kRequestDomain);
    body.Version = 1;
    body.Kind = std::string(cspreconcile::kRequestKind);
    body.TranscriptHash = base::NullableBytes(base::ByteView(join.TranscriptHash()));
    body.Challenge = base::NullableBytes(base::Bytes(32, 0xE2));
    body.IssuedAtMS = nowMS - 1000;
    body.DeadlineMS = body.IssuedAtMS + 300000;
    body.AgentFingerprint = agent.Fingerprint;
    body.CompanionFingerprint = scene.Issuer.Companion.Fingerprint;
    body.Candidates.push_back({base::NullableBytes(base::ByteView(
                                   ASSERT_VALUE(cspreconcile::CandidateDigest(candidate)))),
                               candidate.EnrollmentID, candidate.CredentialGeneration,
                               candidate.CredentialIdentifier, candidate.LoginHandle});
    testkit::ReconcileAgent reconcile(join, trust.Key("controller-a").privateKey.view());
    base::Error sent = reconcile.Send(*stream, body, {candidate});
    EXPECT_FALSE(sent) << sent.Message();
    auto response = reconcile.ReadResponse(*stream, scene.Issuer.Companion.IdentityKey.view());
    EXPECT_FALSE(response) << "a refused reconciliation answers nothing";
  }
  (void)stream->Close();
  runner.join();
  EXPECT_EQ(got.Message(), "prepared reconciliation historical evidence rejected");
  EXPECT_TRUE(reconciliation.load());
  EXPECT_EQ(joinPrompts.load(), 1);
}

// Joins the run refuses before any prompt: the run ends with the Join's
// stage category and nothing of the cause.
class ProductConnectionRunJoinRefusedTest : public ProductConnectionRunJoinTest {
 protected:
  // Refuses the Join, the run's result.
  base::Error RefusedJoin(const cspwire::JoinIntentBody& intent,
                          const cspsessionhosts::ProductRunConfig& config) {
    base::Error got;
    std::jthread runner(
        [&] { got = pkg->RunProductConnection(base::Context::Background(), config); });
    auto peer = relay->NextPeer(30s);
    EXPECT_TRUE(peer) << testkit::ErrorOf(peer);
    if (peer) {
      auto stream = RelayStream(std::move(*peer));
      testkit::JoinAgent join(trust.Key("controller-a").privateKey.view(), intent);
      EXPECT_TRUE(join.RunToReadyAck(*stream, *stream)) << "the Join went through";
      (void)stream->Close();
    }
    runner.join();
    return got;
  }
};

// A controller release valid only as "qs-relay" is no partner's.
TEST_F(ProductConnectionRunJoinRefusedTest, AControllerReleaseOfNoPartnerProduct) {
  ASSERT_NO_FATAL_FAILURE(Install());
  const cspsessionhosts::ProductRunConfig config = Config();
  auto intent = Intent(config);
  intent.AgentProductRelease = base::NullableBytes(trust.SignRelease(
      "root-a", trust.ReleaseBody("root-a", "qs-relay", testkit::TrustFactory::kTestRelayMinimum,
                                  {{"qs-companion", 1}})));
  // The authenticated-agent observer's media owner admits only the three
  // partner products, so the Join stops at the controller's authentication.
  const base::Error got = RefusedJoin(intent, config);
  EXPECT_EQ(got.Message(), "Pairing blocked: the controller identity could not be authenticated.");
  EXPECT_EQ(joinPrompts.load(), 0);
}

// With an embedded profile whose account authority admits runtime leases,
// every Join must carry a customer runtime reservation: one without is
// refused.
class ProductConnectionRunCustomerRuntimeTest : public ProductConnectionRunJoinRefusedTest {
 protected:
  void SetUp() override {
    const std::uint64_t now = std::uint64_t(*base::SystemWallClock().Now().UnixMillis());
    embeddedAuthorities = {
        testkit::RuntimeAuthority(trust, testkit::kRuntimePrincipalIssuer, now / 1000)};
    ProductConnectionRunJoinTest::SetUp();
  }
};

TEST_F(ProductConnectionRunCustomerRuntimeTest, AJoinWithoutAReservationIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Install());
  const cspsessionhosts::ProductRunConfig config = Config();
  const base::Error got = RefusedJoin(Intent(config), config);
  EXPECT_EQ(got.Message(), kOfferNotSent);
  EXPECT_EQ(joinPrompts.load(), 0);
}

}  // namespace
}  // namespace csplocalpackage
