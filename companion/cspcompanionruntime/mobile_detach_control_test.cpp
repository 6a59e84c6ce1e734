#include "companion/cspcompanionruntime/mobile_detach_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/testing/manual_clock.h"
#include "base/testing/scripted_random.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/cspcompanionruntime/mobile_cleanup_adapter.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspendpointapi/manager.h"
#include "companion/cspendpointcatalog/mobile_detach_coordinator_testing.h"
#include "companion/cspendpointcatalog/mobile_detach_testing.h"
#include "companion/cspvault/scratch_vault_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_mobile_owner_control.h"

namespace cspcompanionruntime {
namespace {

namespace catalog = cspendpointcatalog;
using attachsupervisor::CompanionSupervisorTestPeer;

constexpr std::string_view kSession = "phone-7.owner:1";
constexpr std::int64_t kNowMS = 1750000100000;

std::array<std::uint8_t, 32> Bytes32(std::uint8_t first, int step) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(first + step * static_cast<int>(i));
  return out;
}

std::string EpochText() { return base::EncodeBase64url(Bytes32(0x5A, 0)); }

// The independent script's lines: name, tab, value.
std::map<std::string, std::string> KnownAnswers() {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspcompanionruntime/testdata/mobile_detach_known_answers.txt");
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

// The detach control's answer as the phone reads it.
struct Answer {
  std::int64_t Version = 0;
  std::string Type, SessionID, ControlEpoch;
  std::uint64_t Sequence = 0;
  std::string Action;
  bool Ok = false;
  std::string State;
  bool Committed = false;
  std::uint64_t GateGeneration = 0;
  std::string ConfirmationRef, Code, DirectSessionID;
  std::optional<cspwire::JSONRaw> LocalAccess;
  static constexpr auto JSONFields() {
    using R = Answer;
    return cspwire::JSONMembers(
        cspwire::JSONMember<&R::Version>("version"), cspwire::JSONMember<&R::Type>("type"),
        cspwire::JSONMember<&R::SessionID>("session_id"),
        cspwire::JSONMember<&R::ControlEpoch>("control_epoch"),
        cspwire::JSONMember<&R::Sequence>("sequence"), cspwire::JSONMember<&R::Action>("action"),
        cspwire::JSONMember<&R::Ok>("ok"), cspwire::JSONMember<&R::State>("state"),
        cspwire::JSONMember<&R::Committed>("committed"),
        cspwire::JSONMember<&R::GateGeneration>("gate_generation"),
        cspwire::JSONMember<&R::ConfirmationRef>("confirmation_ref"),
        cspwire::JSONMember<&R::Code>("code"),
        cspwire::JSONMember<&R::DirectSessionID>("direct_session_id"),
        cspwire::JSONMember<&R::LocalAccess>("local_access"));
  }
};

Answer Read(const std::string& bytes) {
  Answer a;
  EXPECT_FALSE(cspwire::DecodeJSONObject(bytes, bytes.size(), a)) << bytes;
  return a;
}

std::string Message(std::uint64_t sequence, std::string_view action, std::string_view extra = "",
                    std::string_view session = kSession) {
  return R"({"version":1,"type":"mobile_detach_control_v1","session_id":")" + std::string(session) +
         R"(","control_epoch":")" + EpochText() + R"(","sequence":)" + std::to_string(sequence) +
         R"(,"action":")" + std::string(action) + "\"" + std::string(extra) + "}";
}
std::string Confirm(std::uint64_t sequence, std::string_view ref) {
  return Message(sequence, "confirm", R"(,"confirmation_ref":")" + std::string(ref) + "\"");
}

// ---- Known answers and the strict decoder --------------------------------------------------

TEST(MobileDetachKnownAnswers, KeysRequestsAndAnswersMatchTheIndependentScript) {
  const auto want = KnownAnswers();
  ASSERT_EQ(want.at("control_epoch"), EpochText());
  const auto attempt = Bytes32(0x01, 1);
  const auto digest = Bytes32(0xE0, 1);

  auto owner = std::make_shared<testkit::FakeMobileOwnerControl>();
  owner->ScriptDispatch([](const base::Context&, std::string_view) -> base::Result<std::string> {
    return base::Fail(base::Error::Fixed("test owner offline"));
  });
  mobileCompanionDetachProductAdapter adapter(std::string(kSession), EpochText(), owner);
  const auto ctx = base::Context::Background();
  for (std::uint32_t step = 0; step < 4; ++step) {
    const std::string name(*mobileDetachCleanupStepName(step));
    EXPECT_EQ(mobileDetachCleanupIdempotencyKey(attempt, digest, 1, name), want.at("key_" + name));
    (void)adapter.ApplyMobileDetachCleanup(&ctx, {attempt, digest, step});
    ASSERT_EQ(owner->Dispatched().size(), step + 1);
    EXPECT_EQ(owner->Dispatched().back(), want.at("request_" + name));
  }

  mobileCompanionDetachControlResponse prepared;
  prepared.SessionID = std::string(kSession);
  prepared.ControlEpoch = EpochText();
  prepared.Sequence = 18446744073709551615u;
  prepared.Action = "prepare";
  prepared.Ok = true;
  prepared.State = "PREPARED";
  prepared.GateGeneration = 3;
  prepared.ConfirmationRef = base::EncodeBase64url(Bytes32(0x42, 0));
  EXPECT_EQ(prepared.JSON(), want.at("answer_prepared"));

  mobileCompanionDetachControlResponse handover;
  handover.SessionID = std::string(kSession);
  handover.ControlEpoch = EpochText();
  handover.Sequence = 7;
  handover.Action = "handover_media";
  handover.Ok = true;
  handover.State = "OPEN";
  handover.Code = "HANDOVER_MEDIA_APPROVED";
  handover.DirectSessionID = "direct-1";
  handover.LocalAccess = csplocalaccess::Session{{true, "interactive"}, "Desk 1", false};
  EXPECT_EQ(handover.JSON(), want.at("answer_handover"));
}

struct small {
  std::string A;
  cspwire::JSONRaw B;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&small::A>("a"),
                                cspwire::JSONMember<&small::B>("b"));
  }
};

TEST(MobileCompanionControlDecoder, EachStepHasItsText) {
  struct Case {
    std::string text;
    base::Error want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"( {"a":"x","b":{"a":1}} )", {}},
      {R"({"a":"x","b":[1,{"c":null}]})", {}},
      {R"(["a"])", ErrMobileControlObjectRequired},
      {"", ErrMobileControlObjectRequired},
      {R"({"a":"x","a":"y"})", ErrMobileControlAmbiguous},
      {R"({a:"x"})", ErrMobileControlAmbiguous},
      {R"({"a":})", ErrMobileControlMember},
      {R"({"a" "x"})", ErrMobileControlMember},
      {R"({"a":"x" "b":1})", ErrMobileControlIncomplete},
      {R"({"a":"x")", ErrMobileControlIncomplete},
      {R"({"a":"x","c":1})", cspwire::ErrJSONObjectRequired},
      {R"({"a":1})", cspwire::ErrJSONObjectRequired},
      {R"({"a":"x"} {})", ErrMobileControlTrailing},
      {R"({"a":"x"}x)", ErrMobileControlTrailing},
  };
  for (const Case& c : cases) {
    small target;
    const base::Error err = decodeMobileCompanionControl(c.text, target);
    if (!c.want) {
      EXPECT_FALSE(err) << c.text << ": " << err;
    } else {
      EXPECT_ERROR(err, c.want) << c.text;
    }
  }
  // Repeated names inside a member's value are not the top level's concern
  // here; the record decode still refuses them.
  small nested;
  EXPECT_ERROR(decodeMobileCompanionControl(R"({"b":{"c":1,"c":2}})", nested),
               ErrMobileControlMember);
}

// ---- The clean-up adapter ------------------------------------------------------------------

// The phone's answer to a clean-up request: every member echoed, "applied"
// true, then `edit` applied to the text.
base::Result<std::string> Applied(std::string_view request) {
  std::string answer(request);
  answer.replace(answer.find("mobile_detach_cleanup_v1"), 24, "mobile_detach_cleanup_result_v1");
  answer.pop_back();
  answer += R"(,"applied":true})";
  return answer;
}

TEST(MobileDetachCleanupAdapter, OnlyAnAnswerBindingThisVeryStepCounts) {
  const auto attempt = Bytes32(0x01, 1);
  const auto digest = Bytes32(0xE0, 1);
  const auto ctx = base::Context::Background();
  struct Case {
    std::string name;
    std::function<std::string(std::string)> edit;
    base::Error want;
  };
  auto replace = [](std::string from, std::string to) {
    return [from, to](std::string s) {
      const auto at = s.find(from);
      if (at != std::string::npos) s.replace(at, from.size(), to);
      return s;
    };
  };
  const std::string key = mobileDetachCleanupIdempotencyKey(attempt, digest, 1, "stop_dispatch");
  const std::vector<Case> cases = {
      {"as sent", [](std::string s) { return s; }, {}},
      {"not applied", replace(R"("applied":true)", R"("applied":false)"),
       ErrMobileDetachCleanupBinding},
      {"another key", replace(key, std::string(43, 'A')), ErrMobileDetachCleanupBinding},
      {"another step", replace(R"("step":"stop_dispatch")", R"("step":"retire_discovery")"),
       ErrMobileDetachCleanupBinding},
      {"another session", replace(std::string(kSession), "phone-8"), ErrMobileDetachCleanupBinding},
      {"version 2", replace(R"("version":1)", R"("version":2)"), ErrMobileDetachCleanupBinding},
      {"request type", replace("mobile_detach_cleanup_result_v1", "mobile_detach_cleanup_v1"),
       ErrMobileDetachCleanupBinding},
      {"extra member", replace(R"("applied":true)", R"("applied":true,"x":1)"),
       ErrMobileDetachCleanupBinding},
      {"trailing", [](std::string s) { return s + "x"; }, ErrMobileDetachCleanupBinding},
      {"repeated", replace(R"("applied":true)", R"("applied":true,"applied":true)"),
       ErrMobileDetachCleanupBinding},
      {"empty", [](std::string) { return std::string(); }, ErrMobileDetachCleanupResponse},
      {"too long", [](std::string s) { return s + std::string(kMaxMobileControlMessage, ' '); },
       ErrMobileDetachCleanupResponse},
      {"exactly the limit",
       [](std::string s) { return s + std::string(kMaxMobileControlMessage - s.size(), ' '); },
       {}},
  };
  for (const Case& c : cases) {
    auto owner = std::make_shared<testkit::FakeMobileOwnerControl>(
        [&](const base::Context&, std::string_view request) -> base::Result<std::string> {
          return c.edit(*Applied(request));
        });
    mobileCompanionDetachProductAdapter adapter(std::string(kSession), EpochText(), owner);
    const base::Error err = adapter.ApplyMobileDetachCleanup(&ctx, {attempt, digest, 1});
    if (!c.want) {
      EXPECT_FALSE(err) << c.name << ": " << err;
    } else {
      EXPECT_ERROR(err, c.want) << c.name;
    }
  }
}

TEST(MobileDetachCleanupAdapter, RefusesBeforeSendingAndPassesTheSendsError) {
  const auto attempt = Bytes32(0x01, 1);
  const auto digest = Bytes32(0xE0, 1);
  const base::Error offline = base::Error::Fixed("test owner offline");
  auto owner = std::make_shared<testkit::FakeMobileOwnerControl>(
      [&](const base::Context&, std::string_view) -> base::Result<std::string> {
        return base::Fail(offline);
      });
  mobileCompanionDetachProductAdapter adapter(std::string(kSession), EpochText(), owner);
  const auto live = base::Context::Background();
  auto [ended, cancel] = base::WithCancel(live);
  cancel();
  EXPECT_ERROR(adapter.ApplyMobileDetachCleanup(&live, {attempt, digest, 4}),
               ErrMobileDetachCleanup);
  EXPECT_ERROR(adapter.ApplyMobileDetachCleanup(nullptr, {attempt, digest, 0}),
               ErrMobileDetachCleanup);
  EXPECT_ERROR(adapter.ApplyMobileDetachCleanup(&ended, {attempt, digest, 0}),
               ErrMobileDetachCleanup);
  EXPECT_ERROR(adapter.ApplyMobileDetachCleanup(&live, {{}, digest, 0}),
               ErrMobileDetachCleanupAuthority);
  EXPECT_ERROR(adapter.ApplyMobileDetachCleanup(&live, {attempt, {}, 0}),
               ErrMobileDetachCleanupAuthority);
  EXPECT_TRUE(owner->Dispatched().empty());
  EXPECT_ERROR(adapter.ApplyMobileDetachCleanup(&live, {attempt, digest, 3}), offline);

  mobileCompanionDetachProductAdapter without(std::string(kSession), EpochText(), nullptr);
  EXPECT_ERROR(without.ApplyMobileDetachCleanup(&live, {attempt, digest, 0}),
               ErrMobileDetachCleanup);
  EXPECT_EQ(adapter.MobileDetachCleanupVersion(), 1u);
  EXPECT_RESULT_ERROR(adapter.StageMobileReturn(&live, {}), ErrMobileReturnProductControl);
}

// ---- The control over the real runtime --------------------------------------------------------

// Never ticks: the lifecycle task only waits for its stop.
class idleTicker final : public LifecycleTicker {
 public:
  bool WaitTick(const base::Signal& stop) override {
    (void)stop.Wait(base::Context::Background());
    return false;
  }
};

// The phone answering clean-up steps: applied as asked, or as `edit` makes
// it; `hold` (when set) runs first.
class PhoneOwner {
 public:
  PhoneOwner() {
    control = std::make_shared<testkit::FakeMobileOwnerControl>(
        [this](const base::Context& ctx, std::string_view request) -> base::Result<std::string> {
          std::function<void(const base::Context&)> hold;
          std::function<std::string(std::string)> edit;
          {
            std::lock_guard lock(mu);
            hold = this->hold;
            edit = this->edit;
          }
          if (hold) hold(ctx);
          std::string answer = *Applied(request);
          return edit ? edit(answer) : answer;
        });
  }
  std::mutex mu;
  std::function<void(const base::Context&)> hold;
  std::function<std::string(std::string)> edit;
  std::shared_ptr<testkit::FakeMobileOwnerControl> control;
};

class MobileDetachControlTest : public cspvault::ScratchVaultTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CreateStore());
    adapter = std::make_unique<mobileCompanionDetachProductAdapter>(std::string(kSession),
                                                                    EpochText(), phone.control);
    RuntimeClocks clocks{.wall = &runtimeWall, .continuous = &continuous, .ticker = [] {
                           return std::make_unique<idleTicker>();
                         }};
    runtime = ASSERT_VALUE(newLocalRuntime(&gate, store, adapter.get(), nullptr, clocks));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    workerContext = ctx;
    workerCancel = cancel;
    control = std::make_unique<mobileCompanionDetachControl>(Config());
  }
  void TearDown() override {
    control.reset();
    served.clear();
    if (runtime) (void)runtime->Close("");
    runtime.reset();
    ScratchVaultTest::TearDown();
  }

  mobileCompanionDetachControlConfig Config() {
    mobileCompanionDetachControlConfig c;
    c.runtime = runtime;
    c.sessionID = std::string(kSession);
    c.controlEpoch = EpochText();
    c.workerContext = workerContext;
    c.workerCancel = workerCancel;
    c.random = random;
    return c;
  }

  base::Result<std::string> Send(const std::string& message) {
    return control->handleOwnerControl(base::Context::Background(), message, {});
  }
  Answer Ask(const std::string& message) { return Read(ASSERT_VALUE(Send(message))); }

  // Attachment `id` served on its direct channel with its catalog showing
  // the phone, confirmed detach-ready on that channel.
  void Serve(std::uint8_t id) {
    auto sup = runtime->supervisor();
    served.push_back(CompanionSupervisorTestPeer::Serve(*sup, id));
    const auto& a = served.back();
    ASSERT_VALUE(CompanionSupervisorTestPeer::Handles(*sup)->Install(a.Attachment->ID,
                                                                     a.Channel->ID, nullptr));
    const auto boot = sup->BootGeneration().bytes();
    catalog::AttachmentID attachment{};
    attachment.fill(id);
    auto api = runtime->endpointManager();
    const auto now = base::WallTime::FromUnixMillis(kNowMS);
    ASSERT_VALUE(api->Publish(attachment, boot, "companion", catalog::kStateAvailable,
                              catalog::kReasonTransportRestored, now));
    ASSERT_VALUE(api->Publish(attachment, boot, "mobile", catalog::kStateAvailable,
                              catalog::kReasonTransportRestored, now));
    auto stream = ASSERT_VALUE(api->MobileDetachStream(attachment, boot));
    catalog::testing_util::ConfirmOnSlot(*stream, id, now);
  }
  // A phone-only operation in flight on the first served attachment: a
  // detach confirmed now waits in its drain (gate CLOSING) until the lease
  // goes.
  std::shared_ptr<attachsupervisor::OperationAdmissionLease> HoldMobileOperation() {
    auto sup = runtime->supervisor();
    attachsupervisor::OperationAdmissionBinding b;
    b.AttachmentID = served.at(0).Attachment->ID;
    b.Boot = sup->BootGeneration();
    b.Dependency = attachsupervisor::EndpointDependency::kMobileOnly;
    return ASSERT_VALUE(sup->AcquireOperationAdmission(b));
  }
  std::string Gate() { return std::string(attachsupervisor::String(control->snapshot().State)); }
  // Asks "status" from `*sequence` on until no detach is pending: the
  // outcome the worker recorded.
  Answer Outcome(std::uint64_t* sequence) {
    for (;;) {
      Answer a = Ask(Message((*sequence)++, "status"));
      if (a.Code != kMobileDetachPending) return a;
      std::this_thread::yield();
    }
  }
  // Until the worker has moved the gate to `state`.
  void AwaitGate(attachsupervisor::MobileGateState state) {
    while (control->snapshot().State != state) std::this_thread::yield();
  }

  base::ManualWallClock runtimeWall{base::WallTime::FromUnixMillis(kNowMS)};
  base::ManualContinuousClock continuous{base::ContinuousTime::FromNanos(1'000'000'000)};
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  base::Random* random = &base::SystemRandom();
  PhoneOwner phone;
  std::unique_ptr<mobileCompanionDetachProductAdapter> adapter;
  std::shared_ptr<Runtime> runtime;
  base::Context workerContext;
  base::CancelFunc workerCancel;
  std::vector<attachsupervisor::ServedAttachment> served;
  std::unique_ptr<mobileCompanionDetachControl> control;
};

TEST_F(MobileDetachControlTest, AStoredAnswerReturnsByteForByteAfterTheGateMoved) {
  ASSERT_NO_FATAL_FAILURE(Serve(1));
  auto lease = HoldMobileOperation();
  const std::string prepare = Message(1, "prepare");
  const std::string first = ASSERT_VALUE(Send(prepare));
  const Answer a = Read(first);
  EXPECT_EQ(a.Version, 1);
  EXPECT_EQ(a.Type, "mobile_detach_control_result_v1");
  EXPECT_EQ(a.SessionID, kSession);
  EXPECT_EQ(a.ControlEpoch, EpochText());
  EXPECT_EQ(a.Sequence, 1u);
  EXPECT_EQ(a.Action, "prepare");
  EXPECT_TRUE(a.Ok);
  EXPECT_EQ(a.State, "PREPARED");
  EXPECT_FALSE(a.Committed);
  EXPECT_EQ(a.ConfirmationRef.size(), 43u);
  EXPECT_EQ(a.Code, "");

  const Answer accepted = Ask(Confirm(2, a.ConfirmationRef));
  EXPECT_TRUE(accepted.Ok);
  EXPECT_EQ(accepted.Code, kMobileDetachAccepted);
  EXPECT_EQ(accepted.State, "OPEN");  // the state before the detach
  AwaitGate(attachsupervisor::MobileGateState::kClosing);
  EXPECT_EQ(ASSERT_VALUE(Send(prepare)), first);
  lease->Release();
  std::uint64_t sequence = 3;
  EXPECT_EQ(Outcome(&sequence).State, "DETACHED");
}

TEST_F(MobileDetachControlTest, SubstitutedAndStaleSequencesAreRefused) {
  const std::string status = Message(1, "status");
  ASSERT_VALUE(Send(status));
  // A changed space is another message under a used sequence.
  std::string spaced = status;
  spaced.insert(1, " ");
  EXPECT_RESULT_ERROR(Send(spaced), ErrMobileDetachSubstitution);
  for (std::uint64_t s = 2; s <= 9; ++s) ASSERT_VALUE(Send(Message(s, "status")));
  // Sequence 1 has left the eight stored answers.
  EXPECT_RESULT_ERROR(Send(status), ErrMobileDetachStale);
  EXPECT_RESULT_ERROR(Send(Message(5, "prepare")), ErrMobileDetachSubstitution);
  const std::string second = ASSERT_VALUE(Send(Message(2, "status")));
  EXPECT_EQ(ASSERT_VALUE(Send(Message(2, "status"))), second);
  // A refused message leaves its sequence unused.
  EXPECT_RESULT_ERROR(Send(Message(10, "detach")), ErrMobileDetachControlBinding);
  EXPECT_TRUE(Ask(Message(10, "status")).Ok);
}

TEST_F(MobileDetachControlTest, BindingRulesAreCheckedBeforeAnySequenceIsTaken) {
  const std::string epoch = EpochText();
  const std::vector<std::string> refused = {
      Message(0, "status"),
      Message(1, "status", "", "phone-8"),
      R"({"version":1,"type":"mobile_detach_control_v1","session_id":"phone-7.owner:1","control_epoch":")" +
          std::string(42, 'A') + R"(","sequence":1,"action":"status"})",
      R"({"version":2,"type":"mobile_detach_control_v1","session_id":"phone-7.owner:1","control_epoch":")" +
          epoch + R"(","sequence":1,"action":"status"})",
      R"({"version":1,"type":"mobile_detach_control_v2","session_id":"phone-7.owner:1","control_epoch":")" +
          epoch + R"(","sequence":1,"action":"status"})",
      Message(1, "detach"),
      Message(1, "confirm"),
      Message(1, "status", R"(,"confirmation_ref":"abc")"),
      Message(1, "prepare", R"(,"owner_stream_id":"owner-1")"),
      Message(1, "status", R"(,"decision_timeout_ms":5)"),
      Message(1, "handover_media",
              R"(,"direct_session_id":"d","owner_stream_id":"o","decision_timeout_ms":0)"),
      Message(1, "handover_media",
              R"(,"direct_session_id":"d","owner_stream_id":"o","decision_timeout_ms":100001)"),
      Message(1, "handover_media",
              R"(,"direct_session_id":")" + std::string(129, 'd') +
                  R"(","owner_stream_id":"o","decision_timeout_ms":5)"),
      Message(1, "handover_media",
              R"(,"direct_session_id":"-d","owner_stream_id":"o","decision_timeout_ms":5)"),
      Message(1, "handover_media", R"(,"owner_stream_id":"o","decision_timeout_ms":5)"),
      Message(1, "status", R"(,"action":"status")"),
      Message(1, "status", R"(,"extra":1)"),
      Message(1, "status") + "x",
      Message(1, "status") + "{}",
      R"({"version":1,"sequence":-1})",
      Message(1, "status", R"(,"sequence":1)"),
  };
  for (const std::string& m : refused)
    EXPECT_RESULT_ERROR(Send(m), ErrMobileDetachControlBinding) << m;
  // Sequence 1 was never taken; the bounds of the media timeout hold.
  EXPECT_TRUE(Ask(Message(1, "status")).Ok);
  for (std::int64_t ms : {1, 100000}) {
    const Answer a =
        Ask(Message(ms == 1 ? 2 : 3, "handover_media",
                    R"(,"direct_session_id":"d","owner_stream_id":")" + std::string(128, 'o') +
                        R"(","decision_timeout_ms":)" + std::to_string(ms)));
    EXPECT_FALSE(a.Ok);
    EXPECT_EQ(a.Code, "HANDOVER_MEDIA_UNAVAILABLE");
    EXPECT_EQ(a.DirectSessionID, "d");
  }
}

TEST_F(MobileDetachControlTest, MessagesUpToTheLimitAreRead) {
  std::string atLimit = Message(1, "status");
  atLimit.append(kMaxMobileControlMessage - atLimit.size(), ' ');
  EXPECT_TRUE(Ask(atLimit).Ok);
  std::string over = Message(2, "status");
  over.append(kMaxMobileControlMessage + 1 - over.size(), ' ');
  EXPECT_RESULT_ERROR(Send(over), ErrMobileDetachControlMessage);
  EXPECT_RESULT_ERROR(Send(""), ErrMobileDetachControlMessage);
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_RESULT_ERROR(control->handleOwnerControl(ended, Message(2, "status"), {}),
                      ErrMobileDetachControlMessage);
  EXPECT_TRUE(Ask(Message(2, "status")).Ok);
}

TEST_F(MobileDetachControlTest, EightReferencesAreListedAndEachConfirmsOnce) {
  std::vector<std::string> refs;
  std::uint64_t seq = 0;
  for (int i = 0; i < 8; ++i) {
    const Answer a = Ask(Message(++seq, "prepare"));
    ASSERT_TRUE(a.Ok);
    refs.push_back(a.ConfirmationRef);
  }
  // The supervisor holds its largest number of prepared detaches: refused,
  // and no listed reference is forgotten: the oldest still confirms.
  const Answer full = Ask(Message(++seq, "prepare"));
  EXPECT_FALSE(full.Ok);
  EXPECT_EQ(full.Code, kMobileDetachPrepareRejected);
  EXPECT_EQ(full.State, "OPEN");
  EXPECT_EQ(full.ConfirmationRef, "");
  const Answer oldest = Ask(Confirm(++seq, refs[0]));
  EXPECT_TRUE(oldest.Ok);
  EXPECT_EQ(oldest.Code, kMobileDetachAccepted);
  // Nothing is served: the detach fails before it commits and the gate
  // reopens with the next generation, which ends the supervisor's
  // preparations (the listed references stay listed).
  const Answer failed = Outcome(&++seq);
  EXPECT_FALSE(failed.Ok);
  EXPECT_EQ(failed.Code, kMobileDetachRejected);
  EXPECT_EQ(failed.State, "OPEN");

  // Seven listed; the second new one pushes the oldest listed out.
  ASSERT_TRUE(Ask(Message(++seq, "prepare")).Ok);
  const Answer newest = Ask(Message(++seq, "prepare"));
  ASSERT_TRUE(newest.Ok);
  const Answer pushedOut = Ask(Confirm(++seq, refs[1]));
  EXPECT_FALSE(pushedOut.Ok);
  EXPECT_EQ(pushedOut.Code, kMobileDetachConfirmationRejected);
  const Answer accepted = Ask(Confirm(++seq, newest.ConfirmationRef));
  EXPECT_TRUE(accepted.Ok);
  EXPECT_EQ(accepted.Code, kMobileDetachAccepted);
  EXPECT_EQ(Outcome(&++seq).Code, kMobileDetachRejected);
  const Answer again = Ask(Confirm(++seq, newest.ConfirmationRef));
  EXPECT_FALSE(again.Ok);
  EXPECT_EQ(again.Code, kMobileDetachConfirmationRejected);
  // A status after a failed detach repeats its code with "ok" false.
  const Answer status = Ask(Message(++seq, "status"));
  EXPECT_FALSE(status.Ok);
  EXPECT_EQ(status.Code, kMobileDetachRejected);
}

TEST_F(MobileDetachControlTest, ADrawnReferenceAlreadyListedIsNotHandedOut) {
  const std::array<std::uint8_t, 32> same = Bytes32(0x77, 0);
  base::ScriptedRandom scripted;
  scripted.Push(same);
  scripted.Push(same);
  random = &scripted;
  control = std::make_unique<mobileCompanionDetachControl>(Config());
  const Answer first = Ask(Message(1, "prepare"));
  ASSERT_TRUE(first.Ok);
  EXPECT_EQ(first.ConfirmationRef, base::EncodeBase64url(same));
  const Answer second = Ask(Message(2, "prepare"));
  EXPECT_FALSE(second.Ok);
  EXPECT_EQ(second.Code, kMobileDetachConfirmationUnavailable);
}

TEST_F(MobileDetachControlTest, ADetachRunsToDetachedWhileStatusAndPrepareAreAnswered) {
  ASSERT_NO_FATAL_FAILURE(Serve(1));
  auto lease = HoldMobileOperation();
  const Answer prepared = Ask(Message(1, "prepare"));
  ASSERT_TRUE(prepared.Ok);
  const Answer accepted = Ask(Confirm(2, prepared.ConfirmationRef));
  ASSERT_TRUE(accepted.Ok) << accepted.Code;

  // The detach waits in its drain for the phone-only operation.
  AwaitGate(attachsupervisor::MobileGateState::kClosing);
  const Answer pending = Ask(Message(3, "status"));
  EXPECT_TRUE(pending.Ok);
  EXPECT_EQ(pending.Code, kMobileDetachPending);
  EXPECT_EQ(pending.State, "CLOSING");
  const Answer refused = Ask(Message(4, "prepare"));
  EXPECT_FALSE(refused.Ok);
  EXPECT_EQ(refused.Code, kMobileDetachPrepareRejected);

  std::atomic<bool> invalidated{false};
  std::atomic<bool> answered{false};
  std::string gateWhenAnswered;
  std::thread invalidation([&] {
    invalidated = control->invalidatePreparedDirectDetach(base::Context::Background());
    gateWhenAnswered = Gate();
    answered = true;
  });
  EXPECT_FALSE(answered.load());
  lease->Release();
  invalidation.join();
  EXPECT_FALSE(invalidated.load());
  EXPECT_NE(gateWhenAnswered, "CLOSING");

  std::uint64_t sequence = 5;
  const Answer done = Outcome(&sequence);
  EXPECT_TRUE(done.Ok);
  EXPECT_EQ(done.Code, "");
  EXPECT_EQ(done.State, "DETACHED");
  EXPECT_TRUE(done.Committed);
  // Four steps, each sent once, in order.
  const auto sent = phone.control->Dispatched();
  ASSERT_EQ(sent.size(), 4u);
  const std::vector<std::string> steps = {"retire_discovery", "stop_dispatch", "close_via_mobile",
                                          "publish_indicators"};
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_NE(sent[i].find(R"("step":")" + steps[i] + "\""), std::string::npos) << sent[i];
}

TEST_F(MobileDetachControlTest, ACleanupStepThePhoneDidNotApplyLeavesTheDetachCommitted) {
  ASSERT_NO_FATAL_FAILURE(Serve(1));
  {
    std::lock_guard lock(phone.mu);
    phone.edit = [](std::string s) {
      s.replace(s.find(R"("applied":true)"), 14, R"("applied":false)");
      return s;
    };
  }
  const Answer prepared = Ask(Message(1, "prepare"));
  ASSERT_TRUE(prepared.Ok);
  ASSERT_TRUE(Ask(Confirm(2, prepared.ConfirmationRef)).Ok);
  std::uint64_t sequence = 3;
  const Answer status = Outcome(&sequence);
  EXPECT_FALSE(status.Ok);
  EXPECT_EQ(status.Code, kMobileDetachCleanupPending);
  EXPECT_EQ(status.State, "COMMITTED_CLEANUP_PENDING");
  EXPECT_TRUE(status.Committed);
  EXPECT_EQ(phone.control->Dispatched().size(), 1u);
}

TEST_F(MobileDetachControlTest, InvalidationForgetsReferencesAndAnswers) {
  const std::string prepare = Message(1, "prepare");
  const Answer prepared = Ask(prepare);
  ASSERT_TRUE(prepared.Ok);
  EXPECT_TRUE(control->invalidatePreparedDirectDetach(base::Context::Background()));
  EXPECT_RESULT_ERROR(Send(prepare), ErrMobileDetachStale);
  const Answer confirm = Ask(Confirm(2, prepared.ConfirmationRef));
  EXPECT_FALSE(confirm.Ok);
  EXPECT_EQ(confirm.Code, kMobileDetachConfirmationRejected);
  // No detach runs: nothing to wait for.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(control->invalidatePreparedDirectDetach(ended));
}

TEST_F(MobileDetachControlTest, AConfirmAfterClosingStartsNoDetach) {
  const Answer prepared = Ask(Message(1, "prepare"));
  ASSERT_TRUE(prepared.Ok);
  control->closeAndWait();
  const Answer confirm = Ask(Confirm(2, prepared.ConfirmationRef));
  EXPECT_FALSE(confirm.Ok);
  EXPECT_EQ(confirm.Code, kMobileDetachConfirmationRejected);
  EXPECT_EQ(Gate(), "OPEN");
}

TEST_F(MobileDetachControlTest, OwnerMessagesFromSeveralTasksRaceADetachAndClosing) {
  ASSERT_NO_FATAL_FAILURE(Serve(1));
  const Answer prepared = Ask(Message(1, "prepare"));
  ASSERT_TRUE(prepared.Ok);
  ASSERT_TRUE(Ask(Confirm(2, prepared.ConfirmationRef)).Ok);
  constexpr int kTasks = 4;
  constexpr int kMessages = 40;
  std::latch started(kTasks + 1);
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      started.arrive_and_wait();
      for (int i = 0; i < kMessages; ++i) {
        const std::uint64_t sequence = 10 + static_cast<std::uint64_t>(i * kTasks + t);
        const char* actions[] = {"status", "prepare", "status", "confirm"};
        const std::string action = actions[i % 4];
        const std::string m = action == "confirm" ? Confirm(sequence, prepared.ConfirmationRef)
                                                  : Message(sequence, action);
        auto got = control->handleOwnerControl(base::Context::Background(), m, {});
        if (!got) {
          EXPECT_TRUE(base::Is(got.error(), ErrMobileDetachStale)) << got.error();
          continue;
        }
        Answer a;
        EXPECT_FALSE(cspwire::DecodeJSONObject(*got, got->size(), a));
        EXPECT_EQ(a.Sequence, sequence);
        if (i % 10 == t) (void)control->invalidatePreparedDirectDetach(base::Context::Background());
      }
    });
  }
  started.arrive_and_wait();
  control->closeAndWait();
  for (auto& t : tasks) t.join();
  // Closed: the worker is gone and no later confirm starts one.
  const std::string state = Gate();
  EXPECT_NE(state, "CLOSING");
}

}  // namespace
}  // namespace cspcompanionruntime
