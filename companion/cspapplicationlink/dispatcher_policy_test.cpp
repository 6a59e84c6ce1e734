// The dispatcher joined with a real action policy, driven as the application
// server drives it: PrepareLocalCall, then Call under the prepared context,
// then the release. The policy runs over a real maintenance state, the
// journal and the admission are the served supervisor's, the agent call
// service is the fake one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/testing/manual_clock.h"
#include "companion/cspactionpolicy/policy.h"
#include "companion/cspapplication/local_call.h"
#include "companion/cspapplicationlink/action_policy.h"
#include "companion/cspapplicationlink/dispatcher_testing.h"
#include "companion/cspcontinuous/limit.h"
#include "mediaworker/continuous/testing/manual_clock.h"

namespace cspapplicationlink {
namespace {

using namespace std::chrono_literals;
using namespace testing_util;
using cspactionpolicy::Choice;

// One operation of each kind the joined run needs.
constexpr const char* kCommand =
    "companion_exec_run";  // safety "command", catalog endpoint companion
constexpr const char* kCommandArgs = R"({"command":"true","mode":"shell"})";
constexpr const char* kFresh =
    "mobile_media_delete";  // safety "fresh_local_consent", endpoint mobile
constexpr const char* kFreshArgs = R"({"media_id":"disk-1"})";
constexpr const char* kRead = "session_status";  // read_only

constexpr const char* kKey = "key-0123456789ab";

// The local person, answering from a script; counts the prompts.
struct Person {
  std::mutex mu;
  std::vector<cspactionpolicy::LocalActionPrompt> prompts;
  Choice answer = "ONCE";

  LocalActionConfirmation Function() {
    return [this](const base::Context&,
                  const cspactionpolicy::LocalActionPrompt& prompt) -> base::Result<Choice> {
      std::lock_guard lock(mu);
      prompts.push_back(prompt);
      return answer;
    };
  }
  std::size_t Asked() {
    std::lock_guard lock(mu);
    return prompts.size();
  }
};

class DispatcherPolicy : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { ASSERT_TRUE(sup.supervisor); }
  void TearDown() override { EXPECT_EQ(sup.Admissions(), 0) << "an admission lease was kept"; }

  // The dispatcher of a channel whose maintenance policy is in `mode`.
  void Join(std::string mode, LocalActionConfirmation confirm) {
    cspactionpolicy::Snapshot doc;
    doc.Semantics = std::string(cspactionpolicy::kSemantics);
    doc.Mode = std::move(mode);
    doc.Operations = {kCommand, kFresh, kRead};
    std::sort(doc.Operations.begin(), doc.Operations.end());
    doc.RemainingMS = 3'600'000;
    doc.RemainingActions = 100;
    auto limit = cspcontinuous::newLimit(continuousClock, 3600s);
    ASSERT_TRUE(limit) << testkit::ErrorOf(limit);
    auto s = cspactionpolicy::NewState(
        *limit, [] { return true; }, doc, cspactionpolicy::RememberedChoices{});
    ASSERT_TRUE(s) << testkit::ErrorOf(s);
    state = *s;

    cspapplication::BindingSnapshot binding;
    binding.AttachmentID = sup.served.Attachment->ID.bytes();
    binding.GrantVersion = 3;
    binding.ConsentRecordHash.fill(0xC5);
    binding.EffectiveGrantHash.fill(0xE6);
    binding.BootGeneration = sup.served.Attachment->BootGeneration.bytes();
    binding.ChannelSlotID.fill(0x51);
    binding.ChannelGeneration = 7;
    binding.AuthorizationExpiry = base::WallTime::FromUnixMillis(kNowMS + 3'600'000);
    std::array<std::uint8_t, 32> channel{};
    channel.fill(0x77);
    auto p = NewActionPolicy(
        state, binding, channel, Now(), [] { return true; }, std::move(confirm), timers);
    ASSERT_TRUE(p) << testkit::ErrorOf(p);
    policy = *p;

    auto d = Dispatcher::NewWithActionPolicy(service, &sup.Journal(), sup.supervisor.get(), Now(),
                                             policy);
    ASSERT_TRUE(d) << testkit::ErrorOf(d);
    dispatcher = *d;
  }

  Clock Now() {
    return [now = wallMS] { return base::WallTime::FromUnixMillis(now->load()); };
  }

  cspapplication::InternalCall Call(std::string op, std::string id, std::string key,
                                    std::string args) {
    return MakeCall(sup.served.Attachment->ID, sup.served.Attachment->BootGeneration, op, id, key,
                    args);
  }

  // One call as the server runs it: prepared, called under the prepared
  // context, released. A refused preparation is answered as the server would
  // have the dispatcher answer a call run without a decision.
  base::Result<base::Bytes> Serve(const cspapplication::InternalCall& call) {
    auto prepared = cspapplication::PrepareLocalCall(ctx, dispatcher.get(), call);
    if (!prepared) return base::Fail(prepared.error());
    auto answer = dispatcher->Call(prepared->Context, call);
    prepared->Release();
    return answer;
  }

  std::optional<cspsupervisor::OperationRecord> Record(const cspapplication::InternalCall& call,
                                                       std::string dependency) {
    auto found = sup.Journal().LookupExact(JournalRequest(call, dependency, *service),
                                           base::WallTime::FromUnixMillis(kNowMS));
    EXPECT_TRUE(found) << testkit::ErrorOf(found);
    if (!found || !found->Found) return std::nullopt;
    return found->Record;
  }

  std::int64_t ActionsLeft() {
    auto snapshot = state->Snapshot();
    EXPECT_TRUE(snapshot) << testkit::ErrorOf(snapshot);
    return snapshot ? snapshot->RemainingActions : -1;
  }

  ServedSupervisor sup{GetParam()};
  std::shared_ptr<testkit::FakeAgentCallService> service =
      std::make_shared<testkit::FakeAgentCallService>();
  std::shared_ptr<std::atomic<std::int64_t>> wallMS =
      std::make_shared<std::atomic<std::int64_t>>(kNowMS);
  std::shared_ptr<continuous::ManualClock> continuousClock =
      std::make_shared<continuous::ManualClock>(1'000'000'000);
  base::ManualContinuousClock timers;
  std::shared_ptr<cspactionpolicy::State> state;
  std::shared_ptr<ActionPolicy> policy;
  std::shared_ptr<Dispatcher> dispatcher;
  base::Context ctx = base::Context::Background();
};

TEST_P(DispatcherPolicy, AConfirmedCommandRunsOnceAndItsRetryIsAnsweredFromTheJournal) {
  Person person;
  ASSERT_NO_FATAL_FAILURE(Join("CONFIRM_ACTIONS", person.Function()));

  const auto first = Call(kCommand, "req-1", kKey, kCommandArgs);
  ASSERT_TRUE(first.Mutating);
  auto answer = ASSERT_VALUE(Serve(first));
  EXPECT_EQ(Document(answer).State, "completed");
  EXPECT_EQ(person.Asked(), 1u);
  EXPECT_EQ(person.prompts[0].Operation.Name, kCommand);
  EXPECT_EQ(service->Calls.load(), 1);
  EXPECT_EQ(ActionsLeft(), 99);
  auto record = Record(first, "companion_only");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->State, "COMMITTED");
  EXPECT_EQ(base::AsString(record->Receipt), base::AsString(answer));

  // The retry: same key and request, a new request id.
  const auto retry = Call(kCommand, "req-2", kKey, kCommandArgs);
  auto replayed = ASSERT_VALUE(Serve(retry));
  EXPECT_EQ(base::AsString(replayed), WithRequestID(answer, "req-2"));
  EXPECT_EQ(person.Asked(), 1u) << "a duplicate is not asked again";
  EXPECT_EQ(service->Calls.load(), 1) << "a duplicate is not run again";
  EXPECT_EQ(ActionsLeft(), 99) << "a duplicate is not charged";
}

TEST_P(DispatcherPolicy, ARetryWhileTheFirstRunsIsAcceptedUnderItsOperationReference) {
  Person person;
  ASSERT_NO_FATAL_FAILURE(Join("CONFIRM_ACTIONS", person.Function()));
  std::latch entered(1), finish(1);
  service->OnCall = [&](const base::Context&, const linkapi::Call& c) {
    entered.count_down();
    finish.wait();
    return testkit::FakeAgentCallService::Completed(c);
  };
  const auto first = Call(kCommand, "req-1", kKey, kCommandArgs);
  base::Result<base::Bytes> firstAnswer = base::Fail("not yet");
  std::thread running([&] { firstAnswer = Serve(first); });
  entered.wait();

  const auto accepted = Document(Serve(Call(kCommand, "req-2", kKey, kCommandArgs)));
  EXPECT_EQ(accepted.RequestID, "req-2");
  EXPECT_EQ(accepted.State, "accepted");
  ASSERT_EQ(accepted.OperationRef.size(), 25u);
  EXPECT_EQ(accepted.StatusURL, "/v1/operations/" + accepted.OperationRef);
  auto record = Record(first, "companion_only");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->State, "RUNNING");
  EXPECT_EQ(accepted.OperationRef, OperationReference(record->OperationID));

  finish.count_down();
  running.join();
  ASSERT_TRUE(firstAnswer) << testkit::ErrorOf(firstAnswer);
  EXPECT_EQ(base::AsString(ASSERT_VALUE(Serve(Call(kCommand, "req-3", kKey, kCommandArgs)))),
            WithRequestID(*firstAnswer, "req-3"));
  EXPECT_EQ(person.Asked(), 1u);
  EXPECT_EQ(service->Calls.load(), 1);
}

// After a reconnect the retry arrives on a new channel of the same
// maintenance state: still a duplicate, answered from the journal.
TEST_P(DispatcherPolicy, ARetryOnANewChannelOfTheSameStateIsAnsweredFromTheJournal) {
  Person person;
  ASSERT_NO_FATAL_FAILURE(Join("CONFIRM_ACTIONS", person.Function()));
  auto answer = ASSERT_VALUE(Serve(Call(kCommand, "req-1", kKey, kCommandArgs)));

  auto binding = *policy->Binding();
  binding.ChannelGeneration = 8;
  std::array<std::uint8_t, 32> channel{};
  channel.fill(0x78);
  auto second = ASSERT_VALUE(NewActionPolicy(
      state, binding, channel, Now(), [] { return true; }, person.Function(), timers));
  auto reconnected = ASSERT_VALUE(Dispatcher::NewWithActionPolicy(
      service, &sup.Journal(), sup.supervisor.get(), Now(), second));

  auto retry = Call(kCommand, "req-2", kKey, kCommandArgs);
  retry.ChannelGeneration = 8;
  auto prepared = ASSERT_VALUE(cspapplication::PrepareLocalCall(ctx, reconnected.get(), retry));
  auto replayed = ASSERT_VALUE(reconnected->Call(prepared.Context, retry));
  prepared.Release();
  EXPECT_EQ(base::AsString(replayed), WithRequestID(answer, "req-2"));
  EXPECT_EQ(person.Asked(), 1u);
  EXPECT_EQ(service->Calls.load(), 1);
  EXPECT_EQ(ActionsLeft(), 99);
}

TEST_P(DispatcherPolicy, ALocalRefusalIsNeverRun) {
  Person person;
  person.answer = "DENY";
  ASSERT_NO_FATAL_FAILURE(Join("CONFIRM_ACTIONS", person.Function()));

  const auto call = Call(kCommand, "req-1", kKey, kCommandArgs);
  EXPECT_RESULT_ERROR(cspapplication::PrepareLocalCall(ctx, dispatcher.get(), call),
                      cspapplication::ErrLocalPreparationRejected);
  EXPECT_EQ(person.Asked(), 1u);
  // Run without a prepared decision, as a front that skipped the step would.
  const auto doc = Document(dispatcher->Call(ctx, call));
  EXPECT_EQ(doc.State, "failed");
  EXPECT_EQ(ErrorCode(doc), kActionDeniedCode);
  ASSERT_TRUE(doc.Error);
  EXPECT_EQ(doc.Error->Message, kActionNotGrantedMessage);
  EXPECT_EQ(doc.Error->Effect, "not_executed");
  EXPECT_EQ(service->Calls.load(), 0);
  EXPECT_EQ(sup.Admissions(), 0);
  EXPECT_EQ(ActionsLeft(), 99) << "the action stays charged";
  EXPECT_FALSE(Record(call, "companion_only"));
}

TEST_P(DispatcherPolicy, APromptUnansweredAtTheCallsDeadlineIsNeverRun) {
  base::Signal asked, promptEnded;
  ASSERT_NO_FATAL_FAILURE(
      Join("CONFIRM_ACTIONS",
           [&](const base::Context& prompt,
               const cspactionpolicy::LocalActionPrompt&) -> base::Result<Choice> {
             asked.Notify();
             // Nobody answers: only the end of the prompt returns.
             base::Signal never;
             (void)never.Wait(prompt);
             promptEnded.Notify();
             return base::Fail(prompt.Err());
           }));

  const auto call = Call(kCommand, "req-1", kKey, kCommandArgs);  // deadline a minute ahead
  // The caller's context ends only when the prompt failed to end by itself,
  // so that a failing run reports instead of hanging.
  auto caller = base::WithCancel(ctx);
  base::Result<cspapplication::PreparedCall> prepared = base::Fail("not run");
  std::thread front(
      [&] { prepared = cspapplication::PrepareLocalCall(caller.ctx, dispatcher.get(), call); });
  ASSERT_FALSE(asked.Wait(ctx));
  timers.Advance(60s - 1ms);
  EXPECT_FALSE(promptEnded.Notified()) << "ended before the deadline";
  wallMS->fetch_add(60'000);
  timers.Advance(1ms);
  auto bound = base::WithTimeout(ctx, 60s, base::SystemContinuousClock());
  EXPECT_FALSE(promptEnded.Wait(bound.ctx)) << "the prompt outlived the call's deadline";
  bound.cancel();
  caller.cancel();
  front.join();
  EXPECT_RESULT_ERROR(prepared, cspapplication::ErrLocalPreparationRejected);

  const auto doc = Document(dispatcher->Call(ctx, call));
  EXPECT_EQ(ErrorCode(doc), kActionDeniedCode);
  EXPECT_EQ(service->Calls.load(), 0);
  EXPECT_EQ(sup.Admissions(), 0);
  EXPECT_EQ(ActionsLeft(), 99) << "the action stays charged";
}

TEST_P(DispatcherPolicy, FullAccessAsksOnlyForFreshLocalConsentAndForItEveryTime) {
  Person person;
  ASSERT_NO_FATAL_FAILURE(Join("FULL_ACCESS", person.Function()));

  EXPECT_EQ(Document(Serve(Call(kCommand, "req-1", kKey, kCommandArgs))).State, "completed");
  EXPECT_EQ(Document(Serve(Call(kRead, "req-2", "", "{}"))).State, "completed");
  EXPECT_EQ(person.Asked(), 0u);

  for (int i = 1; i <= 2; ++i) {
    const auto call = Call(kFresh, "req-fresh-" + std::to_string(i),
                           "key-fresh-000000" + std::to_string(i), kFreshArgs);
    EXPECT_EQ(Document(Serve(call)).State, "completed") << i;
    EXPECT_EQ(person.Asked(), static_cast<std::size_t>(i));
    EXPECT_TRUE(Record(call, "mobile_only")) << i;
  }
  EXPECT_EQ(person.prompts.back().Operation.Name, kFresh);
  EXPECT_TRUE(person.prompts.back().Individual);
  EXPECT_EQ(service->Calls.load(), 4);
  EXPECT_EQ(ActionsLeft(), 96);
}

TEST_P(DispatcherPolicy, APreparedContextServesOnlyItsOwnCall) {
  Person person;
  ASSERT_NO_FATAL_FAILURE(Join("FULL_ACCESS", person.Function()));

  const auto call = Call(kCommand, "req-1", kKey, kCommandArgs);
  auto prepared = ASSERT_VALUE(cspapplication::PrepareLocalCall(ctx, dispatcher.get(), call));
  auto other = call;
  other.Request.RequestID = "req-2";
  const auto doc = Document(dispatcher->Call(prepared.Context, other));
  EXPECT_EQ(ErrorCode(doc), kActionDeniedCode);
  EXPECT_EQ(doc.RequestID, "req-2");
  EXPECT_EQ(service->Calls.load(), 0);
  EXPECT_EQ(sup.Admissions(), 0);

  // The decision was not spent by the stranger: its own call still runs, once.
  EXPECT_EQ(Document(dispatcher->Call(prepared.Context, call)).State, "completed");
  EXPECT_EQ(ErrorCode(Document(dispatcher->Call(prepared.Context, call))), kActionDeniedCode)
      << "one decision serves one call";
  prepared.Release();
  EXPECT_EQ(service->Calls.load(), 1);
}

// A remembered answer counts from the moment the dispatcher spends the
// decision, not when the person gave it.
TEST_P(DispatcherPolicy, ARememberedAnswerCoversTheNextCallOnceTheFirstHasRun) {
  Person person;
  person.answer = "SAME_FUNCTION";
  ASSERT_NO_FATAL_FAILURE(Join("CONFIRM_ACTIONS", person.Function()));

  const auto first = Call(kCommand, "req-1", "key-first-0000001", kCommandArgs);
  auto prepared = ASSERT_VALUE(cspapplication::PrepareLocalCall(ctx, dispatcher.get(), first));
  // Prepared but not yet run: the next call is still asked.
  const auto early =
      Call(kCommand, "req-2", "key-early-0000001", R"({"command":"date","mode":"shell"})");
  EXPECT_EQ(Document(Serve(early)).State, "completed");
  EXPECT_EQ(person.Asked(), 2u);
  EXPECT_EQ(Document(dispatcher->Call(prepared.Context, first)).State, "completed");
  prepared.Release();

  const auto later =
      Call(kCommand, "req-3", "key-later-0000001", R"({"command":"id","mode":"shell"})");
  EXPECT_EQ(Document(Serve(later)).State, "completed");
  EXPECT_EQ(person.Asked(), 2u) << "covered by the remembered answer";
  EXPECT_EQ(service->Calls.load(), 3);
  EXPECT_TRUE(state->Remembered().Functions.contains(kCommand));
}

// The same key over another request is refused by the policy before the
// journal sees it; the first call's record stays as it was.
TEST_P(DispatcherPolicy, AKeyReusedForAnotherRequestIsRefusedBeforeItRuns) {
  Person person;
  ASSERT_NO_FATAL_FAILURE(Join("CONFIRM_ACTIONS", person.Function()));
  const auto first = Call(kCommand, "req-1", kKey, kCommandArgs);
  auto answer = ASSERT_VALUE(Serve(first));

  const auto other = Call(kCommand, "req-2", kKey, R"({"command":"false","mode":"shell"})");
  EXPECT_RESULT_ERROR(cspapplication::PrepareLocalCall(ctx, dispatcher.get(), other),
                      cspapplication::ErrLocalPreparationRejected);
  EXPECT_EQ(ErrorCode(Document(dispatcher->Call(ctx, other))), kActionDeniedCode);
  EXPECT_EQ(person.Asked(), 1u);
  EXPECT_EQ(service->Calls.load(), 1);
  EXPECT_EQ(ActionsLeft(), 99);
  auto record = Record(first, "companion_only");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->State, "COMMITTED");
  EXPECT_EQ(base::AsString(record->Receipt), base::AsString(answer));
}

// Calls of one channel prepared and run from many tasks at once, each then
// retried: every call runs once, every retry is its receipt.
TEST_P(DispatcherPolicy, CallsAndRetriesFromManyTasks) {
  Person person;
  ASSERT_NO_FATAL_FAILURE(Join("CONFIRM_ACTIONS", person.Function()));
  constexpr int kTasks = 6;
  std::vector<std::string> failures(kTasks);
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&, t] {
        const std::string key = "key-task-00000000" + std::to_string(t);
        const std::string args =
            R"({"command":"echo )" + std::to_string(t) + R"(","mode":"shell"})";
        auto first = Serve(Call(kCommand, "req-" + std::to_string(t), key, args));
        auto retry = Serve(Call(kCommand, "retry-" + std::to_string(t), key, args));
        if (!first || !retry)
          failures[t] = "refused";
        else if (base::AsString(*retry) != WithRequestID(*first, "retry-" + std::to_string(t)))
          failures[t] = "retry is not the receipt";
      });
    }
  }
  for (int t = 0; t < kTasks; ++t) EXPECT_EQ(failures[t], "") << t;
  EXPECT_EQ(service->Calls.load(), kTasks);
  EXPECT_EQ(person.Asked(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(ActionsLeft(), 100 - kTasks);
}

INSTANTIATE_TEST_SUITE_P(Backends, DispatcherPolicy,
                         ::testing::Values(Backend::kMemory, Backend::kVault), BackendName);

}  // namespace
}  // namespace cspapplicationlink
