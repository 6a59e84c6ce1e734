#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "companion/cmd/qs-companion/mobilelane/lane.h"
#include "companion/cmd/qs-companion/mobilelane/lane_fixture_testing.h"

namespace mobilelane {
namespace {

using namespace std::chrono_literals;

class FixedLifecycle : public MobileLocalLifecycle {
 public:
  MobileLocalLifecycleView View() const override {
    MobileLocalLifecycleView v;
    v.AdmissionGeneration = 7;
    v.Active = active.load();
    v.Parked = true;
    v.Seen = true;
    return v;
  }
  std::atomic<std::int64_t> active{1};
};

class LocalWindowTest : public LaneFixture {
 public:
  std::shared_ptr<FixedLifecycle> lifecycle_ = std::make_shared<FixedLifecycle>();

  std::string Action(std::uint64_t sequence, std::string requestID = {}, std::string more = {}) {
    if (requestID.empty()) requestID = "local:" + std::to_string(sequence);
    return R"({"version":1,"type":"mobile_local_action_v1","session_id":"session-1","control_epoch":")" +
           parent().Epoch() + R"(","sequence":)" + std::to_string(sequence) + R"(,"request_id":")" +
           requestID + R"(","kind":"park","expected_admission_generation":7)" + more + "}";
  }
  // The view carried by the next request (a poll the test lets through).
  std::string NextView() {
    auto poll = NextPoll();
    parent().Send(parent().Ok(poll.ID()));
    return poll.Member("local_view");
  }
  std::string View(std::uint64_t seq, std::uint64_t show, std::string id = {},
                   std::string result = {}) {
    return R"({"action_id":")" + id + R"(","action_result":")" + result +
           R"(","active":1,"admission_generation":7,"control_epoch":")" + parent().Epoch() +
           R"(","ended":false,"parked":true,"seen":true,"sequence":)" + std::to_string(seq) +
           R"(,"session_id":"session-1","show_sequence":)" + std::to_string(show) +
           R"(,"type":"mobile_local_view_v1","version":1})";
  }
};

TEST_F(LocalWindowTest, ViewsCountAndShowRequestsRaiseShowSequence) {
  AnswerFirstPoll();
  lane_->bindLocalLifecycle(lifecycle_);
  EXPECT_EQ(NextView(), View(1, 1));
  EXPECT_FALSE(lane_->showLocalWindow());
  EXPECT_FALSE(lane_->showLocalWindow());
  EXPECT_EQ(NextView(), View(2, 3));
  // Too many active connections: no view, and the count does not move.
  lifecycle_->active = 1025;
  EXPECT_EQ(NextView(), "");
  lifecycle_->active = 1;
  EXPECT_EQ(NextView(), View(3, 3));
}

TEST_F(LocalWindowTest, BusyActionShowsInTheNextView) {
  AnswerFirstPoll();
  lane_->bindLocalLifecycle(lifecycle_);
  EXPECT_EQ(NextView(), View(1, 1));
  parent().Send(Action(1));
  auto first = lane_->LocalGUIActions().Take(base::Context::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->RequestID, "local:1");
  parent().Send(Action(2));  // waits, untaken
  parent().Send(Action(3));  // busy
  // The read task takes lines in order: once it has read the answer sent
  // after the actions, the next request's view shows them.
  NextView();
  EXPECT_EQ(NextView(), View(3, 1, "local:3", "busy"));
  // An older action's outcome never replaces a newer one.
  lane_->finishLocalAction("applied", *first);
  EXPECT_EQ(NextView(), View(4, 1, "local:3", "busy"));
  auto second = lane_->LocalGUIActions().TryTake();
  ASSERT_TRUE(second.has_value());
  lane_->finishLocalAction("applied", *second);
  EXPECT_EQ(NextView(), View(5, 1, "local:3", "busy"));
}

TEST_F(LocalWindowTest, RefusedActionsEndTheLane) {
  struct Case {
    const char* name;
    std::function<std::string(LocalWindowTest&)> line;
    base::Error ends;
  } cases[] = {
      {"LeadingZero", [](LocalWindowTest& t) { return t.Action(1, "local:01"); }, ErrLocalAction},
      {"OtherNumber", [](LocalWindowTest& t) { return t.Action(1, "local:2"); }, ErrLocalAction},
      {"Repeated", [](LocalWindowTest& t) { return t.Action(1, {}, R"(,"kind":"park")"); },
       ErrLocalAction},
      {"NinthMember", [](LocalWindowTest& t) { return t.Action(1, {}, R"(,"extra":1)"); },
       ErrLocalAction},
      {"NullMember",
       [](LocalWindowTest& t) {
         std::string line = t.Action(1);
         line.replace(line.find("\"park\""), 6, "null");
         return line;
       },
       ErrLocalAction},
      {"OutOfSequence", [](LocalWindowTest& t) { return t.Action(2); }, ErrLocalActionSequence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    AnswerFirstPoll();
    lane_->bindLocalLifecycle(lifecycle_);
    parent().Send(c.line(*this));
    EXPECT_TRUE(base::Is(LaneEnd(), c.ends));
  }
  Restart();
  AnswerFirstPoll();
  parent().Send(Action(1));  // no lifecycle bound yet
  EXPECT_TRUE(base::Is(LaneEnd(), ErrLocalActionSequence));
}

TEST(ScanLocalAction, ControlEpochIsCheckedByTheLaneNotTheScan) {
  const std::string line =
      R"({"version":1,"type":"mobile_local_action_v1","session_id":"s","control_epoch":"e","sequence":12,"request_id":"local:12","kind":"resume","expected_admission_generation":3})";
  auto action = ScanLocalAction(line);
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ(action->Sequence, 12u);
  EXPECT_EQ(action->Kind, "resume");
  EXPECT_FALSE(ScanLocalAction(R"({"version":1})").has_value());
}

}  // namespace
}  // namespace mobilelane
