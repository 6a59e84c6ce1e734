// The host's own run callbacks over the real Join host and testkit's
// JoinAgent: the consent and attachment decision's table, and the steps
// called with a run of the test's own where no controller can reach them.
#include "companion/cspsessionhosts/join_run_callbacks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <vector>

#include "companion/cspcarrier/consent_read_ahead.h"
#include "companion/cspcompanionrecords/customer_runtime_time.h"
#include "companion/cspsessionhosts/join_host_run_testing.h"
#include "companion/cspsessionhosts/local_access_selection.h"

namespace cspsessionhosts {
namespace {

using testing::Answer;
using testing::kChosen;

constexpr std::string_view kWithoutComparison = "displayed_without_human_comparison";

// Compares the four values, the error by its text.
void ExpectAnswer(const Answer& got, const Answer& want) {
  EXPECT_EQ(std::get<0>(got), std::get<0>(want));
  EXPECT_EQ(std::get<1>(got), std::get<1>(want));
  EXPECT_EQ(std::get<2>(got), std::get<2>(want));
  EXPECT_EQ(std::get<3>(got).Message(), std::get<3>(want).Message());
}

// The product's continuation dialog, answering as it is told.
class countingConfirmer final : public maintenanceContinuationConfirmer {
 public:
  explicit countingConfirmer(base::Result<bool> answer) : answer_(std::move(answer)) {}
  base::Result<bool> ConfirmMaintenanceContinuation(const base::Context& ctx,
                                                    const csplocalaccess::Session& access,
                                                    std::size_t attached,
                                                    base::WallTime expiry) override {
    asked_.fetch_add(1);
    lastDeadline = ctx.Deadline().has_value();
    lastAccess = access;
    lastAttached = attached;
    lastExpiry = expiry;
    return answer_;
  }
  int Asked() const { return asked_.load(); }

  bool lastDeadline = false;
  csplocalaccess::Session lastAccess;
  std::size_t lastAttached = 0;
  base::WallTime lastExpiry;

 private:
  const base::Result<bool> answer_;
  std::atomic<int> asked_{0};
};

// A connection that offers the pending-consent read-ahead, answering as told.
class readAheadConn final : public cspcompanionrecords::testing::ForwardingConn,
                            public cspcarrier::PendingConsentReadAhead {
 public:
  readAheadConn(std::shared_ptr<cspcarrier::Conn> inner, base::Error fails)
      : ForwardingConn(std::move(inner)), fails_(std::move(fails)) {}
  ReadAheadStart BeginPendingConsentReadAhead() override {
    begun.fetch_add(1);
    return {!fails_, fails_};
  }

  std::atomic<int> begun{0};

 private:
  const base::Error fails_;
};

class JoinRunCallbacksTest : public testing::JoinRunScene {
 protected:
  // A controller whose intent has its own ID and, when given, its own expiry.
  void NewAgent(std::uint8_t id, std::optional<std::int64_t> expiresAfterIssueMS = std::nullopt) {
    cspwire::JoinIntentBody intent = e.fx.intent;
    intent.IntentID = base::NullableBytes(base::Bytes(32, id));
    if (expiresAfterIssueMS)
      intent.ExpiresAtMS = intent.IssuedAtMS + static_cast<std::uint64_t>(*expiresAfterIssueMS);
    joinAgent = std::make_unique<testkit::JoinAgent>(e.fx.agentKey.privateKey.view(), intent);
  }
  std::function<void(cspcarrier::Conn&)> ToReadyAck() {
    return [this](cspcarrier::Conn& s) { (void)joinAgent->RunToReadyAck(s, s); };
  }
  // Counts the person's prompts; answers as RunConfig's default would.
  void CountPrompts() {
    Confirm = [this](const base::Context&, const JoinConsentPrompt& prompt) -> Answer {
      prompted.fetch_add(1);
      if (prompt.Access) (void)prompt.Access->Select(true, "view");
      return {prompt.SAS, "numeric_comparison", true, base::Error()};
    };
  }
  // A runtime that admits a second controller behind the cooperative
  // warning, with one controller attached already.
  void WithAttachedController() {
    runtime->Close();
    ASSERT_NO_FATAL_FAILURE(
        StartRuntime({.MaximumAttachments = 3, .CooperativePilot = true, .Revision = 7}));
    Build(recorded);
    NewAgent(0x51);
    ASSERT_TRUE(Join(RunConfig(), FullAgent()));
    ASSERT_EQ(runtime->supervisor()->ActiveAttachmentOverviews().size(), 1u);
  }

  std::shared_ptr<testkit::RecordingJoinRunCallbacks> recorded =
      std::make_shared<testkit::RecordingJoinRunCallbacks>();
  std::atomic<int> prompted{0};
};

TEST_F(JoinRunCallbacksTest, AnOfferExpiredAtTheDecisionIsRefusedWithoutAPrompt) {
  Build(recorded);
  CountPrompts();
  NewAgent(0x21, 1000);  // the offer ends at the decision time
  auto result = Join(RunConfig(), ToReadyAck());
  ASSERT_FALSE(result);
  auto answers = recorded->Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_ERROR(std::get<3>(answers[0]), ErrJoinOfferExpired);
  EXPECT_EQ(prompted.load(), 0);
  EXPECT_TRUE(runtime->Proposed().empty());
}

// The decision waits no longer than the offer lasts: a prompt that never
// answers is cancelled at the offer's expiry, and its late answer changes
// nothing.
TEST_F(JoinRunCallbacksTest, APromptThatNeverAnswersIsCancelledAtTheOffersExpiry) {
  Build(recorded);
  auto held = std::make_shared<HeldPrompts>(1);
  std::optional<base::ContinuousTime> deadline;
  HoldPrompts(held, [&](const base::Context& ctx) { deadline = ctx.Deadline(); });
  NewAgent(0x22, 2000);  // one second after the decision time
  const auto before = base::SystemContinuousClock().Now();
  auto result = Join(RunConfig(), ToReadyAck());
  const auto after = base::SystemContinuousClock().Now();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "Companion Join authentication failed");
  auto answers = recorded->Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_ERROR(std::get<3>(answers[0]), ErrJoinConsentCancelled);
  held->prompted.wait();
  ASSERT_TRUE(deadline);
  EXPECT_GE(*deadline, before + std::chrono::seconds(1));
  EXPECT_LE(*deadline, after + std::chrono::seconds(1));

  held->released.count_down();
  held->answered.wait();  // the prompt's task has its answer and ends
  EXPECT_TRUE(runtime->Proposed().empty());
  EXPECT_EQ(recorded->Answers().size(), 1u);
}

// A Join that continues a maintenance window is shown, not compared: alone
// it is allowed without any prompt, with agent use and no media.
TEST_F(JoinRunCallbacksTest, AMaintenanceContinuationAloneIsAllowedWithoutAPrompt) {
  Build(recorded);
  CountPrompts();
  testing::ContinuationScene s;
  auto request = s.Request(0);
  request.sourceExpiryMS = testing::kContinuationNowMS + 9 * 3600 * 1000;
  ASSERT_TRUE(s.Prepare(request, testing::ContinuationScene::RequestDigest(0)));
  auto confirmer = std::make_shared<countingConfirmer>(true);
  auto admission = std::make_shared<maintenanceJoinAdmission>(s.store, s.active, confirmer);
  ASSERT_FALSE(admission->authenticate(base::Context::Background(), s.Intent(0), s.now,
                                       s.join.AgentBinding()));
  auto config = RunConfig();
  config.maintenance = admission;
  auto result = Join(std::move(config), FullAgent());
  ASSERT_TRUE(result) << result.error();
  auto answers = recorded->Answers();
  ASSERT_EQ(answers.size(), 1u);
  ExpectAnswer(answers[0], {"", std::string(kWithoutComparison), true, base::Error()});
  EXPECT_EQ(prompted.load(), 0);
  EXPECT_EQ(confirmer->Asked(), 0);
  auto used = ConsumeApproval(result->AttachmentID);
  ASSERT_TRUE(used.ok);
  EXPECT_EQ(used.session.Policy, (csplocalaccess::Policy{true, "none"}));
  admission->close();
}

// Beside an attached controller the continuation asks its confirmer, never
// the person's prompt: allowed when it allows, a plain refusal when it
// refuses, and without a confirmer "maintenance continuation unavailable".
TEST_F(JoinRunCallbacksTest, AMaintenanceContinuationBesideAnotherControllerAsksItsConfirmer) {
  WithAttachedController();
  CountPrompts();
  struct Row {
    const char* name;
    std::shared_ptr<countingConfirmer> confirmer;
    Answer want;
  } rows[] = {
      {"confirmed",
       std::make_shared<countingConfirmer>(true),
       {"", std::string(kWithoutComparison), true, base::Error()}},
      {"refused", std::make_shared<countingConfirmer>(false), {"", "", false, base::Error()}},
      {"no confirmer", nullptr, {"", "", false, ErrMaintenanceContinuationUnavailable}},
  };
  std::uint8_t round = 0;
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ContinuationScene s;
    auto request = s.Request(0);
    request.sourceExpiryMS = testing::kContinuationNowMS + 9 * 3600 * 1000;
    ASSERT_TRUE(s.Prepare(request, testing::ContinuationScene::RequestDigest(0)));
    auto admission = std::make_shared<maintenanceJoinAdmission>(s.store, s.active, row.confirmer);
    ASSERT_FALSE(admission->authenticate(base::Context::Background(), s.Intent(0), s.now,
                                         s.join.AgentBinding()));
    NewAgent(static_cast<std::uint8_t>(0x60 + ++round));
    auto config = RunConfig();
    config.maintenance = admission;
    (void)Join(std::move(config), ToReadyAck());
    auto answers = recorded->Answers();
    ASSERT_EQ(answers.size(), 1u + round);
    ExpectAnswer(answers.back(), row.want);
    if (row.confirmer) {
      EXPECT_EQ(row.confirmer->Asked(), 1);
      EXPECT_TRUE(row.confirmer->lastDeadline) << "asked on the decision context";
      EXPECT_EQ(row.confirmer->lastAccess.Policy, (csplocalaccess::Policy{true, "none"}));
      EXPECT_TRUE(csplocalaccess::ValidConnectionLabel(row.confirmer->lastAccess.ConnectionLabel));
      EXPECT_FALSE(row.confirmer->lastAccess.ConnectionReceipt);
      EXPECT_EQ(row.confirmer->lastAttached, 1u);
      EXPECT_FALSE(row.confirmer->lastExpiry.IsZero());
    }
    admission->close();
  }
  EXPECT_EQ(prompted.load(), 0);
}

// An ordinary second controller sees the cooperative prompt with a copy of
// its candidate, and the count of those already attached.
TEST_F(JoinRunCallbacksTest, ASecondControllerIsShownTheCooperativePrompt) {
  WithAttachedController();
  std::optional<JoinConsentPrompt> shown;
  Confirm = [&](const base::Context&, const JoinConsentPrompt& prompt) -> Answer {
    shown = prompt;
    return {"", "", false, base::Error()};
  };
  NewAgent(0x70);
  ASSERT_FALSE(Join(RunConfig(), ToReadyAck()));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->OtherConnections, 1);
  ASSERT_TRUE(shown->Cooperative);
  EXPECT_EQ(shown->Cooperative->Candidate.ControllerFingerprint, shown->Offer.AgentFingerprint);
  EXPECT_EQ(shown->Candidate.ControllerFingerprint, shown->Offer.AgentFingerprint);
  EXPECT_EQ(shown->Cooperative->Overview.ActiveAttachments.size(), 1u);
  EXPECT_FALSE(shown->Reconciliation);
  ASSERT_TRUE(shown->Access);
  EXPECT_EQ(shown->Access->ConnectionLabel(),
            ASSERT_VALUE(csplocalaccess::ConnectionLabel(
                base::ByteView(shown->Transcript.data(), shown->Transcript.size()))));
  EXPECT_EQ(runtime->Proposed().size(), 1u);
}

// Before the person is asked the connection starts its read-ahead; one that
// cannot start it ends the decision before any prompt. The observer is told
// the label the person is shown.
TEST_F(JoinRunCallbacksTest, TheReadAheadStartsBeforeThePromptAndItsFailureEndsTheDecision) {
  Build(recorded);
  CountPrompts();
  struct Row {
    const char* name;
    base::Error fails;
    int prompts;
  } rows[] = {
      {"started", base::Error(), 1},
      {"refused", base::Error::Fixed("read-ahead refused"), 0},
  };
  std::uint8_t round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<readAheadConn> wrapped;
    Wrap = [&](std::shared_ptr<cspcarrier::Conn> inner) {
      wrapped = std::make_shared<readAheadConn>(std::move(inner), row.fails);
      return std::static_pointer_cast<cspcarrier::Conn>(wrapped);
    };
    std::vector<csplocalaccess::PresentationNotice> notices;
    auto config = RunConfig();
    config.observePresentation = [&](const csplocalaccess::PresentationNotice& n) {
      notices.push_back(n);
    };
    prompted = 0;
    NewAgent(static_cast<std::uint8_t>(0x30 + ++round));
    (void)Join(std::move(config), ToReadyAck());
    EXPECT_EQ(wrapped->begun.load(), 1);
    EXPECT_EQ(prompted.load(), row.prompts);
    auto answers = recorded->Answers();
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(round));
    if (row.fails)
      EXPECT_ERROR(std::get<3>(answers.back()), ErrJoinPendingConsentTransportUnavailable);
    else
      EXPECT_TRUE(std::get<2>(answers.back()));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].Version, 1u);
    const auto& transcript = joinAgent->TranscriptHash();
    EXPECT_EQ(notices[0].ConnectionLabel,
              ASSERT_VALUE(csplocalaccess::ConnectionLabel(
                  base::ByteView(transcript.data(), transcript.size()))));
    EXPECT_FALSE(notices[0].Card);
  }
}

// A host that requires a customer runtime: the controller's offer without a
// policy never reaches the person, and a decision without an admission is
// refused.
TEST_F(JoinRunCallbacksTest, ARequiredCustomerRuntimeWithoutPolicyIsRefused) {
  auto config = HostConfig();
  config.requireCustomerRuntime = true;
  host = ASSERT_VALUE(NewJoinHost(runtime, std::move(config), recorded));
  CountPrompts();
  ASSERT_FALSE(Join(RunConfig(), ToReadyAck()));
  EXPECT_EQ(prompted.load(), 0);
  EXPECT_TRUE(runtime->Proposed().empty());

  // The decision itself, on a run of the test's own.
  auto run = std::make_shared<JoinRun>();
  run->Context = base::Context::Background();
  run->Request = Request();
  run->GrantDigest = ASSERT_VALUE(joinConsentTarget(run->Request, e.companion));
  cspjoinflow::OfferSummary offer;
  offer.AgentPublicID = e.agent.PublicID;
  offer.AgentDisplayName = e.agent.DisplayName;
  std::copy_n(e.agent.Fingerprint.view().begin(), 32, offer.AgentFingerprint.begin());
  offer.RequestedGrantDigest = run->GrantDigest;
  offer.EffectiveGrantDigest = run->GrantDigest;
  offer.ExpiresAt = cspjoinflow::Time::FromWallTime(*e.now.Add(std::chrono::seconds(60)));
  offer.Mode = std::string(cspwire::kJoinModeEnroll);
  auto hooks = NewJoinRunCallbacks()->forRun(*host, run, RunConfig());
  std::array<std::uint8_t, 32> transcript{};
  transcript.fill(0x5a);
  auto [compared, mechanism, allowed, err] = hooks.Confirm(offer, "ABCDEFGH", transcript);
  EXPECT_FALSE(allowed);
  EXPECT_ERROR(err, cspcompanionrecords::ErrRuntimeAuthorityUnavailable);
  EXPECT_EQ(prompted.load(), 0);
  std::lock_guard lock(run->mu);
  EXPECT_TRUE(base::crypto::IsAllZero(run->Proposal.ControllerIdentity)) << "nothing published";
}

// The pending policy step: every way without an admission gives the one
// text, never the verifier's own reason.
TEST_F(JoinRunCallbacksTest, APendingPolicyWithoutAnAdmissionIsTheAuthorityUnavailable) {
  const base::Error kOwn = base::Error::Fixed("verifier's own reason");
  struct Row {
    const char* name;
    cspcompanionrecords::CustomerJoinVerifier verify;
  } rows[] = {
      {"no verifier", nullptr},
      {"verifier fails",
       [&](const base::Context&, const cspjoinflow::OfferSummary&, const cspidentity::Binding&,
           base::ByteView, std::string_view)
           -> base::Result<std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission>> {
         return base::Fail(kOwn);
       }},
      {"verifier gives nothing",
       [](const base::Context&, const cspjoinflow::OfferSummary&, const cspidentity::Binding&,
          base::ByteView, std::string_view)
           -> base::Result<std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission>> {
         return std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission>();
       }},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = HostConfig();
    config.verifyCustomerRuntime = row.verify;
    auto built = ASSERT_VALUE(NewJoinHost(runtime, std::move(config), nullptr));
    auto run = std::make_shared<JoinRun>();
    run->Context = base::Context::Background();
    auto hooks = NewJoinRunCallbacks()->forRun(*built, run, RunConfig());
    EXPECT_FALSE(hooks.AuthenticateIntent == nullptr);
    auto pending = hooks.VerifyPendingRuntimePolicy({}, e.agent, base::ByteView(), "policy");
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().Message(),
              cspcompanionrecords::ErrRuntimeAuthorityUnavailable.Message());
    EXPECT_FALSE(base::Is(pending.error(), kOwn));
    built->closeRuntime();
  }
}

// A failure after the proposal whose revocation fails as well: the run's
// error carries both, the run's first.
TEST_F(JoinRunCallbacksTest, ARollbackWhoseRevocationFailsJoinsBothErrors) {
  Build();
  Resolve = [this]() -> base::Result<cspidentity::Binding> {
    // Revoked already: the rollback's own revocation is refused.
    EXPECT_FALSE(runtime->supervisor()->Revoke(runtime->Proposed().back()->ID, "test_revoked"));
    return e.companion;
  };
  auto result = Join(RunConfig(), ToReadyAck());
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), ErrJoinCanonicalAgentRejected)) << result.error();
  EXPECT_NE(result.error().Message(), ErrJoinCanonicalAgentRejected.Message())
      << "the revocation's failure is joined";
  EXPECT_EQ(result.error().Message().rfind(ErrJoinCanonicalAgentRejected.Message(), 0), 0u)
      << "the run's error first: " << result.error();
  ASSERT_EQ(runtime->Proposed().size(), 1u);
  EXPECT_FALSE(ConsumeApproval(runtime->Proposed()[0]->ID).ok);
}

}  // namespace
}  // namespace cspsessionhosts
