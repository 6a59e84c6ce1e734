// The serve loop against the real lane: actions of the parent's local window.
#include <gtest/gtest.h>

#include <future>

#include "companion/cmd/qs-companion/mobilehost/mobile_local_lifecycle.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_product_testing.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_serve_loop.h"
#include "companion/cmd/qs-companion/mobilelane/lane_fixture_testing.h"

namespace mobilehost {
namespace {

using namespace std::chrono_literals;

base::Error untilEnd(const base::Context& ctx) {
  (void)ctx.WaitFor(std::chrono::hours(24));
  return ctx.Err();
}

class MobileServeLoopWindowTest : public mobilelane::LaneFixture {
 protected:
  std::string Action(std::uint64_t sequence, std::string_view kind, std::uint64_t generation) {
    return R"({"version":1,"type":"mobile_local_action_v1","session_id":"session-1","control_epoch":")" +
           parent().Epoch() + R"(","sequence":)" + std::to_string(sequence) +
           R"(,"request_id":"local:)" + std::to_string(sequence) + R"(","kind":")" +
           std::string(kind) + R"(","expected_admission_generation":)" +
           std::to_string(generation) + "}";
  }
  // Polls until a view reports the outcome of `requestID`.
  std::string OutcomeOf(const std::string& requestID) {
    for (int i = 0; i < 2000; ++i) {
      auto poll = NextPoll();
      parent().Send(parent().Ok(poll.ID()));
      const std::string view = poll.Member("local_view");
      if (view.find(R"("action_id":")" + requestID + R"(")") != std::string::npos) {
        const auto at = view.find(R"("action_result":")");
        const auto from = at + std::string_view(R"("action_result":")").size();
        return view.substr(from, view.find('"', from) - from);
      }
    }
    return "";
  }
};

TEST_F(MobileServeLoopWindowTest, LocalWindowActionsAreAppliedOrFinishedWithTheirWord) {
  struct Row {
    const char* name;
    bool parkedFirst;
    std::string_view kind;
    std::uint64_t generationOffset;  // added to the current generation
    std::string result;
    const char* lanCall;  // the LAN call an applied action makes
  };
  for (const Row& row : std::initializer_list<Row>{
           {"park applied", false, "park", 0, "applied", "parkLAN"},
           {"park with a stale generation", false, "park", 5, "stale", nullptr},
           {"park while parked", true, "park", 0, "unchanged", nullptr},
           {"resume applied", true, "resume", 0, "applied", "resumeLAN"},
       }) {
    Restart();
    auto process = std::make_shared<testing::FakeMobileProcess>();
    auto events = std::make_shared<mobileProductConnectionEvents>();
    events->lifecycle = commandbase::newMobileConnectionLifecycle("wait", 180s).value();
    ASSERT_FALSE(events->authenticatedMobileOwner());
    if (row.parkedFirst) {
      ASSERT_TRUE(events->lifecycle->park());
    }
    events->localUI = lane_;
    lane_->bindLocalLifecycle(std::make_shared<connectionMobileLocalLifecycle>(events->lifecycle));
    AnswerFirstPoll();

    mobileServeWorkers workers;
    workers.direct = [](const base::Context& c, std::function<base::Error()>) {
      return untilEnd(c);
    };
    workers.login = [](const base::Context& c, std::function<base::Error()>,
                       std::function<void()>) { return untilEnd(c); };
    workers.detach = [](const base::Context& c) { return untilEnd(c); };
    base::CancelableContext ctx = base::WithCancel(base::Context::Background());
    std::shared_ptr<mobilelane::MobileProductControlLane> lane = lane_;
    auto result = std::async(std::launch::async, [&] {
      return serveMobileProductProcess(ctx.ctx, process, lane, events, {}, workers);
    });

    const std::uint64_t generation =
        events->lifecycle->admissionGeneration() + row.generationOffset;
    parent().Send(Action(1, row.kind, generation));
    EXPECT_EQ(OutcomeOf("local:1"), row.result) << row.name;
    ctx.cancel();
    EXPECT_TRUE(base::Is(result.get(), base::ErrCanceled)) << row.name;
    EXPECT_EQ(process->calls.count("parkLAN"),
              std::string(row.lanCall ? row.lanCall : "") == "parkLAN" ? 1u : 0u)
        << row.name;
    EXPECT_EQ(process->calls.count("resumeLAN"),
              std::string(row.lanCall ? row.lanCall : "") == "resumeLAN" ? 1u : 0u)
        << row.name;
    // An applied park signals the direct worker; nothing else does.
    EXPECT_EQ(events->suspended.Size(), row.result == "applied" && row.kind == "park" ? 1u : 0u)
        << row.name;
    EXPECT_EQ(events->resumed.Size(), row.result == "applied" && row.kind == "resume" ? 1u : 0u)
        << row.name;
  }
}

}  // namespace
}  // namespace mobilehost
