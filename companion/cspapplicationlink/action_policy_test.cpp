#include "companion/cspapplicationlink/action_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/testing/manual_clock.h"
#include "companion/cspapplication/digest.h"
#include "companion/cspcontinuous/limit.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"

namespace cspapplicationlink {
namespace {

using namespace std::chrono_literals;
using cspactionpolicy::Choice;
using cspactionpolicy::ErrContinuationUnavailable;

constexpr std::int64_t kStartMS = 1'700'000'000'000;

// Operations of the built-in registry, one of each safety class the rules name.
constexpr const char* kRead = "session_status";                  // read_only, safe
constexpr const char* kSensitiveRead = "companion_files_read";   // read_only, sensitive
constexpr const char* kCommand = "companion_exec_run";           // command
constexpr const char* kDestructive = "companion_files_remove";   // destructive
constexpr const char* kPrivileged = "companion_privilege_exec";  // privileged, companion.privilege
constexpr const char* kFresh = "mobile_media_delete";            // fresh_local_consent
constexpr const char* kKeyboard = "companion_input_type_text";   // physical_input, physical
constexpr const char* kConsent = "companion_desktop_calibrate";  // local_consent
constexpr const char* kStop = "companion_process_cancel";        // emergency
constexpr const char* kReversible = "companion_files_mkdir";     // reversible

// A local confirmation that answers from a script and records what it was
// shown.
struct Confirmer {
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
  std::size_t Count() {
    std::lock_guard lock(mu);
    return prompts.size();
  }
};

class ActionPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reg = agentapi::Load();
    ASSERT_TRUE(reg) << reg.error();
    registry_ = *std::move(reg);
    snapshot_.AttachmentID.fill(1);
    snapshot_.GrantVersion = 3;
    snapshot_.ConsentRecordHash.fill(2);
    snapshot_.EffectiveGrantHash.fill(3);
    snapshot_.BootGeneration.fill(4);
    snapshot_.ChannelSlotID.fill(5);
    snapshot_.ChannelGeneration = 6;
    snapshot_.AuthorizationExpiry = base::WallTime::FromUnixMillis(kStartMS + 3'600'000);
    channel_.fill(9);
  }

  std::shared_ptr<cspactionpolicy::State> State(std::string mode, std::int64_t actions = 100) {
    cspactionpolicy::Snapshot doc;
    doc.Semantics = std::string(cspactionpolicy::kSemantics);
    doc.Mode = std::move(mode);
    doc.Operations = {kRead,  kSensitiveRead, kCommand, kDestructive, kPrivileged,
                      kFresh, kKeyboard,      kConsent, kStop,        kReversible};
    std::sort(doc.Operations.begin(), doc.Operations.end());
    doc.RemainingMS = 3'600'000;
    doc.RemainingActions = actions;
    auto limit = cspcontinuous::newLimit(continuousClock_, 3600s);
    EXPECT_TRUE(limit) << limit.error();
    auto state = cspactionpolicy::NewState(
        limit ? *limit : nullptr, [] { return true; }, doc, cspactionpolicy::RememberedChoices{});
    EXPECT_TRUE(state) << state.error();
    return state ? *state : nullptr;
  }

  std::function<base::WallTime()> Now() {
    return [now = now_] { return base::WallTime::FromUnixMillis(now->load()); };
  }

  std::shared_ptr<ActionPolicy> Policy(std::shared_ptr<cspactionpolicy::State> state,
                                       LocalActionConfirmation confirm, std::uint8_t channel = 9) {
    std::array<std::uint8_t, 32> id{};
    id.fill(channel);
    auto policy = NewActionPolicy(
        std::move(state), snapshot_, id, Now(), [live = live_] { return live->load(); },
        std::move(confirm), timers_);
    EXPECT_TRUE(policy) << policy.error();
    return policy ? *policy : nullptr;
  }

  // A call bound to the channel's snapshot with a correct digest.
  cspapplication::InternalCall Call(const std::string& op, const std::string& requestID,
                                    std::string key = "", std::string arguments = "{}",
                                    std::int64_t deadlineIn = 60'000) {
    cspapplication::InternalCall call;
    call.Request.RequestID = requestID;
    call.Request.Operation = op;
    call.Request.IdempotencyKey = std::move(key);
    call.CanonicalArguments = std::move(arguments);
    call.AttachmentID = snapshot_.AttachmentID;
    call.GrantVersion = snapshot_.GrantVersion;
    call.ConsentRecordHash = snapshot_.ConsentRecordHash;
    call.EffectiveGrantHash = snapshot_.EffectiveGrantHash;
    call.BootGeneration = snapshot_.BootGeneration;
    call.ChannelSlotID = snapshot_.ChannelSlotID;
    call.ChannelGeneration = snapshot_.ChannelGeneration;
    call.Deadline = {cspapplication::kDeadlineExecuteBy,
                     static_cast<std::uint64_t>(now_->load() + deadlineIn)};
    call.ExplicitDeadline = true;
    auto entry = registry_.FindOperation(op);
    EXPECT_TRUE(entry) << op;
    call.Mutating = entry && entry->Effect != "read_only" && entry->Effect != "observation";
    Redigest(call);
    return call;
  }

  static void Redigest(cspapplication::InternalCall& call) {
    auto digest =
        cspapplication::CanonicalRequestDigest(call.Request.Operation, call.CanonicalArguments,
                                               call.AttachmentID, call.GrantVersion, call.Deadline);
    ASSERT_TRUE(digest) << digest.error();
    call.CanonicalRequestDigest = *digest;
  }

  static std::int64_t ActionsLeft(cspactionpolicy::State& state) {
    auto snapshot = state.Snapshot();
    EXPECT_TRUE(snapshot) << snapshot.error();
    return snapshot ? snapshot->RemainingActions : -1;
  }

  agentapi::Registry registry_;
  cspapplication::BindingSnapshot snapshot_;
  std::array<std::uint8_t, 32> channel_{};
  std::shared_ptr<std::atomic<std::int64_t>> now_ =
      std::make_shared<std::atomic<std::int64_t>>(kStartMS);
  std::shared_ptr<std::atomic<bool>> live_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<continuous::ManualClock> continuousClock_ =
      std::make_shared<continuous::ManualClock>(1'000'000'000);
  base::ManualContinuousClock timers_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ActionPolicyTest, NewActionPolicyRefusals) {
  auto state = State("SUPERVISED");
  auto live = [] { return true; };
  auto make = [&](cspapplication::BindingSnapshot snapshot, std::function<base::WallTime()> now,
                  std::function<bool()> alive, std::array<std::uint8_t, 32> channel,
                  std::shared_ptr<cspactionpolicy::State> s) {
    return NewActionPolicy(s, snapshot, channel, std::move(now), std::move(alive), nullptr,
                           timers_);
  };
  EXPECT_TRUE(make(snapshot_, Now(), live, channel_, state)) << "no confirmation is needed";

  auto at = [](std::int64_t ms) { return [ms] { return base::WallTime::FromUnixMillis(ms); }; };
  struct Case {
    const char* name;
    std::function<void(cspapplication::BindingSnapshot&)> snapshot;
    std::function<base::WallTime()> now;
    std::function<bool()> live;
    bool zeroChannel = false;
    bool noState = false;
  };
  auto same = [](cspapplication::BindingSnapshot&) {};
  const std::vector<Case> cases = {
      {"no state", same, Now(), live, false, true},
      {"zero channel", same, Now(), live, true},
      {"no clock", same, nullptr, live},
      {"no liveness", same, Now(), nullptr},
      {"liveness false", same, Now(), [] { return false; }},
      {"zero attachment", [](auto& s) { s.AttachmentID = {}; }, Now(), live},
      {"zero consent hash", [](auto& s) { s.ConsentRecordHash = {}; }, Now(), live},
      {"zero grant hash", [](auto& s) { s.EffectiveGrantHash = {}; }, Now(), live},
      {"zero boot generation", [](auto& s) { s.BootGeneration = {}; }, Now(), live},
      {"zero channel slot", [](auto& s) { s.ChannelSlotID = {}; }, Now(), live},
      {"zero channel generation", [](auto& s) { s.ChannelGeneration = 0; }, Now(), live},
      {"zero grant version", [](auto& s) { s.GrantVersion = 0; }, Now(), live},
      {"clock reads the zero time", same, [] { return base::WallTime(); }, live},
      {"clock at the epoch", same, at(0), live},
      {"clock before the epoch", same, at(-5), live},
      {"clock at the expiry", same, at(kStartMS + 3'600'000), live},
      {"clock after the expiry", same, at(kStartMS + 3'600'001), live},
      // A grant "until_local_revocation" has no expiry: refused, failing closed.
      {"no authorisation expiry", [](auto& s) { s.AuthorizationExpiry = base::WallTime(); }, Now(),
       live},
  };
  for (const Case& c : cases) {
    cspapplication::BindingSnapshot snapshot = snapshot_;
    c.snapshot(snapshot);
    std::array<std::uint8_t, 32> channel =
        c.zeroChannel ? std::array<std::uint8_t, 32>{} : channel_;
    EXPECT_TRUE(testkit::IsError(
        testkit::ErrorOf(make(snapshot, c.now, c.live, channel, c.noState ? nullptr : state)),
        ErrContinuationUnavailable))
        << c.name;
  }
}

TEST_F(ActionPolicyTest, CallBindingCarriesTheChannelAndTheRecomputedDigest) {
  auto policy = Policy(State("SUPERVISED"), nullptr);
  const auto call = Call(kCommand, "r1", "idempotency-key-0001");
  auto binding = policy->callBinding(ctx_, call);
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->Channel, channel_);
  EXPECT_EQ(binding->RequestDigest, call.CanonicalRequestDigest);
  EXPECT_EQ(binding->RequestID, "r1");
  EXPECT_EQ(binding->Operation, kCommand);
  EXPECT_EQ(binding->IdempotencyKey, "idempotency-key-0001");
  EXPECT_TRUE(binding->Valid());
}

// The digest the policy recomputes, against an independent computation.
TEST_F(ActionPolicyTest, RecomputedDigestMatchesTheKnownAnswer) {
  std::map<std::string, std::string> known;
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspapplicationlink/testdata/policy_known_answers.txt");
  std::string name, value;
  while (in >> name && std::getline(in >> std::ws, value)) known[name] = value;
  ASSERT_EQ(known.size(), 7u);
  auto call = Call(known["operation"], "r1", "idempotency-key-0001", known["arguments"]);
  ASSERT_EQ(known["attachment_byte"], "01");
  ASSERT_EQ(call.AttachmentID, snapshot_.AttachmentID);
  ASSERT_EQ(std::to_string(call.GrantVersion), known["grant_version"]);
  ASSERT_EQ(std::to_string(call.Deadline.Kind), known["deadline_kind"]);
  ASSERT_EQ(std::to_string(call.Deadline.UnixMS), known["deadline_ms"]);
  auto digest = base::FromHex(known["digest"]);
  ASSERT_TRUE(digest && digest->size() == 32);
  std::copy(digest->begin(), digest->end(), call.CanonicalRequestDigest.begin());

  auto policy = Policy(State("SUPERVISED"), nullptr);
  auto binding = policy->callBinding(ctx_, call);
  ASSERT_TRUE(binding) << "the known digest is refused";
  EXPECT_TRUE(
      std::equal(binding->RequestDigest.begin(), binding->RequestDigest.end(), digest->begin()));
}

TEST_F(ActionPolicyTest, MismatchedCallsFailWithoutOpeningAnAdmission) {
  auto state = State("CONFIRM_ACTIONS");
  Confirmer confirmer;
  auto policy = Policy(state, confirmer.Function());
  struct Case {
    const char* name;
    std::function<void(cspapplication::InternalCall&)> change;
  };
  const std::vector<Case> cases = {
      {"digest does not match the content", [](auto& c) { c.CanonicalRequestDigest[0] ^= 1; }},
      {"arguments changed after digesting", [](auto& c) { c.CanonicalArguments = R"({"a":1})"; }},
      {"deadline now",
       [&](auto& c) {
         c.Deadline.UnixMS = static_cast<std::uint64_t>(now_->load());
         Redigest(c);
       }},
      {"deadline past",
       [&](auto& c) {
         c.Deadline.UnixMS = static_cast<std::uint64_t>(now_->load() - 1);
         Redigest(c);
       }},
      {"deadline beyond int64", [](auto& c) { c.Deadline.UnixMS = std::uint64_t{1} << 63; }},
      {"other channel generation", [](auto& c) { c.ChannelGeneration = 7; }},
      {"other grant version",
       [](auto& c) {
         c.GrantVersion = 4;
         Redigest(c);
       }},
      {"other attachment",
       [](auto& c) {
         c.AttachmentID[0] = 8;
         Redigest(c);
       }},
      {"other consent record", [](auto& c) { c.ConsentRecordHash[31] = 0; }},
      {"other grant hash", [](auto& c) { c.EffectiveGrantHash[31] = 0; }},
      {"other boot generation", [](auto& c) { c.BootGeneration[0] = 0; }},
      {"other channel slot", [](auto& c) { c.ChannelSlotID[0] = 0; }},
      {"mutating flag contradicts the effect", [](auto& c) { c.Mutating = !c.Mutating; }},
      {"operation not in the registry",
       [](auto& c) {
         c.Request.Operation = "no_such_operation";
         Redigest(c);
       }},
  };
  for (const char* op : {kKeyboard, kRead}) {
    for (const Case& c : cases) {
      auto call = Call(op, std::string("r-") + c.name);
      c.change(call);
      EXPECT_FALSE(policy->callBinding(ctx_, call)) << op << ": " << c.name;
      EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(policy->Prepare(ctx_, call)),
                                   ErrContinuationUnavailable))
          << op << ": " << c.name;
    }
  }
  EXPECT_EQ(ActionsLeft(*state), 100);
  EXPECT_EQ(confirmer.Count(), 0u);

  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_FALSE(policy->callBinding(ended, Call(kRead, "r-ended")));
  EXPECT_TRUE(policy->callBinding(ctx_, Call(kRead, "r-live"))) << "the policy lives on";
}

// Whether a call prompts, by mode and by the operation's catalog entry.
TEST_F(ActionPolicyTest, TheCatalogEntryDecidesWhoIsAsked) {
  enum Outcome { kDenied, kAsked, kRuns };
  struct Row {
    const char* op;
    Outcome advise, confirm, supervised, full;
  };
  const Row rows[] = {
      {kRead, kRuns, kRuns, kRuns, kRuns},           {kSensitiveRead, kRuns, kRuns, kRuns, kRuns},
      {kReversible, kRuns, kRuns, kRuns, kRuns},     {kStop, kRuns, kRuns, kRuns, kRuns},
      {kConsent, kRuns, kRuns, kRuns, kRuns},        {kCommand, kAsked, kAsked, kAsked, kRuns},
      {kDestructive, kAsked, kAsked, kAsked, kRuns}, {kPrivileged, kAsked, kAsked, kAsked, kRuns},
      {kFresh, kAsked, kAsked, kAsked, kAsked},      {kKeyboard, kDenied, kAsked, kRuns, kRuns},
  };
  int n = 0;
  for (const char* mode : {"ADVISE_ONLY", "CONFIRM_ACTIONS", "SUPERVISED", "FULL_ACCESS"}) {
    auto state = State(mode);
    Confirmer confirmer;
    auto policy = Policy(state, confirmer.Function());
    for (const Row& row : rows) {
      const std::string m = mode;
      const Outcome want = m == "ADVISE_ONLY"       ? row.advise
                           : m == "CONFIRM_ACTIONS" ? row.confirm
                           : m == "SUPERVISED"      ? row.supervised
                                                    : row.full;
      const std::size_t before = confirmer.Count();
      const int id = n++;
      const auto call = Call(row.op, "call-" + std::to_string(id),
                             "idempotency-key-" + std::to_string(100000 + id));
      auto prepared = policy->Prepare(ctx_, call);
      const bool asked = confirmer.Count() > before;
      if (want == kDenied) {
        EXPECT_FALSE(prepared) << mode << " " << row.op;
        EXPECT_FALSE(asked) << mode << " " << row.op;
        continue;
      }
      ASSERT_TRUE(prepared) << mode << " " << row.op << ": " << prepared.error();
      EXPECT_EQ(asked, want == kAsked) << mode << " " << row.op;
      EXPECT_TRUE(policy->Consume(prepared->Context, call)) << mode << " " << row.op;
      prepared->Release();
    }
  }
}

TEST_F(ActionPolicyTest, FreshLocalConsentIsAskedOnEveryCallAndOnlyOnceAnswers) {
  auto state = State("FULL_ACCESS");
  Confirmer confirmer;
  confirmer.answer = "SAME_FUNCTION";
  auto policy = Policy(state, confirmer.Function());
  EXPECT_FALSE(policy->Prepare(ctx_, Call(kFresh, "r0", "idempotency-key-0000")))
      << "a remembered answer cannot cover it";
  confirmer.answer = "ONCE";
  for (int i = 1; i <= 3; ++i) {
    const auto call =
        Call(kFresh, "r" + std::to_string(i), "idempotency-key-000" + std::to_string(i));
    auto prepared = policy->Prepare(ctx_, call);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_TRUE(policy->Consume(prepared->Context, call));
    prepared->Release();
    EXPECT_EQ(confirmer.Count(), static_cast<std::size_t>(i + 1));
  }
  const auto& prompt = confirmer.prompts.back();
  EXPECT_EQ(prompt.Operation, *registry_.FindOperation(kFresh));
  EXPECT_TRUE(prompt.Individual);
  EXPECT_EQ(prompt.Arguments, "{}");
  EXPECT_EQ(prompt.AuthorizationExpiry, snapshot_.AuthorizationExpiry);
}

TEST_F(ActionPolicyTest, SameFunctionConsumedSkipsTheNextPrompt) {
  auto state = State("CONFIRM_ACTIONS");
  Confirmer confirmer;
  confirmer.answer = "SAME_FUNCTION";
  auto policy = Policy(state, confirmer.Function());
  const auto first = Call(kKeyboard, "r1", "idempotency-key-0001", R"({"text":"a"})");
  auto prepared = policy->Prepare(ctx_, first);
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_EQ(confirmer.Count(), 1u);
  EXPECT_FALSE(confirmer.prompts[0].Individual);
  EXPECT_EQ(confirmer.prompts[0].Arguments, R"({"text":"a"})");
  ASSERT_TRUE(policy->Consume(prepared->Context, first));
  prepared->Release();

  const auto second = Call(kKeyboard, "r2", "idempotency-key-0002", R"({"text":"b"})");
  auto again = policy->Prepare(ctx_, second);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(confirmer.Count(), 1u) << "no second prompt";
  EXPECT_TRUE(policy->Consume(again->Context, second));
  again->Release();
  // The privileged catalog is never covered by a remembered answer.
  confirmer.answer = "ALL_ACTIONS";
  EXPECT_FALSE(policy->Prepare(ctx_, Call(kPrivileged, "r3", "idempotency-key-0003")));
}

TEST_F(ActionPolicyTest, DuplicatesAcrossChannelsOfOneState) {
  auto state = State("CONFIRM_ACTIONS");
  Confirmer confirmer;
  auto one = Policy(state, confirmer.Function(), 9);
  auto two = Policy(state, confirmer.Function(), 10);
  const auto call = Call(kCommand, "r1", "idempotency-key-0001");
  auto first = one->Prepare(ctx_, call);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(confirmer.Count(), 1u);
  EXPECT_EQ(ActionsLeft(*state), 99);
  auto carried = one->Prepared(first->Context, call);
  ASSERT_TRUE(carried);
  EXPECT_FALSE(carried->Duplicate);

  auto replayCall = call;
  replayCall.Request.RequestID = "r2";
  auto replay = two->Prepare(ctx_, replayCall);
  ASSERT_TRUE(replay) << replay.error();
  EXPECT_EQ(confirmer.Count(), 1u) << "no prompt for a duplicate";
  EXPECT_EQ(ActionsLeft(*state), 99) << "no charge for a duplicate";
  auto dup = two->Prepared(replay->Context, replayCall);
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup->Duplicate);
  EXPECT_FALSE(two->Consume(replay->Context, replayCall)) << "a duplicate never runs";
  replay->Release();

  // The same key over other content is refused.
  auto other = Call(kCommand, "r3", "idempotency-key-0001", R"({"argv":["x"]})");
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(two->Prepare(ctx_, other)), ErrContinuationUnavailable));
  EXPECT_TRUE(one->Consume(first->Context, call));
  first->Release();
}

TEST_F(ActionPolicyTest, APreparedContextServesExactlyItsCall) {
  auto state = State("SUPERVISED");
  auto policy = Policy(state, nullptr);
  auto otherPolicy = Policy(state, nullptr, 10);
  const auto call = Call(kRead, "r1");
  auto prepared = policy->Prepare(ctx_, call);
  ASSERT_TRUE(prepared) << prepared.error();

  auto otherID = call;
  otherID.Request.RequestID = "r2";
  auto otherDigest = Call(kRead, "r1", "", R"({"x":1})");
  auto otherFlag = call;
  otherFlag.ExplicitDeadline = false;
  auto otherRetryFlag = call;
  otherRetryFlag.ExpiredStartRetryOnly = true;
  for (const auto* wrong : {&otherID, &otherDigest, &otherFlag, &otherRetryFlag}) {
    EXPECT_FALSE(policy->Prepared(prepared->Context, *wrong));
    EXPECT_FALSE(policy->Consume(prepared->Context, *wrong));
  }
  EXPECT_FALSE(otherPolicy->Prepared(prepared->Context, call)) << "another policy's record";
  EXPECT_FALSE(policy->Prepared(ctx_, call)) << "a context without a record";

  EXPECT_TRUE(policy->Prepared(prepared->Context, call));
  EXPECT_TRUE(policy->Consume(prepared->Context, call));
  EXPECT_FALSE(policy->Consume(prepared->Context, call)) << "one decision serves one call";
  prepared->Release();

  // Release before the call ran cancels the decision.
  const auto later = Call(kRead, "r3");
  auto abandoned = policy->Prepare(ctx_, later);
  ASSERT_TRUE(abandoned) << abandoned.error();
  abandoned->Release();
  EXPECT_FALSE(policy->Consume(abandoned->Context, later));
}

TEST_F(ActionPolicyTest, WithoutAConfirmationAnAskedCallIsRefusedAndStaysCharged) {
  auto state = State("CONFIRM_ACTIONS");
  auto policy = Policy(state, nullptr);
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(policy->Prepare(ctx_, Call(kKeyboard, "r1", "idempotency-key-0001"))),
      ErrContinuationUnavailable));
  EXPECT_EQ(ActionsLeft(*state), 99);
  EXPECT_TRUE(policy->Prepare(ctx_, Call(kRead, "r2")));
}

TEST_F(ActionPolicyTest, AFailedPromptIsRefusedAndStaysCharged) {
  auto state = State("CONFIRM_ACTIONS");
  auto policy = Policy(
      state,
      [](const base::Context&, const cspactionpolicy::LocalActionPrompt&) -> base::Result<Choice> {
        return base::Fail("no display");
      });
  const auto call = Call(kKeyboard, "r1", "idempotency-key-0001");
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(policy->Prepare(ctx_, call)), ErrContinuationUnavailable));
  EXPECT_EQ(ActionsLeft(*state), 99);
  // Its key stays admitted: a retry is a duplicate that must not run.
  auto retry = policy->Prepare(ctx_, call);
  ASSERT_TRUE(retry) << retry.error();
  EXPECT_TRUE(policy->Prepared(retry->Context, call)->Duplicate);
}

TEST_F(ActionPolicyTest, ALocalRefusalIsRefusedAndStaysCharged) {
  auto state = State("CONFIRM_ACTIONS");
  Confirmer confirmer;
  confirmer.answer = "DENY";
  auto policy = Policy(state, confirmer.Function());
  const auto call = Call(kKeyboard, "r1", "idempotency-key-0001");
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(policy->Prepare(ctx_, call)), ErrContinuationUnavailable));
  EXPECT_EQ(confirmer.Count(), 1u);
  EXPECT_EQ(ActionsLeft(*state), 99);
  // Nothing was remembered: the next call of the operation is asked again.
  confirmer.answer = "ONCE";
  const auto next = Call(kKeyboard, "r2", "idempotency-key-0002");
  auto prepared = policy->Prepare(ctx_, next);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(confirmer.Count(), 2u);
  EXPECT_TRUE(policy->Consume(prepared->Context, next));
  prepared->Release();
}

TEST_F(ActionPolicyTest, APromptStillOpenAtTheCallsDeadlineEndsThere) {
  auto state = State("CONFIRM_ACTIONS");
  base::Signal asked;
  base::Signal promptEnded;
  auto policy = Policy(state,
                       [&](const base::Context& ctx,
                           const cspactionpolicy::LocalActionPrompt&) -> base::Result<Choice> {
                         asked.Notify();
                         // The person never answers; only the end of the prompt's context returns.
                         while (!ctx.WaitFor(1min, base::SystemContinuousClock())) {
                         }
                         promptEnded.Notify();
                         return base::Fail(ctx.Err());
                       });
  const auto call = Call(kKeyboard, "r1", "idempotency-key-0001", "{}", 30'000);
  // The caller's own context ends only if the prompt failed to end by itself,
  // so that a failing run reports instead of hanging.
  auto caller = base::WithCancel(ctx_);
  base::Result<cspapplication::PreparedCall> prepared = base::Fail("not run");
  std::thread task([&] { prepared = policy->Prepare(caller.ctx, call); });
  ASSERT_FALSE(asked.Wait(ctx_));
  // Just before the deadline the prompt is still open.
  timers_.Advance(30s - 1ms);
  EXPECT_FALSE(promptEnded.Notified());
  now_->fetch_add(30'000);
  timers_.Advance(1ms);
  auto bound = base::WithTimeout(ctx_, 60s, base::SystemContinuousClock());
  EXPECT_FALSE(promptEnded.Wait(bound.ctx)) << "the prompt outlived the call's deadline";
  bound.cancel();
  caller.cancel();
  task.join();
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(prepared), ErrContinuationUnavailable));
  EXPECT_EQ(ActionsLeft(*state), 99) << "the admission stays charged";
}

// A call whose deadline lies centuries ahead (the digest takes deadlines up
// to 2^53 - 1 ms) still gets the full five minutes to be answered, no less.
TEST_F(ActionPolicyTest, APromptForAFarDeadlineStaysOpenFiveMinutes) {
  auto state = State("CONFIRM_ACTIONS");
  std::optional<base::ContinuousTime> promptDeadline;
  bool endedWhenAsked = true;
  auto policy = Policy(state,
                       [&](const base::Context& ctx,
                           const cspactionpolicy::LocalActionPrompt&) -> base::Result<Choice> {
                         promptDeadline = ctx.Deadline();
                         endedWhenAsked = ctx.Done();
                         return Choice("ONCE");
                       });
  for (std::int64_t ahead :
       {std::int64_t{10'000'000'000'000},
        static_cast<std::int64_t>(cspapplication::kMaxSafeInteger) - kStartMS}) {
    const auto call = Call(kKeyboard, "r" + std::to_string(ahead), "", "{}", ahead);
    auto prepared = policy->Prepare(ctx_, call);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_FALSE(endedWhenAsked) << ahead;
    ASSERT_TRUE(promptDeadline) << ahead;
    EXPECT_EQ(*promptDeadline, timers_.Now() + kMaxPromptDuration) << ahead;
    prepared->Release();
  }
}

TEST_F(ActionPolicyTest, AnAnswerAfterTheDeadlineIsRefused) {
  auto state = State("CONFIRM_ACTIONS");
  // The person answers, but only once the call's deadline has passed.
  auto policy = Policy(
      state,
      [&](const base::Context&, const cspactionpolicy::LocalActionPrompt&) -> base::Result<Choice> {
        now_->fetch_add(60'000);
        return Choice("ONCE");
      });
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(policy->Prepare(ctx_, Call(kKeyboard, "r1", "idempotency-key-0001"))),
      ErrContinuationUnavailable));
  EXPECT_EQ(ActionsLeft(*state), 99);
  EXPECT_TRUE(policy->Prepare(ctx_, Call(kRead, "r2"))) << "the policy itself lives on";
}

TEST_F(ActionPolicyTest, AnAnswerAfterTheAuthorisationExpiryEndsThePolicy) {
  auto state = State("CONFIRM_ACTIONS");
  auto policy = Policy(
      state,
      [&](const base::Context&, const cspactionpolicy::LocalActionPrompt&) -> base::Result<Choice> {
        now_->store(kStartMS + 3'600'000);
        return Choice("ONCE");
      });
  const auto call = Call(kKeyboard, "r1", "idempotency-key-0001", "{}", 3'600'000 + 60'000);
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(policy->Prepare(ctx_, call)), ErrContinuationUnavailable));
  EXPECT_EQ(ActionsLeft(*state), 99);
  // Ended for good, even with the clock back inside the window.
  now_->store(kStartMS);
  EXPECT_FALSE(policy->callBinding(ctx_, Call(kRead, "r2")));
  EXPECT_FALSE(policy->Prepare(ctx_, Call(kRead, "r3")));
}

TEST_F(ActionPolicyTest, LivenessFalseEndsThePolicyAndItsPreparedDecisions) {
  auto state = State("SUPERVISED");
  auto policy = Policy(state, nullptr);
  const auto call = Call(kRead, "r1");
  auto prepared = policy->Prepare(ctx_, call);
  ASSERT_TRUE(prepared) << prepared.error();
  live_->store(false);
  EXPECT_FALSE(policy->Prepared(prepared->Context, call));
  live_->store(true);
  EXPECT_FALSE(policy->Consume(prepared->Context, call)) << "ended for good";
  EXPECT_FALSE(policy->Prepare(ctx_, Call(kRead, "r2")));
  prepared->Release();

  // A closed state fails Prepared too.
  auto other = Policy(state, nullptr, 10);
  const auto second = Call(kRead, "r3");
  auto kept = other->Prepare(ctx_, second);
  ASSERT_TRUE(kept) << kept.error();
  state->Close();
  EXPECT_FALSE(other->Prepared(kept->Context, second));
}

TEST_F(ActionPolicyTest, CallsPreparedAtOnceFromManyTasks) {
  auto state = State("CONFIRM_ACTIONS", 64);
  Confirmer confirmer;
  auto policy = Policy(state, confirmer.Function());
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        const auto call =
            Call(i % 2 ? kKeyboard : kRead, "t" + std::to_string(t) + "-" + std::to_string(i));
        auto prepared = policy->Prepare(ctx_, call);
        if (!prepared) continue;
        if (policy->Consume(prepared->Context, call)) ++ran;
        prepared->Release();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ran.load(), 64);
  EXPECT_EQ(confirmer.Count(), 32u);
}

}  // namespace
}  // namespace cspapplicationlink
