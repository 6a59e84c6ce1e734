#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "companion/cspactionpolicy/policy.h"
#include "companion/cspcontinuous/limit.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"

namespace cspactionpolicy {
namespace {

using namespace std::chrono_literals;

// Operations of the built-in registry, one of each kind the tests need.
constexpr const char* kRead = "session_status";                  // read_only, safe
constexpr const char* kCommand = "companion_exec_run";           // process, command
constexpr const char* kKeyboard = "companion_input_type_text";   // physical_input, physical
constexpr const char* kPrivileged = "companion_privilege_exec";  // companion.privilege
constexpr const char* kUnlisted = "companion_files_remove";

agentapi::Operation Named(std::string name) {
  agentapi::Operation op;
  op.Name = std::move(name);
  return op;
}

const Facts kCritical{.Active = true, .Critical = true};
const Facts kPlain{.Active = true};

class StateTest : public ::testing::Test {
 protected:
  std::shared_ptr<continuous::ManualClock> clock_ =
      std::make_shared<continuous::ManualClock>(1'000'000'000);
  std::shared_ptr<std::atomic<bool>> live_ = std::make_shared<std::atomic<bool>>(true);

  Snapshot Document(std::string mode = std::string(kConfirmActions)) {
    Snapshot s;
    s.Semantics = std::string(kSemantics);
    s.Mode = std::move(mode);
    s.Operations = {kCommand, kKeyboard, kPrivileged, kRead};
    std::sort(s.Operations.begin(), s.Operations.end());
    s.RemainingMS = 60'000;
    s.RemainingActions = 10;
    return s;
  }

  std::shared_ptr<cspcontinuous::Limit> Limit(base::Duration d = 60s) {
    auto limit = cspcontinuous::newLimit(clock_, d);
    EXPECT_TRUE(limit) << limit.error();
    return limit ? *limit : nullptr;
  }

  std::shared_ptr<State> Make(const Snapshot& doc, const RememberedChoices& local = {}) {
    auto state = NewState(Limit(), [live = live_] { return live->load(); }, doc, local);
    EXPECT_TRUE(state) << state.error();
    return state ? *state : nullptr;
  }

  static CallBinding Binding(std::string op, std::string requestID, std::string key = "",
                             std::uint8_t channel = 1, std::uint8_t digest = 7) {
    CallBinding b;
    b.Channel[0] = channel;
    b.RequestDigest[0] = digest;
    b.RequestID = std::move(requestID);
    b.Operation = std::move(op);
    b.IdempotencyKey = std::move(key);
    return b;
  }

  static std::int64_t ActionsLeft(State& state) {
    auto snapshot = state.Snapshot();
    EXPECT_TRUE(snapshot) << snapshot.error();
    return snapshot ? snapshot->RemainingActions : -1;
  }

  // BeginAction, PrepareDecision(choice), Consume with the same binding.
  static bool RunCall(State& state, const CallBinding& b, const Facts& facts,
                      const Choice& choice) {
    auto begun = state.BeginAction(b, facts);
    if (!begun || !begun->Admission) return false;
    auto decided = begun->Admission->PrepareDecision(choice);
    return decided && (*decided)->Consume(b, facts);
  }
};

TEST_F(StateTest, NewStateRefusals) {
  const Snapshot doc = Document();
  auto live = [] { return true; };
  EXPECT_TRUE(NewState(Limit(60s), live, doc, {}));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(NewState(Limit(60s + 1ns), live, doc, {})),
                               ErrContinuationUnavailable));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(NewState(nullptr, live, doc, {})),
                               ErrContinuationUnavailable));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(NewState(Limit(), nullptr, doc, {})),
                               ErrContinuationUnavailable));
  auto expired = Limit(1s);
  clock_->Advance(1s);
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(NewState(expired, live, doc, {})),
                               ErrContinuationUnavailable));
  Snapshot bad = doc;
  bad.Mode = "FULL";
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(NewState(Limit(), live, bad, {})),
                               ErrContinuationUnavailable));
}

TEST_F(StateTest, AdmissionChargesAndListsOnlyTheDocumentsOperations) {
  auto state = Make(Document());
  EXPECT_EQ(state->Evaluate(Named(kRead), kPlain), Decision::kAllow);
  EXPECT_EQ(state->Evaluate(Named(kUnlisted), kPlain), Decision::kDeny);
  EXPECT_EQ(state->Evaluate(Named("no_such_operation"), kPlain), Decision::kDeny);
  // The registry's record decides, not the caller's: a record claiming to be
  // a harmless read does not skip the keyboard's confirmation.
  agentapi::Operation claimed = Named(kKeyboard);
  claimed.Capability = "x";
  claimed.Effect = "read_only";
  claimed.Safety = "safe";
  EXPECT_EQ(state->Evaluate(claimed, kPlain), Decision::kConfirm);

  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(state->BeginAction(Binding(kUnlisted, "u"), kPlain)),
                       ErrContinuationUnavailable));
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(state->BeginAction(Binding("no_such_operation", "n"), kPlain)),
      ErrContinuationUnavailable));
  CallBinding invalid = Binding(kRead, "");
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(state->BeginAction(invalid, kPlain)),
                               ErrContinuationUnavailable));
  EXPECT_EQ(ActionsLeft(*state), 10) << "a refused admission charges nothing";

  auto begun = state->BeginAction(Binding(kRead, "r1"), kPlain);
  ASSERT_TRUE(begun) << begun.error();
  ASSERT_TRUE(begun->Admission);
  EXPECT_TRUE(begun->Fresh);
  EXPECT_EQ(begun->Admission->Decision(), Decision::kAllow);
  EXPECT_EQ(ActionsLeft(*state), 9);

  auto keyboard = state->BeginAction(Binding(kKeyboard, "k1"), kPlain);
  ASSERT_TRUE(keyboard) << keyboard.error();
  EXPECT_EQ(keyboard->Admission->Decision(), Decision::kConfirm);
  EXPECT_EQ(ActionsLeft(*state), 8);
}

TEST_F(StateTest, DuplicatesByKey) {
  auto state = Make(Document());
  const std::string key = "idempotency-key-0001";
  auto first = state->BeginAction(Binding(kCommand, "r1", key, 1), kCritical);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->Admission);
  EXPECT_EQ(ActionsLeft(*state), 9);

  // The same key, digest and operation on another channel, under another
  // request id: a duplicate, charging nothing.
  auto replay = state->BeginAction(Binding(kCommand, "r2", key, 2), kCritical);
  ASSERT_TRUE(replay) << replay.error();
  EXPECT_FALSE(replay->Admission);
  EXPECT_FALSE(replay->Fresh);
  EXPECT_EQ(ActionsLeft(*state), 9);

  // The same key with another digest or operation is refused.
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(state->BeginAction(Binding(kCommand, "r3", key, 2, 8), kCritical)),
      ErrContinuationUnavailable));
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(state->BeginAction(Binding(kRead, "r3", key, 1), kPlain)),
                       ErrContinuationUnavailable));

  // Without a key a call is its channel and request id: the same id on the
  // same channel is a duplicate, on another channel a new call.
  ASSERT_TRUE(state->BeginAction(Binding(kRead, "plain", "", 1), kPlain));
  auto again = state->BeginAction(Binding(kRead, "plain", "", 1), kPlain);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->Admission);
  auto elsewhere = state->BeginAction(Binding(kRead, "plain", "", 2), kPlain);
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  EXPECT_TRUE(elsewhere->Admission);
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(state->BeginAction(Binding(kRead, "plain", "", 1, 9), kPlain)),
      ErrContinuationUnavailable));
}

TEST_F(StateTest, AfterTheLastActionOnlyReplaysAreAnswered) {
  Snapshot doc = Document();
  doc.RemainingActions = 1;
  auto state = Make(doc);
  const std::string key = "idempotency-key-0002";
  auto only = state->BeginAction(Binding(kRead, "r1", key), kPlain);
  ASSERT_TRUE(only) << only.error();
  ASSERT_TRUE(only->Admission);
  EXPECT_EQ(state->Evaluate(Named(kRead), kPlain), Decision::kDeny);
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(state->BeginAction(Binding(kRead, "r2"), kPlain)),
                               ErrContinuationUnavailable));
  auto replay = state->BeginAction(Binding(kRead, "r3", key, 5), kPlain);
  ASSERT_TRUE(replay) << replay.error();
  EXPECT_FALSE(replay->Admission);
  EXPECT_FALSE(replay->Fresh);
  // The last admitted call still completes.
  auto decided = only->Admission->PrepareDecision("");
  ASSERT_TRUE(decided) << decided.error();
  EXPECT_TRUE((*decided)->Consume(Binding(kRead, "r1", key), kPlain));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(state->Snapshot()), ErrContinuationUnavailable));
}

TEST_F(StateTest, PrepareDecisionRules) {
  Snapshot doc = Document();
  doc.RemainingActions = 100;
  auto state = Make(doc);
  auto begin = [&](const char* op, const char* id, const Facts& facts) {
    auto begun = state->BeginAction(Binding(op, id), facts);
    EXPECT_TRUE(begun && begun->Admission);
    return begun && begun->Admission ? begun->Admission : nullptr;
  };
  struct Case {
    const char* op;
    Facts facts;
    Choice choice;
    bool accepted;
  };
  const Case cases[] = {
      {kKeyboard, kPlain, "ONCE", true},
      {kKeyboard, kPlain, "SAME_FUNCTION", true},
      {kKeyboard, kPlain, "ALL_ACTIONS", true},
      {kKeyboard, kPlain, "DENY", false},
      {kKeyboard, kPlain, "", false},
      {kKeyboard, kPlain, "once", false},
      {kKeyboard, Facts{.Active = true, .Individual = true}, "SAME_FUNCTION", false},
      {kKeyboard, Facts{.Active = true, .Individual = true}, "ONCE", true},
      {kPrivileged, kCritical, "SAME_FUNCTION", false},
      {kPrivileged, kCritical, "ALL_ACTIONS", false},
      {kPrivileged, kCritical, "ONCE", true},
      {kRead, kPlain, "", true},
      {kRead, kPlain, "anything", true},
      {kRead, kPlain, "DENY", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "call-" + std::to_string(n++);
    auto admission = begin(c.op, id.c_str(), c.facts);
    ASSERT_TRUE(admission);
    EXPECT_EQ(static_cast<bool>(admission->PrepareDecision(c.choice)), c.accepted)
        << c.op << " " << c.choice;
    // Whatever the first answer, an admission yields at most one decision.
    EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(admission->PrepareDecision("ONCE")),
                                 ErrContinuationUnavailable));
  }
  auto cancelled = begin(kRead, "cancelled", kPlain);
  ASSERT_TRUE(cancelled);
  cancelled->Cancel();
  EXPECT_FALSE(cancelled->PrepareDecision(""));
}

TEST_F(StateTest, ConsumeSpendsTheDecisionForExactlyItsCall) {
  auto state = Make(Document());
  const CallBinding b = Binding(kKeyboard, "r1");
  auto begun = state->BeginAction(b, kPlain);
  ASSERT_TRUE(begun && begun->Admission);
  auto decided = begun->Admission->PrepareDecision("ONCE");
  ASSERT_TRUE(decided) << decided.error();
  EXPECT_FALSE((*decided)->Consume(Binding(kKeyboard, "r2"), kPlain));
  EXPECT_FALSE((*decided)->Consume(b, kPlain)) << "the mismatch spent the decision";

  int n = 0;
  for (auto change : std::vector<std::function<void(CallBinding&)>>{
           [](CallBinding& x) { x.Channel[1] = 1; }, [](CallBinding& x) { x.RequestDigest[1] = 1; },
           [](CallBinding& x) { x.IdempotencyKey = "idempotency-key-0003"; }}) {
    const std::string id = "other-" + std::to_string(n++);
    const CallBinding mine = Binding(kKeyboard, id);
    auto admitted = state->BeginAction(mine, kPlain);
    ASSERT_TRUE(admitted && admitted->Admission);
    auto decision = admitted->Admission->PrepareDecision("ONCE");
    ASSERT_TRUE(decision);
    CallBinding other = mine;
    change(other);
    EXPECT_FALSE((*decision)->Consume(other, kPlain));
  }

  // The combined facts: an Active false at consumption denies; an added
  // Individual makes a remembered choice insufficient.
  auto inactive = state->BeginAction(Binding(kKeyboard, "r3"), kPlain);
  ASSERT_TRUE(inactive && inactive->Admission);
  auto d3 = inactive->Admission->PrepareDecision("ONCE");
  ASSERT_TRUE(d3);
  EXPECT_FALSE((*d3)->Consume(Binding(kKeyboard, "r3"), Facts{.Active = false}));
  auto same = state->BeginAction(Binding(kKeyboard, "r4"), kPlain);
  ASSERT_TRUE(same && same->Admission);
  auto d4 = same->Admission->PrepareDecision("SAME_FUNCTION");
  ASSERT_TRUE(d4);
  EXPECT_FALSE((*d4)->Consume(Binding(kKeyboard, "r4"), Facts{.Active = true, .Individual = true}));

  auto cancelled = state->BeginAction(Binding(kKeyboard, "r5"), kPlain);
  ASSERT_TRUE(cancelled && cancelled->Admission);
  auto d5 = cancelled->Admission->PrepareDecision("ONCE");
  ASSERT_TRUE(d5);
  (*d5)->Cancel();
  EXPECT_FALSE((*d5)->Consume(Binding(kKeyboard, "r5"), kPlain));
}

TEST_F(StateTest, SameFunctionIsRememberedOnceConsumedAndForgottenOnClose) {
  auto state = Make(Document());
  const CallBinding first = Binding(kKeyboard, "r1");
  auto begun = state->BeginAction(first, kPlain);
  ASSERT_TRUE(begun && begun->Admission);
  ASSERT_EQ(begun->Admission->Decision(), Decision::kConfirm);
  auto decided = begun->Admission->PrepareDecision("SAME_FUNCTION");
  ASSERT_TRUE(decided) << decided.error();
  // Nothing is remembered before the decision is consumed.
  EXPECT_EQ(state->Evaluate(Named(kKeyboard), kPlain), Decision::kConfirm);
  ASSERT_TRUE((*decided)->Consume(first, kPlain));
  EXPECT_EQ(state->Remembered(), (RememberedChoices{{kKeyboard}, false}));

  auto next = state->BeginAction(Binding(kKeyboard, "r2"), kPlain);
  ASSERT_TRUE(next && next->Admission);
  EXPECT_EQ(next->Admission->Decision(), Decision::kAllow);
  // An individual call of it is still asked.
  EXPECT_EQ(state->Evaluate(Named(kKeyboard), Facts{.Active = true, .Individual = true}),
            Decision::kConfirm);
  auto snapshot = state->Snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->Functions, std::vector<std::string>{kKeyboard});

  state->Close();
  EXPECT_FALSE(state->IsLive());
  EXPECT_EQ(state->Remembered(), RememberedChoices{});
  EXPECT_EQ(state->Evaluate(Named(kRead), kPlain), Decision::kDeny);
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(state->BeginAction(Binding(kRead, "r3"), kPlain)),
                               ErrContinuationUnavailable));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(state->Snapshot()), ErrContinuationUnavailable));
}

TEST_F(StateTest, AllActionsCoversEveryLaterConfirmationButAnIndividualOne) {
  auto state = Make(Document());
  ASSERT_TRUE(RunCall(*state, Binding(kKeyboard, "r1"), kPlain, "ALL_ACTIONS"));
  EXPECT_EQ(state->Remembered(), (RememberedChoices{{}, true}));
  EXPECT_EQ(state->Evaluate(Named(kCommand), kCritical), Decision::kAllow);
  EXPECT_EQ(state->Evaluate(Named(kPrivileged), kCritical), Decision::kConfirm);
  // A choice that answered no needed confirmation remembers nothing.
  auto fresh = Make(Document());
  ASSERT_TRUE(RunCall(*fresh, Binding(kRead, "r1"), kPlain, "ALL_ACTIONS"));
  EXPECT_EQ(fresh->Remembered(), RememberedChoices{});
}

TEST_F(StateTest, RememberedChoicesNeedThisComputersRecord) {
  Snapshot doc = Document();
  doc.Functions = {kCommand, kKeyboard};
  doc.AllActions = true;

  // The document alone pre-approves nothing.
  auto alone = Make(doc, RememberedChoices{});
  EXPECT_EQ(alone->Remembered(), RememberedChoices{});
  auto begun = alone->BeginAction(Binding(kCommand, "r1"), kCritical);
  ASSERT_TRUE(begun && begun->Admission);
  EXPECT_EQ(begun->Admission->Decision(), Decision::kConfirm);
  EXPECT_EQ(alone->Evaluate(Named(kKeyboard), kPlain), Decision::kConfirm);

  // With the local record, what both say is kept.
  auto both = Make(doc, RememberedChoices{{kKeyboard, kRead}, false});
  EXPECT_EQ(both->Remembered(), (RememberedChoices{{kKeyboard}, false}));
  EXPECT_EQ(both->Evaluate(Named(kKeyboard), kPlain), Decision::kAllow);
  EXPECT_EQ(both->Evaluate(Named(kCommand), kCritical), Decision::kConfirm);

  auto all = Make(doc, RememberedChoices{{}, true});
  EXPECT_EQ(all->Remembered(), (RememberedChoices{{}, true}));
  EXPECT_EQ(all->Evaluate(Named(kCommand), kCritical), Decision::kAllow);

  // A local record alone remembers nothing the document does not say.
  Snapshot plain = Document();
  auto localOnly = Make(plain, RememberedChoices{{kKeyboard}, true});
  EXPECT_EQ(localOnly->Remembered(), RememberedChoices{});
  EXPECT_EQ(localOnly->Evaluate(Named(kKeyboard), kPlain), Decision::kConfirm);
}

TEST_F(StateTest, ClosesForGoodWhenTimeOrLivenessRunsOut) {
  Snapshot doc = Document();
  doc.Functions = {kKeyboard};
  auto state = Make(doc, RememberedChoices{{kKeyboard}, false});
  auto open = state->BeginAction(Binding(kRead, "r1"), kPlain);
  ASSERT_TRUE(open && open->Admission);
  clock_->Advance(60s);
  EXPECT_FALSE(state->IsLive());
  EXPECT_EQ(state->Remembered(), RememberedChoices{});
  EXPECT_FALSE(open->Admission->PrepareDecision("")) << "a closed state allows nothing";

  auto other = Make(doc, RememberedChoices{{kKeyboard}, false});
  ASSERT_TRUE(other->IsLive());
  live_->store(false);
  EXPECT_FALSE(other->IsLive());
  live_->store(true);
  EXPECT_FALSE(other->IsLive()) << "closed stays closed";
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(other->BeginAction(Binding(kRead, "r1"), kPlain)),
                               ErrContinuationUnavailable));
}

TEST_F(StateTest, SnapshotCarriesTheRemainingBudget) {
  auto state = Make(Document(std::string(kSupervised)));
  clock_->Advance(1500us);
  ASSERT_TRUE(state->BeginAction(Binding(kRead, "r1"), kPlain));
  auto snapshot = state->Snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->Semantics, kSemantics);
  EXPECT_EQ(snapshot->Mode, kSupervised);
  EXPECT_EQ(snapshot->Operations, Document().Operations);
  EXPECT_TRUE(snapshot->Functions.empty());
  EXPECT_EQ(snapshot->RemainingMS, 59'998) << "rounded down";
  EXPECT_EQ(snapshot->RemainingActions, 9);

  // Under a millisecond left: no valid document can say so.
  clock_->Advance(60s - 1500us - 1us);
  EXPECT_TRUE(state->IsLive());
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(state->Snapshot()), ErrContinuationUnavailable));
}

TEST_F(StateTest, ConcurrentAdmissionsChargeEachActionOnce) {
  Snapshot doc = Document();
  doc.RemainingActions = 100;
  auto state = Make(doc);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Every other call replays one key shared by all threads.
        const std::string key = i % 2 ? "shared-idempotency-key" : "";
        auto begun = state->BeginAction(
            Binding(kRead, "t" + std::to_string(t) + "-" + std::to_string(i), key), kPlain);
        if (begun && begun->Admission) {
          ++admitted;
          auto decided = begun->Admission->PrepareDecision("");
          if (decided) (*decided)->Consume(Binding(kRead, "x"), kPlain);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admitted.load(), 100);
  EXPECT_EQ(state->Evaluate(Named(kRead), kPlain), Decision::kDeny);
}

}  // namespace
}  // namespace cspactionpolicy
