#include "companion/cmd/qs-companion/mobilelane/lane.h"

#include <gtest/gtest.h>

#include <latch>

#include <functional>
#include <string>

#include "companion/cmd/qs-companion/mobilelane/lane_fixture_testing.h"

namespace mobilelane {
namespace {

using Parent = testkit::MobileLaneParent;
using namespace std::chrono_literals;

class LaneTest : public LaneFixture {};

TEST_F(LaneTest, RequestLinesCarryTheirMembersInOrder) {
  // Written by hand from the record's member table, not by the lane's writer.
  const std::string epoch = base::EncodeBase64url(epoch_);
  auto poll = parent().Next();
  ASSERT_TRUE(poll.has_value());
  EXPECT_EQ(poll->line,
            R"({"version":1,"type":"mobile_product_lane_v1","session_id":"session-1",)"
            R"("control_epoch":")" +
                epoch +
                R"(","request_id":"target:1","operation":"poll","sequence":1,"payload":{}})");
  parent().Send(
      parent().Ok(poll->ID(), "{}",
                  parent().Command("direct_invitation_request", R"(,"correlation_id":"c1")")));
  auto next = NextPoll();
  EXPECT_EQ(next.line, R"({"version":1,"type":"mobile_product_lane_v1","session_id":"session-1",)"
                       R"("control_epoch":")" +
                           epoch +
                           R"(","request_id":"target:2","ack_command_id":"mobile:1",)"
                           R"("operation":"poll","sequence":2,"payload":{}})");
  parent().Send(parent().Ok(next.ID()));
}

TEST_F(LaneTest, ConstructionRefusesBadBindings) {
  std::array<std::uint8_t, 32> zero{};
  struct Case {
    std::string session;
    base::ByteView epoch;
    bool ok;
  } cases[] = {
      {std::string(128, 'a'), epoch_, true},
      {std::string(129, 'a'), epoch_, false},
      {"-starts-badly", epoch_, false},
      {"session", zero, false},
      {"session", base::ByteView(epoch_).first(31), false},
  };
  for (const Case& c : cases) {
    Parent parent(c.session, "x");
    auto lane = newStdioMobileProductLane(parent.CompanionReader(), parent.CompanionWriter(),
                                          c.session, c.epoch, LaneOptions{.clock = &clock_});
    EXPECT_EQ(lane.has_value(), c.ok) << c.session.size();
    if (!lane) {
      EXPECT_TRUE(base::Is(lane.error(), ErrLaneConfiguration));
    }
    parent.CloseAll();
  }
}

// Each case answers a "publish_agent_state" request; the lane must end with
// `ends`, or the call must succeed when it is empty.
struct ResponseCase {
  const char* name;
  std::function<void(Parent&, const Parent::Request&)> answer;
  base::Error ends;
};

class ResponseCaseTest : public LaneFixture, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(ResponseCaseTest, GuardsTheWire) {
  AnswerFirstPoll();
  auto call = Async([&] { return lane_->PublishAgentState(base::Context::Background(), true); });
  auto request = parent().NextNonPoll();
  ASSERT_TRUE(request.has_value());
  ASSERT_EQ(request->Operation(), "publish_agent_state");
  GetParam().answer(parent(), *request);
  base::Error err = call.get();
  if (!GetParam().ends) {
    EXPECT_FALSE(err) << err;
    EXPECT_FALSE(lane_->Done().Done());
    return;
  }
  base::Error end = LaneEnd();
  EXPECT_TRUE(base::Is(end, GetParam().ends)) << end;
  // A call answered before the fault succeeds.
  EXPECT_TRUE(!err || base::Is(err, GetParam().ends)) << err;
}

std::string Padded(Parent& p, const std::string& id, std::size_t lineBytes) {
  std::string line = p.Ok(id);
  line.insert(line.size() - 1, std::string(lineBytes - 1 - line.size(), ' '));
  return line;
}

INSTANTIATE_TEST_SUITE_P(Lane, ResponseCaseTest,
                         ::testing::Values(
                             ResponseCase{"SequenceRepeated",
                                          [](Parent& p, const Parent::Request& r) {
                                            --p.ResponseSequence();
                                            p.Send(p.Ok(r.ID()));
                                          },
                                          ErrSequence},
                             ResponseCase{"SequenceSkipped",
                                          [](Parent& p, const Parent::Request& r) {
                                            ++p.ResponseSequence();
                                            p.Send(p.Ok(r.ID()));
                                          },
                                          ErrSequence},
                             ResponseCase{"SecondResponse",
                                          [](Parent& p, const Parent::Request& r) {
                                            p.Send(p.Ok(r.ID()));
                                            p.Send(p.Ok(r.ID()));
                                          },
                                          ErrCorrelation},
                             ResponseCase{"OkWithError",
                                          [](Parent& p, const Parent::Request& r) {
                                            p.Send(p.Response(r.ID(), true, "{}", "boom", {}));
                                          },
                                          ErrCorrelation},
                             ResponseCase{"FailureWithResult",
                                          [](Parent& p, const Parent::Request& r) {
                                            p.Send(p.Response(r.ID(), false, "{}", "boom", {}));
                                          },
                                          ErrCorrelation},
                             ResponseCase{"OwnerClosedErrorWithoutCommand",
                                          [](Parent& p, const Parent::Request& r) {
                                            p.Send(p.Response(r.ID(), false, {},
                                                              "mobile_owner_closed", {}));
                                          },
                                          ErrCorrelation},
                             ResponseCase{"UnknownRequest",
                                          [](Parent& p, const Parent::Request&) {
                                            p.Send(p.Ok("target:99"));
                                          },
                                          ErrCorrelation},
                             ResponseCase{"Retry5000",
                                          [](Parent& p, const Parent::Request& r) {
                                            p.Send(p.Response(r.ID(), true, "{}", {}, {},
                                                              R"(,"retry_after_ms":5000)"));
                                          },
                                          base::Error()},
                             ResponseCase{"Retry5001",
                                          [](Parent& p, const Parent::Request& r) {
                                            p.Send(p.Response(r.ID(), true, "{}", {}, {},
                                                              R"(,"retry_after_ms":5001)"));
                                          },
                                          ErrBinding},
                             ResponseCase{"RetryNegative",
                                          [](Parent& p, const Parent::Request& r) {
                                            p.Send(p.Response(r.ID(), true, "{}", {}, {},
                                                              R"(,"retry_after_ms":-1)"));
                                          },
                                          ErrBinding},
                             ResponseCase{"UnknownMember",
                                          [](Parent& p, const Parent::Request& r) {
                                            p.Send(p.Response(r.ID(), true, "{}", {}, {},
                                                              R"(,"extra":1)"));
                                          },
                                          ErrBinding},
                             ResponseCase{"NamesIgnoreLetterCase",
                                          [](Parent& p, const Parent::Request& r) {
                                            std::string line = p.Ok(r.ID());
                                            line.replace(line.find("\"ok\""), 4, "\"OK\"");
                                            p.Send(line);
                                          },
                                          base::Error()},
                             ResponseCase{"OtherSession",
                                          [](Parent& p, const Parent::Request& r) {
                                            std::string line = p.Ok(r.ID());
                                            line.replace(line.find("session-1"), 9, "session-2");
                                            p.Send(line);
                                          },
                                          ErrBinding},
                             ResponseCase{"TrailingValue",
                                          [](Parent& p, const Parent::Request& r) {
                                            p.Send(p.Ok(r.ID()) + "{}");
                                          },
                                          ErrBinding},
                             ResponseCase{"LineOf524288Bytes",
                                          [](Parent& p, const Parent::Request& r) {
                                            std::string line = Padded(p, r.ID(), 524288);
                                            ASSERT_EQ(line.size() + 1, 524288u);
                                            p.Send(line);
                                          },
                                          base::Error()},
                             ResponseCase{"LineOf524289Bytes",
                                          [](Parent& p, const Parent::Request& r) {
                                            p.Send(Padded(p, r.ID(), 524289));
                                          },
                                          ErrInputBounds},
                             ResponseCase{
                                 "BareLineFeed",
                                 [](Parent& p, const Parent::Request&) { p.SendRaw("\n"); },
                                 ErrInputBounds},
                             ResponseCase{"CommandNumberZero",
                                          [](Parent& p, const Parent::Request& r) {
                                            p.Send(p.Ok(
                                                r.ID(), "{}",
                                                R"({"command_id":"mobile:0","kind":"direct_invitation_request","correlation_id":"c"})"));
                                          },
                                          ErrCommandIdentity},
                             ResponseCase{
                                 "CommandNumberLeadingZero",
                                 [](Parent& p, const Parent::Request& r) {
                                   p.Send(p.Ok(
                                       r.ID(), "{}",
                                       R"({"command_id":"mobile:01","kind":"direct_invitation_request","correlation_id":"c"})"));
                                 },
                                 ErrCommandIdentity},
                             ResponseCase{"UnknownCommand",
                                          [](Parent& p, const Parent::Request& r) {
                                            p.Send(p.Ok(r.ID(), "{}", p.Command("reboot")));
                                          },
                                          ErrUnknownEvent},
                             ResponseCase{"OwnerCloseWithMembers",
                                          [](Parent& p, const Parent::Request& r) {
                                            p.Send(p.Response(r.ID(), false, {},
                                                              "mobile_owner_closed",
                                                              p.Command("mobile_owner_closed",
                                                                        R"(,"stream_id":"s")")));
                                          },
                                          ErrOwnerCloseRejected}),
                         [](const ::testing::TestParamInfo<ResponseCase>& info) {
                           return info.param.name;
                         });

TEST_F(LaneTest, CommandRejectionWrapsTheHandlerText) {
  AnswerFirstPoll(
      "{}",
      R"({"command_id":"mobile:01","kind":"direct_invitation_request","correlation_id":"c"})");
  base::Error end = LaneEnd();
  EXPECT_EQ(end.Message(),
            "Mobile product lane command rejected: Mobile product command identity rejected");
}

TEST_F(LaneTest, RepeatedCommandIdentityEndsTheLane) {
  AnswerFirstPoll("{}", parent().Command("direct_invitation_request", R"(,"correlation_id":"c1")"));
  --parent().CommandNumber();
  PollWithCommand(parent().Command("direct_invitation_request", R"(,"correlation_id":"c2")"));
  EXPECT_TRUE(base::Is(LaneEnd(), ErrCommandIdentity));
}

TEST_F(LaneTest, FailureWithoutErrorFailsOnlyTheCall) {
  AnswerFirstPoll();
  auto call = Async([&] { return lane_->PublishAgentState(base::Context::Background(), false); });
  auto request = parent().NextNonPoll();
  EXPECT_EQ(request->Member("payload"), R"({"connected":false})");
  parent().Send(parent().Response(request->ID(), false, {}, {}, {}));
  EXPECT_TRUE(base::Is(call.get(), ErrPeerRejected));
  EXPECT_FALSE(lane_->Done().Done());
}

TEST_F(LaneTest, LateAnswersToAbandonedRequests) {
  for (bool withCommand : {false, true}) {
    SCOPED_TRACE(withCommand);
    Restart();
    AnswerFirstPoll();
    base::CancelableContext first = base::WithCancel(base::Context::Background());
    auto abandoned = Async([&] { return lane_->PublishAgentState(first.ctx, true); });
    auto r1 = parent().NextNonPoll();
    first.cancel();
    EXPECT_TRUE(base::Is(abandoned.get(), base::ErrCanceled));

    auto second =
        Async([&] { return lane_->PublishAgentState(base::Context::Background(), true); });
    auto r2 = parent().NextNonPoll();
    EXPECT_EQ(r2->ID(), "target:3");
    if (!withCommand) {
      parent().Send(parent().Ok(r1->ID()));
      parent().Send(parent().Ok(r2->ID()));
      EXPECT_FALSE(second.get());
      EXPECT_FALSE(lane_->Done().Done());
    } else {
      parent().Send(
          parent().Ok(r1->ID(), "{}",
                      parent().Command("direct_invitation_request", R"(,"correlation_id":"c")")));
      EXPECT_TRUE(base::Is(LaneEnd(), ErrCorrelation));
      EXPECT_TRUE(base::Is(second.get(), ErrCorrelation));
    }
  }
}

// A caller that gives up just as its answer arrives either leaves the
// request abandoned (its answer's command then ends the lane) or takes the
// answer and handles its command; the command is never lost.
TEST_F(LaneTest, AnswerRacingTheCallersEndKeepsItsCommand) {
  for (int round = 0; round < 300 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    Restart();
    AnswerFirstPoll();
    base::CancelableContext ctx = base::WithCancel(base::Context::Background());
    auto call = Async([&] { return lane_->PublishAgentState(ctx.ctx, true); });
    auto r = parent().NextNonPoll();
    std::latch go(2);
    auto answering = Async([&] {
      go.arrive_and_wait();
      parent().Send(
          parent().Ok(r->ID(), "{}",
                      parent().Command("direct_invitation_request", R"(,"correlation_id":"c")")));
    });
    go.arrive_and_wait();
    ctx.cancel();
    answering.get();
    if (base::Error err = call.get()) {
      EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
      EXPECT_TRUE(base::Is(LaneEnd(), ErrCorrelation));
    } else {
      EXPECT_EQ(lane_->InvitationRequests().TryTake(), std::optional<std::string>("c"));
    }
  }
}

TEST_F(LaneTest, OwnerClosedPairOnARequest) {
  AnswerFirstPoll();
  auto call = Async([&] { return lane_->PublishAgentState(base::Context::Background(), true); });
  auto r = parent().NextNonPoll();
  parent().Send(parent().OwnerClosed(r->ID()));
  EXPECT_TRUE(base::Is(call.get(), errMobileOwnerEnded));
  EXPECT_TRUE(lane_->MobileOwnerClosed().Done());

  // Refused at once, without a line.
  EXPECT_TRUE(
      base::Is(lane_->PublishAgentState(base::Context::Background(), true), errMobileOwnerEnded));
  auto end = Async(
      [&] { return lane_->RequestLocalEnd(base::Context::Background(), "last_connection_ended"); });
  auto next = parent().NextNonPoll();
  EXPECT_EQ(next->Operation(), "request_local_end");
  EXPECT_EQ(next->Text("ack_command_id"), "mobile:1");
  EXPECT_EQ(next->Member("payload"), R"({"reason":"last_connection_ended"})");
  // A second close ends the lane.
  parent().Send(parent().OwnerClosed(next->ID()));
  base::Error err = end.get();
  EXPECT_TRUE(base::Is(err, ErrOwnerAlreadyClosed)) << err;
  EXPECT_TRUE(base::Is(LaneEnd(), ErrOwnerAlreadyClosed));
}

TEST_F(LaneTest, OwnerClosedOnAPollStopsPolling) {
  auto poll = parent().Next();
  parent().Send(parent().OwnerClosed(poll->ID()));
  ASSERT_TRUE(lane_->MobileOwnerClosed().WaitFor(30s));
  clock_.Advance(1s);
  auto end =
      Async([&] { return lane_->RequestLocalEnd(base::Context::Background(), "parked_replaced"); });
  auto next = parent().Next();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Operation(), "request_local_end");
  EXPECT_EQ(next->Text("ack_command_id"), "mobile:1");
  parent().Send(parent().Ok(next->ID()));
  EXPECT_FALSE(end.get());
}

TEST_F(LaneTest, PollLocalActions) {
  struct Case {
    const char* result;
    bool ends;
  } cases[] = {
      {R"({"local_action":"toggle"})", false},
      {R"({"local_action":"status"})", false},
      {R"({"local_action":""})", false},
      {R"({"local_action":"resume"})", true},
      {R"({"local_action":"reboot"})", true},
      {R"({"other":1})", true},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    Restart();
    AnswerFirstPoll(c.result);
    if (c.ends) {
      EXPECT_TRUE(base::Is(LaneEnd(), ErrLocalControl));
      continue;
    }
    std::string wanted = base::ReadClassicObject(c.result)->Find("local_action")->StringOr();
    if (!wanted.empty()) {
      auto action = lane_->LocalActions().Take(base::Context::Background());
      ASSERT_TRUE(action.has_value());
      EXPECT_EQ(*action, wanted);
    }
    auto poll = NextPoll();
    parent().Send(parent().Ok(poll.ID()));
  }
}

TEST_F(LaneTest, ResumeReachesLocalActionsAfterTheOwnerClosed) {
  AnswerFirstPoll();
  auto call = Async([&] { return lane_->PublishAgentState(base::Context::Background(), true); });
  parent().Send(parent().OwnerClosed(parent().NextNonPoll()->ID()));
  EXPECT_TRUE(base::Is(call.get(), errMobileOwnerEnded));
  auto poll = NextPoll();
  parent().Send(parent().Ok(poll.ID(), R"({"local_action":"resume"})"));
  auto action = lane_->LocalActions().Take(base::Context::Background());
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ(*action, "resume");
}

TEST_F(LaneTest, OversizedRequestLeavesAGapInSequence) {
  AnswerFirstPoll();
  std::string data(524288, 'A');
  auto refused = lane_->call(base::Context::Background(), "stream_data", "", 1, "s1", data);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrOutputBounds));
  EXPECT_FALSE(lane_->Done().Done());
  auto call = Async([&] { return lane_->PublishAgentState(base::Context::Background(), true); });
  auto r = parent().NextNonPoll();
  EXPECT_EQ(r->Number("sequence"), 3);
  EXPECT_EQ(r->ID(), "target:3");
  parent().Send(parent().Ok(r->ID()));
  EXPECT_FALSE(call.get());
}

TEST_F(LaneTest, RequestsRefusedBeforeTheyGoOut) {
  AnswerFirstPoll();
  struct Case {
    std::string op, payload;
  } cases[] = {
      {"reboot", "{}"}, {"", "{}"}, {"poll", "{"}, {"dispatch_cleanup", std::string(393217, ' ')}};
  for (const Case& c : cases) {
    auto r = lane_->call(base::Context::Background(), c.op, c.payload, 0, "", "");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrRequestRejected)) << c.op;
  }
}

TEST_F(LaneTest, CloseEndsWaitingCallsWithClosedPipe) {
  AnswerFirstPoll();
  auto call = Async([&] { return lane_->PublishAgentState(base::Context::Background(), true); });
  ASSERT_TRUE(parent().NextNonPoll().has_value());
  lane_->Close();
  base::Error err = call.get();
  EXPECT_EQ(err.Message(), "io: read/write on closed pipe");
  EXPECT_TRUE(
      base::Is(lane_->PublishAgentState(base::Context::Background(), true), ErrLaneUnavailable));
}

TEST_F(LaneTest, EndOfInputEndsTheLane) {
  AnswerFirstPoll();
  parent().CloseInput();
  EXPECT_TRUE(base::Is(LaneEnd(), base::ErrEOF));
}

TEST(LaneSequenceID, Forms) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"mobile:1", 1},
      {"mobile:18446744073709551615", 18446744073709551615ull},
      {"mobile:18446744073709551616", std::nullopt},
      {"mobile:0", std::nullopt},
      {"mobile:01", std::nullopt},
      {"mobile:", std::nullopt},
      {"mobile1", std::nullopt},
      {"mobile:+1", std::nullopt},
      {"other:1", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mobileProductLaneSequenceID(c.text, "mobile"), c.want) << c.text;
}

}  // namespace
}  // namespace mobilelane
