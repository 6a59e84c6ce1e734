// The host's own run callbacks over the real Join host and testkit's
// JoinAgent: the consent and attachment decision's table, and the steps
// called with a run of the test's own where no controller can reach them.
#include "companion/cspsessionhosts/join_run_callbacks.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "companion/cspcarrier/consent_read_ahead.h"
#include "companion/cspcompanionrecords/customer_runtime_time.h"
#include "companion/cspsessionhosts/join_host_run_testing.h"
#include "companion/cspsessionhosts/join_run_callbacks_fixture_testing.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "testkit/fake_join_run_callbacks.h"

namespace cspsessionhosts {
namespace {

using testing::Answer;
using testing::JoinRunCallbacksTest;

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
