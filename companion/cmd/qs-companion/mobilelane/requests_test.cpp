#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companion/cmd/qs-companion/mobilelane/lane.h"
#include "companion/cmd/qs-companion/mobilelane/lane_fixture_testing.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/login_host_types.h"

namespace mobilelane {
namespace {

using namespace std::chrono_literals;
using Request = testkit::MobileLaneParent::Request;

// Prompts whose shown code or controller name is the one the lane checks.
cspsessionhosts::JoinConsentPrompt JoinWithSAS(std::string sas) {
  cspsessionhosts::JoinConsentPrompt p;
  p.SAS = std::move(sas);
  return p;
}
cspsessionhosts::LoginConsentPrompt LoginWithController(std::string controller) {
  cspsessionhosts::LoginConsentPrompt p;
  p.Candidate.ControllerName = std::move(controller);
  return p;
}

const std::string kToken(43, 'D');
const std::string kOtherToken(43, 'E');

class RequestsTest : public LaneFixture {
 protected:
  // Lets the consent wait's second pass and reads the status request.
  // The next poll, with the clock moved `advance` once its wait has begun.
  Request NextStatus(std::chrono::nanoseconds advance = 1s) {
    const base::ContinuousTime due = clock_.Now() + 1s;
    EXPECT_TRUE(base::timer_testing::WaitForTimerDueAt(clock_.Timers(), due, 30s));
    clock_.Advance(advance);
    auto r = parent().NextNonPoll();
    EXPECT_EQ(r->Operation(), "request_consent_status");
    EXPECT_EQ(r->Member("payload"), R"({"decision_token":")" + kToken + "\"}");
    return *r;
  }
  std::string Pending(const std::string& token = kToken) {
    return R"({"state":"pending","decision_token":")" + token + "\"}";
  }
  std::string Resolved(const std::string& more, const std::string& token = kToken) {
    return R"({"state":"resolved","decision_token":")" + token + "\"" + more + "}";
  }
};

struct ConsentCase {
  const char* name;
  bool join;
  std::string status;
  base::Error want;
};

class ConsentTest : public RequestsTest, public ::testing::WithParamInterface<ConsentCase> {};

TEST_P(ConsentTest, Decisions) {
  const ConsentCase& c = GetParam();
  AnswerFirstPoll();
  const auto join = JoinWithSAS("12345678");
  const auto login = LoginWithController("Ann");
  auto call = Async([&]() -> base::Error {
    if (c.join) {
      auto r = lane_->RequestJoinConsent(base::Context::Background(), join);
      return r ? base::Error() : r.error();
    }
    auto r = lane_->RequestLoginConsent(base::Context::Background(), login);
    return r ? base::Error() : r.error();
  });
  auto first = parent().NextNonPoll();
  EXPECT_EQ(first->Operation(), c.join ? "request_join_consent" : "request_login_consent");
  // The parent's codec shows the payload with its members in name order.
  EXPECT_NE(std::string(first->Member("payload"))
                .find(c.join ? R"(,"SAS":"12345678",)" : R"(,"ControllerName":"Ann",)"),
            std::string::npos);
  parent().Send(parent().Ok(first->ID(), Pending()));
  auto status = NextStatus();
  parent().Send(parent().Ok(status.ID(), c.status));
  base::Error err = call.get();
  if (!c.want) {
    EXPECT_FALSE(err) << err;
  } else {
    EXPECT_TRUE(base::Is(err, c.want)) << err;
  }
  EXPECT_FALSE(lane_->Done().Done());
}

INSTANTIATE_TEST_SUITE_P(
    Lane, ConsentTest,
    ::testing::Values(
        ConsentCase{"JoinAllowed", true,
                    R"({"state":"resolved","decision_token":")" + kToken +
                        R"(","allow":true,"compared_sas":"12345678","mechanism":"human"})",
                    base::Error()},
        ConsentCase{"JoinAllowedWithEmptySAS", true,
                    R"({"state":"resolved","decision_token":")" + kToken +
                        R"(","allow":true,"compared_sas":"","mechanism":"human"})",
                    ErrConsentDecision},
        ConsentCase{"JoinDenied", true,
                    R"({"state":"resolved","decision_token":")" + kToken + R"(","allow":false})",
                    base::Error()},
        ConsentCase{"LoginAllowed", false,
                    R"({"state":"resolved","decision_token":")" + kToken + R"(","allow":true})",
                    base::Error()},
        ConsentCase{"LoginWithMechanism", false,
                    R"({"state":"resolved","decision_token":")" + kToken +
                        R"(","allow":true,"mechanism":"human"})",
                    ErrConsentDecision},
        ConsentCase{"DenialWithSAS", false,
                    R"({"state":"resolved","decision_token":")" + kToken +
                        R"(","allow":false,"compared_sas":"12345678"})",
                    ErrConsentDecision},
        ConsentCase{"AllowMissing", false,
                    R"({"state":"resolved","decision_token":")" + kToken + R"("})",
                    ErrConsentDecision},
        ConsentCase{
            "OtherToken", false,
            R"({"state":"resolved","decision_token":")" + kOtherToken + R"(","allow":true})",
            ErrConsentStatus},
        ConsentCase{"UnknownState", false,
                    R"({"state":"later","decision_token":")" + kToken + R"("})", ErrConsentState},
        ConsentCase{"PendingWithMore", false,
                    R"({"state":"pending","decision_token":")" + kToken + R"(","allow":true})",
                    ErrConsentStatus}),
    [](const ::testing::TestParamInfo<ConsentCase>& info) { return info.param.name; });

TEST_F(RequestsTest, PendingForTwoMinutesEndsTheWait) {
  AnswerFirstPoll();
  const base::ContinuousTime start = clock_.Now();
  auto call = Async([&] {
    return lane_->RequestLoginConsent(base::Context::Background(), LoginWithController("Ann"));
  });
  auto first = parent().NextNonPoll();
  parent().Send(parent().Ok(first->ID(), Pending()));
  // The polls fall half a second off the whole seconds, so the two minutes
  // end inside a poll's wait, which the test can see begin (a wait due at
  // the two minutes would be one with the limit's own timer).
  std::vector<base::ContinuousTime> asked;
  while (clock_.Now() + 1s < start + 120s) {
    Request status = NextStatus(asked.empty() ? 1500ms : 1s);
    asked.push_back(clock_.Now());
    parent().Send(parent().Ok(status.ID(), Pending()));
  }
  ASSERT_TRUE(base::timer_testing::WaitForTimerDueAt(clock_.Timers(), start + 120s + 500ms, 30s));
  clock_.Advance(1s);
  auto result = call.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::Is(result.error(), base::ErrDeadlineExceeded)) << result.error();
  EXPECT_EQ(result.error().Message(),
            "Mobile product consent wait ended: context deadline exceeded");
  ASSERT_EQ(asked.size(), 119u);
  for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_GE(asked[i] - asked[i - 1], 1s);
}

// The two minutes bound the whole wait, a status request the parent leaves
// unanswered included.
TEST_F(RequestsTest, UnansweredStatusEndsWithTheTwoMinutes) {
  AnswerFirstPoll();
  auto call = Async([&] {
    return lane_->RequestLoginConsent(base::Context::Background(), LoginWithController("Ann"));
  });
  auto first = parent().NextNonPoll();
  parent().Send(parent().Ok(first->ID(), Pending()));
  Request status = NextStatus();
  const base::ContinuousTime limit = clock_.Now() + 119s;
  ASSERT_TRUE(base::timer_testing::WaitForTimerDueAt(clock_.Timers(), limit, 30s));
  clock_.Advance(119s);
  const bool ended = call.wait_for(30s) == std::future_status::ready;
  if (!ended) lane_->Close();  // frees the call, so the test can end
  ASSERT_TRUE(ended);
  auto result = call.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::Is(result.error(), base::ErrDeadlineExceeded)) << result.error();
  // The late answer is dropped; the lane goes on.
  parent().Send(parent().Ok(status.ID(), Pending()));
  auto next = Async([&] { return lane_->PublishAgentState(base::Context::Background(), true); });
  auto r = parent().NextNonPoll();
  parent().Send(parent().Ok(r->ID()));
  EXPECT_FALSE(next.get());
}

TEST_F(RequestsTest, HandoverLoginPromptAddsItsMemberInNameOrder) {
  AnswerFirstPoll();
  auto call = Async([&] {
    return lane_->RequestHandoverLoginConsent(base::Context::Background(), "s1", kOtherToken,
                                              LoginWithController("Ann"));
  });
  auto first = parent().NextNonPoll();
  const std::string payload(first->Member("payload"));
  EXPECT_TRUE(payload.starts_with(R"({"Candidate":{)")) << payload;
  EXPECT_NE(payload.find(R"(},"Cooperative":null,"MobileHandover":{"handover_attempt":")" +
                         kOtherToken + R"(","stream_id":"s1"},"Offer":{)"),
            std::string::npos)
      << payload;
  EXPECT_TRUE(payload.ends_with(R"(},"OtherConnections":0})")) << payload;
  parent().Send(parent().Response(first->ID(), false, {}, {}, {}));
  EXPECT_TRUE(base::Is(call.get().error(), ErrPeerRejected));
  auto bad = lane_->RequestHandoverLoginConsent(base::Context::Background(), "s1", "short",
                                                LoginWithController("Ann"));
  EXPECT_TRUE(base::Is(bad.error(), ErrHandoverMetadata));
}

TEST_F(RequestsTest, LocalDecisions) {
  AnswerFirstPoll();
  struct Case {
    bool join;
    const char* result;
    bool ok;
  } cases[] = {
      {true, R"({"compared_sas":"","mechanism":"displayed_without_human_comparison","allow":true})",
       true},
      {true,
       R"({"compared_sas":"1234","mechanism":"displayed_without_human_comparison","allow":true})",
       false},
      {true, R"({"compared_sas":"","mechanism":"","allow":false})", true},
      {true, R"({"mechanism":"human","allow":false})", false},
      {false, R"({"allow":true})", true},
      {false, R"({})", false},
      {false, R"({"allow":true,"more":1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    auto call = Async([&]() -> bool {
      if (c.join)
        return lane_->RequestLocalJoinConsent(base::Context::Background(), JoinWithSAS("12345678"))
            .has_value();
      return lane_
          ->RequestLocalLoginConsent(base::Context::Background(), LoginWithController("Ann"))
          .has_value();
    });
    auto r = parent().NextNonPoll();
    EXPECT_EQ(r->Operation(),
              c.join ? "request_local_join_consent" : "request_local_login_consent");
    parent().Send(parent().Ok(r->ID(), c.result));
    EXPECT_EQ(call.get(), c.ok);
  }
  EXPECT_TRUE(
      base::Is(lane_->RequestLocalJoinConsent(base::Context::Background(), JoinWithSAS("")).error(),
               ErrLocalJoinUnavailable));
  EXPECT_TRUE(base::Is(
      lane_->RequestLocalLoginConsent(base::Context::Background(), LoginWithController("")).error(),
      ErrLocalLoginUnavailable));
}

TEST_F(RequestsTest, DirectInvitationReplies) {
  AnswerFirstPoll();
  const std::int64_t now = 1798390000000000000;
  const cspwormhole::Time t = cspwormhole::Time::FromUnixNanos(now);
  const std::int64_t k15 = 15LL * 60 * 1'000'000'000;
  auto call = Async([&] {
    return lane_->ReplyDirectInvitation(base::Context::Background(), "corr-1",
                                        "7-abacus-quilt-zoom",
                                        cspwormhole::Time::FromUnixNanos(now + k15), t);
  });
  auto r = parent().NextNonPoll();
  EXPECT_EQ(
      r->Member("payload"),
      R"({"code":"7-abacus-quilt-zoom","correlation_id":"corr-1","expires_at_unix_ms":1798390900000,"expires_in_ms":900000})");
  parent().Send(parent().Ok(r->ID()));
  EXPECT_FALSE(call.get());

  EXPECT_TRUE(base::Is(
      lane_->ReplyDirectInvitation(base::Context::Background(), "corr-1", "7-abacus-quilt-zoom",
                                   cspwormhole::Time::FromUnixNanos(now + k15 + 1), t),
      ErrInvitationReply));
  auto none = Async([&] {
    return lane_->ReplyDirectInvitation(base::Context::Background(), "corr-2", "",
                                        cspwormhole::Time(), t);
  });
  r = parent().NextNonPoll();
  EXPECT_EQ(r->Member("payload"),
            R"({"code":"","correlation_id":"corr-2","expires_at_unix_ms":0,"expires_in_ms":0})");
  parent().Send(parent().Ok(r->ID()));
  EXPECT_FALSE(none.get());
}

TEST_F(RequestsTest, MaintenanceSourceClaims) {
  AnswerFirstPoll();
  const std::string doc = R"({"claim_id":")" + kToken + R"(","proof":"x"})";
  auto call =
      Async([&] { return lane_->ClaimMaintenanceSource(base::Context::Background(), doc); });
  auto r = parent().NextNonPoll();
  EXPECT_EQ(r->Operation(), "request_maintenance_source_claim");
  parent().Send(parent().Ok(r->ID(), R"({"state":"pending","claim_id":")" + kToken + "\"}"));
  ASSERT_TRUE(base::timer_testing::WaitForTimerDueAt(clock_.Timers(), clock_.Now() + 100ms, 30s));
  clock_.Advance(100ms);
  r = parent().NextNonPoll();
  EXPECT_EQ(r->Operation(), "request_maintenance_source_claim");
  parent().Send(parent().Ok(r->ID(), R"({"granted":true})"));
  auto result = call.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, R"({"granted":true})");

  auto other =
      Async([&] { return lane_->ClaimMaintenanceSource(base::Context::Background(), doc); });
  r = parent().NextNonPoll();
  parent().Send(parent().Ok(r->ID(), R"({"state":"pending","claim_id":")" + kOtherToken + "\"}"));
  EXPECT_TRUE(base::Is(other.get().error(), ErrSourceProofWait));
  EXPECT_TRUE(base::Is(
      lane_->ClaimMaintenanceSource(base::Context::Background(), R"({"claim_id":"x"})").error(),
      ErrSourceProof));
}

TEST_F(RequestsTest, DetachControlBoundsAndQueue) {
  // A JSON string of exactly n bytes.
  auto payloadOf = [](std::size_t n) { return "\"" + std::string(n - 2, 'p') + "\""; };
  auto detach = [&](std::size_t n, int i) {
    return parent().Command("detach_control", ",\"correlation_id\":\"c" + std::to_string(i) +
                                                  "\",\"payload\":" + payloadOf(n));
  };
  AnswerFirstPoll("{}", detach(98304, 1));
  auto control = lane_->ReceiveDetachControl(base::Context::Background());
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->CorrelationID, "c1");
  EXPECT_EQ(control->Payload.size(), 98304u);
  PollWithCommand(detach(98305, 2));
  EXPECT_TRUE(base::Is(LaneEnd(), ErrDetachControl));

  Restart();
  AnswerFirstPoll("{}", detach(10, 1));
  for (int i = 2; i <= 8; ++i) PollWithCommand(detach(10, i));
  EXPECT_FALSE(lane_->Done().Done());
  PollWithCommand(detach(10, 9));
  EXPECT_TRUE(base::Is(LaneEnd(), ErrDetachQueueFull));
}

TEST_F(RequestsTest, ReplyDetachControlEmbedsTheResponse) {
  AnswerFirstPoll();
  auto call = Async([&] {
    return lane_->ReplyDetachControl(base::Context::Background(), "c1", R"({"state":"DETACHED"})");
  });
  auto r = parent().NextNonPoll();
  EXPECT_EQ(r->Member("payload"), R"({"correlation_id":"c1","response":{"state":"DETACHED"}})");
  parent().Send(parent().Ok(r->ID()));
  EXPECT_FALSE(call.get());
  EXPECT_TRUE(base::Is(lane_->ReplyDetachControl(base::Context::Background(), "c1", "{"),
                       ErrDetachResponse));
}

TEST_F(RequestsTest, InvitationRequestsQueueTwo) {
  auto invite = [&](int i) {
    return parent().Command("direct_invitation_request",
                            ",\"correlation_id\":\"c" + std::to_string(i) + "\"");
  };
  AnswerFirstPoll("{}", invite(1));
  PollWithCommand(invite(2));
  EXPECT_FALSE(lane_->Done().Done());
  PollWithCommand(invite(3));
  EXPECT_TRUE(base::Is(LaneEnd(), ErrInvitationQueueFull));
  EXPECT_EQ(*lane_->InvitationRequests().TryTake(), "c1");
}

TEST_F(RequestsTest, PublicationPayloads) {
  AnswerFirstPoll();
  const base::Bytes info = {1, 2, 3, 250};
  auto call = Async(
      [&] { return lane_->PublishConnectionInfo(base::Context::Background(), info, "copy <me>"); });
  auto r = parent().NextNonPoll();
  EXPECT_EQ(r->Member("payload"),
            R"({"connection_info":"AQID-g","copy_text":"copy \u003cme\u003e"})");
  parent().Send(parent().Ok(r->ID()));
  EXPECT_FALSE(call.get());
  EXPECT_TRUE(
      base::Is(lane_->PublishConnectionInfo(base::Context::Background(), {}, "x"), ErrPublication));
  EXPECT_TRUE(
      base::Is(lane_->RequestLocalEnd(base::Context::Background(), "bored"), ErrLocalEndReason));
  EXPECT_TRUE(
      base::Is(lane_->DispatchControl(base::Context::Background(), "").error(), ErrCleanupRequest));
}

}  // namespace
}  // namespace mobilelane
