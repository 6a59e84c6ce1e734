// Join host runs over real TCP on 127.0.0.1 against testkit's JoinAgent and
// EnrollAgent, with the real supervisor and vault on a temporary directory,
// the fake runtime and the host's own run callbacks (FakeJoinRunCallbacks
// where a row needs a consent the real ones would not give).
#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <thread>

#include <unistd.h>

#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/cspjoinruntime/join.h"
#include "companion/cspsessionhosts/join_host_run_testing.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspwire/frame.h"
#include "testkit/socketpair.h"

namespace cspsessionhosts {
namespace {

using testing::Answer;
using testing::JoinHostRunTest;
using testing::kChosen;

TEST_F(JoinHostRunTest, AJoinCommitsTheCredentialAndRemembersTheApproval) {
  Build();
  std::shared_ptr<attachsupervisor::AttachmentContext> owned;
  auto config = RunConfig();
  config.attachmentOwner = [&](const std::shared_ptr<attachsupervisor::AttachmentContext>& a) {
    owned = a;
  };
  auto result = Join(std::move(config), FullAgent());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->AgentPublicID, e.agent.PublicID);
  EXPECT_EQ(result->AgentDisplayName, e.agent.DisplayName);
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->ID, result->AttachmentID);
  EXPECT_EQ(owned->State(), attachsupervisor::AttachmentState::kAuthorizedAwaitingChannel);

  // The vault holds the committed credential of generation 1.
  auto [record, found] = store.Get(
      cspsupervisor::enrollmentStateID(result->AttachmentID.view(), owned->BootGeneration.view()));
  ASSERT_TRUE(found);
  EXPECT_EQ(ASSERT_VALUE(cspsupervisor::decodeEnrollmentState(record)).State,
            cspsupervisor::kStateAwaitingChannel);
  auto head = ASSERT_VALUE(cspsupervisor::loadCompanionCredentialHead(
      store, e.fx.intent.Realm, e.agent.Fingerprint, e.companion.Fingerprint));
  EXPECT_EQ(head.Head.Pending.Generation, 1u);

  // The first login spends the approval with the session chosen at consent,
  // under the label of the join's transcript.
  auto used = ConsumeApproval(result->AttachmentID);
  ASSERT_TRUE(used.ok);
  EXPECT_EQ(used.session.Policy, kChosen.Policy);
  const auto& transcript = joinAgent->TranscriptHash();
  EXPECT_EQ(used.session.ConnectionLabel,
            ASSERT_VALUE(csplocalaccess::ConnectionLabel(
                base::ByteView(transcript.data(), transcript.size()))));
}

// Every refusal after the proposal leaves the attachment revoked, its
// credential attempt aborted and no approval behind; the runs share one host
// (each refused attachment frees the one place).
TEST_F(JoinHostRunTest, AFailureAfterTheProposalRevokesAndCleansUp) {
  Build();
  auto toReadyAck = [](cspcarrier::Conn& s, testkit::JoinAgent& a) {
    ASSERT_FALSE(a.RunToReadyAck(s, s));
  };
  struct Case {
    const char* name;
    std::function<base::Result<cspidentity::Binding>()> resolve;
    std::function<void(cspcarrier::Conn&, testkit::JoinAgent&)> agent;
    std::string want;
  } cases[] = {
      {"resolver gives a companion binding",
       [this]() -> base::Result<cspidentity::Binding> { return e.companion; }, toReadyAck,
       "Companion Join canonical Agent identity rejected"},
      {"resolver gives a 31-byte fingerprint",
       [this]() -> base::Result<cspidentity::Binding> {
         auto b = e.agent;
         b.Fingerprint = base::NullableBytes(b.Fingerprint.view().first(31));
         return b;
       },
       toReadyAck, "Companion Join canonical Agent identity rejected"},
      {"controller closes mid-enrolment", nullptr,
       [](cspcarrier::Conn& s, testkit::JoinAgent& a) {
         ASSERT_FALSE(a.RunToReadyAck(s, s));
         ASSERT_TRUE(cspwire::ReadExpectedFrame(&s, cspwire::KindJoinTransport));  // the consent
       },
       ""},
  };
  std::uint8_t round = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cspwire::JoinIntentBody intent = e.fx.intent;
    intent.IntentID = base::NullableBytes(base::Bytes(32, ++round));
    joinAgent = std::make_unique<testkit::JoinAgent>(e.fx.agentKey.privateKey.view(), intent);
    Resolve = c.resolve;
    auto result = Join(RunConfig(), [&](cspcarrier::Conn& s) { c.agent(s, *joinAgent); });
    ASSERT_FALSE(result);
    if (!c.want.empty())
      EXPECT_EQ(result.error().Message(), c.want);
    else
      EXPECT_TRUE(result.error());

    auto proposed = runtime->Proposed();
    ASSERT_EQ(proposed.size(), round);
    const auto& attachment = proposed.back();
    EXPECT_EQ(attachment->State(), attachsupervisor::AttachmentState::kRevoked);
    EXPECT_EQ(attachsupervisor::AttachmentContextTestPeer::Fields(*attachment).TerminalReason,
              "join_enrollment_failed");
    EXPECT_FALSE(ConsumeApproval(attachment->ID).ok);
    EXPECT_FALSE(store
                     .Get(cspsupervisor::consentRecordID(attachment->ID.view(),
                                                         attachment->BootGeneration.view()))
                     .second)
        << "credential attempt aborted";
    EXPECT_TRUE(runtime->supervisor()->ActiveAttachmentOverviews().empty());
  }
}

// A Join carrying a maintenance admission: a continuation the admission
// holds is bound to the new attachment and the Join commits; a failed
// admission refuses the Join after the proposal and the attachment is
// revoked; an idle one (an ordinary intent) lets the Join commit unbound.
TEST_F(JoinHostRunTest, AMaintenanceAdmissionBindsItsContinuationToTheNewAttachment) {
  Build();
  testing::ContinuationScene s;
  auto request = s.Request(0);
  request.sourceExpiryMS = testing::kContinuationNowMS + 9 * 3600 * 1000;  // past the consent's 8 h
  ASSERT_TRUE(s.Prepare(request, testing::ContinuationScene::RequestDigest(0)));
  auto admission = std::make_shared<maintenanceJoinAdmission>(s.store, s.active);
  ASSERT_FALSE(admission->authenticate(base::Context::Background(), s.Intent(0), s.now,
                                       s.join.AgentBinding()));
  auto config = RunConfig();
  config.maintenance = admission;
  auto result = Join(std::move(config), FullAgent());
  ASSERT_TRUE(result) << result.error();
  auto bound = s.store.boundTo(result->AttachmentID.bytes());
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->attachment, result->AttachmentID.bytes());
  EXPECT_EQ(bound->consent.TranscriptHash,
            runtime->supervisor()->Attachment(result->AttachmentID)->Consent()->TranscriptHash);
}

// The fake's consent passes the failed admission by, so that the run's own
// association step is the one that refuses.
TEST_F(JoinHostRunTest, AFailedMaintenanceAdmissionRefusesTheJoinAndAnIdleOneCommits) {
  Build(std::make_shared<testkit::FakeJoinRunCallbacks>(kChosen));
  testing::ContinuationScene s;
  ASSERT_TRUE(s.Prepare(0));
  // Refused: the intent is the store's but the agent is another.
  auto failed = std::make_shared<maintenanceJoinAdmission>(s.store, s.active);
  ASSERT_TRUE(failed->authenticate(base::Context::Background(), s.Intent(0), s.now, e.companion));
  auto config = RunConfig();
  config.maintenance = failed;
  auto refused = Join(std::move(config), [this](cspcarrier::Conn& c) {
    ASSERT_FALSE(joinAgent->RunToReadyAck(c, c));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), ErrMaintenanceContinuationUnavailable.Message());
  ASSERT_EQ(runtime->Proposed().size(), 1u);
  EXPECT_EQ(runtime->Proposed().back()->State(), attachsupervisor::AttachmentState::kRevoked);

  // Idle: an intent the store does not hold.
  auto idle = std::make_shared<maintenanceJoinAdmission>(s.store, s.active);
  ASSERT_FALSE(
      idle->authenticate(base::Context::Background(), s.Intent(5), s.now, s.join.AgentBinding()));
  cspwire::JoinIntentBody intent = e.fx.intent;
  intent.IntentID = base::NullableBytes(base::Bytes(32, 0x71));
  joinAgent = std::make_unique<testkit::JoinAgent>(e.fx.agentKey.privateKey.view(), intent);
  config = RunConfig();
  config.maintenance = idle;
  auto result = Join(std::move(config), FullAgent());
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(s.store.boundTo(result->AttachmentID.bytes()));
}

TEST_F(JoinHostRunTest, AConsentForAnotherCompanionIsRefusedBeforeAnyFrameIsRead) {
  Build();
  auto config = RunConfig();
  config.Consent.CompanionIdentity[0] ^= 0x01;
  auto intent = ASSERT_VALUE(joinAgent->Intent());
  std::latch written(1);
  auto result = Join(std::move(config), [&](cspcarrier::Conn& s) {
    ASSERT_FALSE(cspwire::WriteFrame(&s, cspwire::KindJoinIntent, intent));
    written.count_down();
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "Companion Join consent target rejected");
  written.wait();
  // The intent is still there, unread.
  EXPECT_EQ(
      ASSERT_VALUE(cspwire::ReadExpectedFrame(connection.get(), cspwire::KindJoinIntent)).Payload,
      intent);
  EXPECT_TRUE(runtime->Proposed().empty());
}

// The join context has the run's limit (0, negative or above 300 s: 300 s);
// a person who declines fails the join without a proposal.
TEST_F(JoinHostRunTest, ADeclinedPromptFailsTheJoinUnderTheRunLimit) {
  using std::chrono::seconds;
  // The fake's prompt waits on the join context itself (the host's own
  // limit it further by the offer's expiry).
  Build(std::make_shared<testkit::FakeJoinRunCallbacks>(kChosen));
  struct Row {
    std::chrono::nanoseconds timeout, limit;
  } rows[] = {{seconds(0), seconds(300)},
              {seconds(-1), seconds(300)},
              {seconds(301), seconds(300)},
              {seconds(120), seconds(120)}};
  std::uint8_t round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.timeout.count());
    cspwire::JoinIntentBody intent = e.fx.intent;
    intent.IntentID = base::NullableBytes(base::Bytes(32, ++round));
    joinAgent = std::make_unique<testkit::JoinAgent>(e.fx.agentKey.privateKey.view(), intent);
    std::optional<base::ContinuousTime> deadline;
    Confirm = [&](const base::Context& ctx, const JoinConsentPrompt&) -> Answer {
      deadline = ctx.Deadline();
      return {"", "", false, base::Error()};
    };
    auto config = RunConfig();
    config.Timeout = row.timeout;
    const auto before = base::SystemContinuousClock().Now();
    auto result = Join(std::move(config), [this](cspcarrier::Conn& s) {
      ASSERT_FALSE(joinAgent->RunToReadyAck(s, s));
    });
    const auto after = base::SystemContinuousClock().Now();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "Companion Join authentication failed");
    ASSERT_TRUE(deadline);
    EXPECT_GE(*deadline, before + row.limit);
    EXPECT_LE(*deadline, after + row.limit);
  }
  EXPECT_TRUE(runtime->Proposed().empty());
}

TEST_F(JoinHostRunTest, AGenerationResolverGivingZeroFailsAfterTheProposal) {
  auto config = HostConfig();
  config.CredentialGeneration = 0;
  config.ResolveCredentialGeneration =
      [](const cspidentity::Binding&, const cspidentity::Binding&) -> base::Result<std::uint64_t> {
    return 0;
  };
  host = ASSERT_VALUE(NewJoinHost(runtime, std::move(config), nullptr));
  auto result = Join(RunConfig(),
                     [this](cspcarrier::Conn& s) { ASSERT_FALSE(joinAgent->RunToReadyAck(s, s)); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "Companion credential generation unavailable");
  ASSERT_EQ(runtime->Proposed().size(), 1u);
  EXPECT_EQ(runtime->Proposed()[0]->State(), attachsupervisor::AttachmentState::kRevoked);
}

}  // namespace
}  // namespace cspsessionhosts
