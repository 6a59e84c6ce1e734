// The media handover through the detach control over the real Runtime: two
// channels of one attachment adopted by its supervisor, the phone-routed
// owner and the direct target, both remembered and bound; the local person
// is the testkit's consent.
#include "companion/cspcompanionruntime/mobile_media_handover.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "base/testing/manual_clock.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/attachsupervisor/login_adoption_testing.h"
#include "companion/cspcompanionrecords/mobile_companion_identifiers.h"
#include "companion/cspcompanionruntime/host_runtime_testing.h"
#include "companion/cspcompanionruntime/mobile_detach_control.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspsessionhosts/local_access_table.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_mobile_owner_control.h"

namespace cspcompanionruntime {
namespace {

using namespace std::chrono_literals;
using attachsupervisor::MobileGateState;
using csplocalaccess::Session;

const base::WallTime kNow = attachsupervisor::testing_util::LoginNow();
constexpr std::string_view kSession = "phone-session.1";
constexpr std::string_view kStream = "phone-owner.1";

base::WallTime At(std::chrono::milliseconds d) { return *kNow.Add(d); }

Session Chosen(std::string label, bool agent, std::string media) {
  return Session{{agent, std::move(media)}, std::move(label), false};
}

class MobileMediaHandoverTest : public cspsupervisor::testing_util::VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    auto started = ASSERT_VALUE(testing::StartHostRuntime(testing::HostRuntimeKind::kReal,
                                                          {.MaximumAttachments = 1}, store,
                                                          persistence.get(), clock, wall));
    host = started.runtime;
    closeRuntime = started.close;
    runtime = std::dynamic_pointer_cast<Runtime>(host);
    ASSERT_TRUE(runtime);
    epoch.fill(0x33);
    auto worker = base::WithCancel(base::Context::Background());
    mobileCompanionDetachControlConfig config;
    config.runtime = runtime;
    config.sessionID = std::string(kSession);
    config.controlEpoch = cspcompanionrecords::mobileControlEpochText(epoch);
    config.workerContext = worker.ctx;
    config.workerCancel = worker.cancel;
    config.handoverMedia = handoverMediaLocked;
    control = std::make_unique<mobileCompanionDetachControl>(std::move(config));
  }
  void TearDown() override {
    if (control) control->closeAndWait();
    control.reset();
    if (closeRuntime) closeRuntime();
    runtime.reset();
    host.reset();
    VaultTest::TearDown();
  }
  cspsessionhosts::localAccessTable& table() { return runtime->localAccess(); }

  // The owner on the phone's route and a direct target whose session is
  // `targetMedia`.
  void Bind(const std::string& targetMedia) {
    owner = Adopt(0xB1, 0x42, Chosen(Label(1), true, "interactive"));
    target = Adopt(0xB2, 0x43, Chosen(Label(2), true, targetMedia));
    ASSERT_VALUE(table().bindLocalAccess(false, kStream, owner));
    ASSERT_VALUE(table().bindLocalAccess(true, "", target));
  }
  static std::string Label(int n) {
    std::string s = "AAAAA-AAAAA";
    s[0] = static_cast<char>('A' + n);
    return s;
  }
  attachsupervisor::CommittedApplicationBinding Adopt(std::uint8_t slot, std::uint8_t channel,
                                                      const Session& session) {
    attachsupervisor::testing_util::LoginSpec spec;
    spec.attachment = 0xA1;
    spec.slot = slot;
    spec.channel = channel;
    auto sup = runtime->supervisor();
    auto result = attachsupervisor::testing_util::LoginResult(sup->BootGeneration(), spec);
    auto adopted = sup->AdoptCommittedLogin(
        attachsupervisor::testing_util::Handoff(std::move(result)), kNow, nullptr);
    EXPECT_TRUE(adopted) << testkit::ErrorOf(adopted);
    if (!adopted) return {};
    const auto& s = adopted->Binding.Snapshot;
    csploginflow::OfferSummary summary;
    summary.AttachmentID = s.AttachmentID.bytes();
    summary.ChannelSlotID = s.ChannelSlotID.bytes();
    summary.Generation = s.ChannelGeneration;
    summary.ExpiresAt = At(60s);
    cspsessionhosts::CooperativeCandidateOverview candidate;
    candidate.AttachmentID = summary.AttachmentID;
    candidate.BootGeneration = s.BootGeneration.bytes();
    candidate.ConsentRecordHash = s.ConsentRecordHash;
    candidate.EffectiveGrantHash = s.EffectiveGrantHash;
    candidate.GrantVersion = s.GrantVersion;
    candidate.AuthorizationExpiry = s.AuthorizationExpiry;
    EXPECT_FALSE(table().rememberLocalAccess(session, summary, candidate, kNow));
    channels.push_back(std::move(adopted->Channel));
    return adopted->Binding;
  }
  std::string DirectID() const { return "link-" + base::EncodeBase64url(target.ChannelID.view()); }
  std::string Message(std::uint64_t sequence, std::int64_t timeoutMS = 5000,
                      std::string_view action = "handover_media") {
    std::string m = R"({"version":1,"type":"mobile_detach_control_v1","session_id":")" +
                    std::string(kSession) + R"(","control_epoch":")" +
                    cspcompanionrecords::mobileControlEpochText(epoch) + R"(","sequence":)" +
                    std::to_string(sequence) + R"(,"action":")" + std::string(action) + "\"";
    if (action == "handover_media") {
      m += R"(,"direct_session_id":")" + DirectID() + R"(","owner_stream_id":")" +
           std::string(kStream) + R"(","decision_timeout_ms":)" + std::to_string(timeoutMS);
    }
    return m + "}";
  }
  base::Result<std::string> Send(const std::string& message) {
    return control->handleOwnerControl(base::Context::Background(), message, consent.Function());
  }
  // The answer's fixed opening up to the gate, for sequence `n`.
  std::string Opening(std::uint64_t n, std::string_view action = "handover_media") const {
    return R"({"version":1,"type":"mobile_detach_control_result_v1","session_id":")" +
           std::string(kSession) + R"(","control_epoch":")" +
           cspcompanionrecords::mobileControlEpochText(epoch) + R"(","sequence":)" +
           std::to_string(n) + R"(,"action":")" + std::string(action) + "\"";
  }
  std::string Media() {
    auto session = table().readBoundLocalAccess(target);
    return session ? session->Policy.Media : "unreadable";
  }
  std::string Generation() const {
    return std::to_string(runtime->supervisor()->MobileGateSnapshot().Generation);
  }
  void SetGate(MobileGateState state) {
    attachsupervisor::CompanionSupervisorTestPeer::SetGate(*runtime->supervisor(), state);
  }

  base::ManualContinuousClock clock{base::ContinuousTime::FromNanos(1'000'000'000'000)};
  base::ManualWallClock wall{kNow};
  std::shared_ptr<cspsessionhosts::SessionHostRuntime> host;
  std::shared_ptr<Runtime> runtime;
  std::function<void()> closeRuntime;
  cspcompanionrecords::MobileControlEpoch epoch{};
  std::unique_ptr<mobileCompanionDetachControl> control;
  testkit::FakeHandoverConsent consent;
  attachsupervisor::CommittedApplicationBinding owner, target;
  std::vector<std::unique_ptr<csplogin::SecureChannel>> channels;
};

TEST_F(MobileMediaHandoverTest, AnExistingInteractiveSessionIsApprovedWithoutAsking) {
  ASSERT_NO_FATAL_FAILURE(Bind("interactive"));
  const std::string answer = ASSERT_VALUE(Send(Message(1)));
  EXPECT_EQ(answer,
            Opening(1) + R"(,"ok":true,"state":"OPEN","committed":false,"gate_generation":)" +
                Generation() + R"(,"code":"HANDOVER_MEDIA_APPROVED","direct_session_id":")" +
                DirectID() +
                R"(","local_access":{"agent":true,"media":"interactive","connection_label":")" +
                Label(2) + R"("}})");
  EXPECT_TRUE(consent.Prompts().empty());
}

TEST_F(MobileMediaHandoverTest, ThePersonIsAskedAndTheirChoiceApplied) {
  ASSERT_NO_FATAL_FAILURE(Bind("view"));
  consent.Answer(true, "interactive", true);
  const std::string answer = ASSERT_VALUE(Send(Message(1)));
  EXPECT_NE(answer.find(R"("ok":true)"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("code":"HANDOVER_MEDIA_APPROVED")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("media":"interactive")"), std::string::npos) << answer;
  EXPECT_EQ(Media(), "interactive");
  auto prompts = consent.Prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].Existing.Policy.Media, "view");
  EXPECT_EQ(prompts[0].Existing.ConnectionLabel, Label(2));
  EXPECT_EQ(prompts[0].AccessExpiry, target.Snapshot.AuthorizationExpiry);
  EXPECT_EQ(prompts[0].OtherConnections, 0);
  EXPECT_EQ(consent.EndedWhenAnswered(), std::vector<bool>{false});
}

TEST_F(MobileMediaHandoverTest, ARefusalOrAFailedPersonIsDenied) {
  ASSERT_NO_FATAL_FAILURE(Bind("view"));
  consent.Answer(true, "interactive", false);
  const std::string refused = ASSERT_VALUE(Send(Message(1)));
  EXPECT_EQ(refused, Opening(1) +
                         R"(,"ok":false,"state":"OPEN","committed":false,"gate_generation":)" +
                         Generation() + R"(,"code":"HANDOVER_MEDIA_DENIED","direct_session_id":")" +
                         DirectID() + R"("})");
  consent.Fail(base::Error::Fixed("dialog failed"));
  const std::string failed = ASSERT_VALUE(Send(Message(2)));
  EXPECT_NE(failed.find(R"("code":"HANDOVER_MEDIA_DENIED")"), std::string::npos) << failed;
  EXPECT_EQ(Media(), "view");
  // A choice the handover cannot take is not applied either.
  consent.Answer(false, "none", true);
  const std::string odd = ASSERT_VALUE(Send(Message(3)));
  EXPECT_NE(odd.find(R"("code":"HANDOVER_MEDIA_DENIED")"), std::string::npos) << odd;
  EXPECT_EQ(Media(), "view");
}

TEST_F(MobileMediaHandoverTest, AGateThatIsNotOpenIsUnavailableWithoutAsking) {
  ASSERT_NO_FATAL_FAILURE(Bind("view"));
  SetGate(MobileGateState::kClosing);
  const std::string answer = ASSERT_VALUE(Send(Message(1)));
  EXPECT_EQ(answer,
            Opening(1) + R"(,"ok":false,"state":"CLOSING","committed":false,"gate_generation":)" +
                Generation() + R"(,"code":"HANDOVER_MEDIA_UNAVAILABLE","direct_session_id":")" +
                DirectID() + R"("})");
  SetGate(MobileGateState::kCommittedCleanupPending);
  const std::string committed = ASSERT_VALUE(Send(Message(2)));
  EXPECT_NE(committed.find(R"("committed":true)"), std::string::npos) << committed;
  EXPECT_NE(committed.find(R"("code":"HANDOVER_MEDIA_UNAVAILABLE")"), std::string::npos)
      << committed;
  EXPECT_TRUE(consent.Prompts().empty());
  // Stored like any answer.
  EXPECT_EQ(ASSERT_VALUE(Send(Message(1))), answer);
}

TEST_F(MobileMediaHandoverTest, NoPreparedHandoverIsUnavailable) {
  // Nothing bound: the preparation refuses.
  const std::string answer = ASSERT_VALUE(Send(Message(1)));
  EXPECT_NE(answer.find(R"("code":"HANDOVER_MEDIA_UNAVAILABLE")"), std::string::npos) << answer;
  EXPECT_TRUE(consent.Prompts().empty());
}

TEST_F(MobileMediaHandoverTest, TheDecisionTimeoutRange) {
  ASSERT_NO_FATAL_FAILURE(Bind("view"));
  EXPECT_RESULT_ERROR(Send(Message(1, 0)), ErrMobileDetachControlBinding);
  EXPECT_RESULT_ERROR(Send(Message(1, 100001)), ErrMobileDetachControlBinding);
  consent.Answer(true, "interactive", false);
  EXPECT_TRUE(Send(Message(1, 100000)));
  // One millisecond: the person is still deciding when the limit ends.
  consent.Hold();
  const std::string answer = ASSERT_VALUE(Send(Message(2, 1)));
  EXPECT_NE(answer.find(R"("code":"HANDOVER_MEDIA_DENIED")"), std::string::npos) << answer;
  EXPECT_EQ(consent.EndedWhenAnswered().back(), true);
  EXPECT_EQ(Media(), "view");
}

TEST_F(MobileMediaHandoverTest, ClosingWhileThePersonDecidesAppliesNothing) {
  ASSERT_NO_FATAL_FAILURE(Bind("view"));
  consent.Answer(true, "interactive", true);
  consent.Hold();
  base::Result<std::string> answer = base::Fail(base::Error::Fixed("not run"));
  std::thread send([&] { answer = Send(Message(1, 100000)); });
  ASSERT_FALSE(consent.Asked().Wait(base::Context::Background()));
  control->closeAndWait();  // the product's close: the worker context ends
  send.join();
  ASSERT_TRUE(answer) << testkit::ErrorOf(answer);
  EXPECT_EQ(answer->find(R"("ok":true)"), std::string::npos) << *answer;
  EXPECT_NE(answer->find(R"("code":"HANDOVER_MEDIA_DENIED")"), std::string::npos) << *answer;
  EXPECT_EQ(consent.EndedWhenAnswered(), std::vector<bool>{true});
  EXPECT_EQ(Media(), "view");
}

TEST_F(MobileMediaHandoverTest, TheGateMovingDuringTheDecisionKeepsTheChoiceUnapplied) {
  ASSERT_NO_FATAL_FAILURE(Bind("view"));
  consent.Answer(true, "interactive", true);
  consent.Hold();
  base::Result<std::string> answer = base::Fail(base::Error::Fixed("not run"));
  std::thread send([&] { answer = Send(Message(1, 100000)); });
  ASSERT_FALSE(consent.Asked().Wait(base::Context::Background()));
  SetGate(MobileGateState::kClosing);
  consent.Release();
  send.join();
  ASSERT_TRUE(answer) << testkit::ErrorOf(answer);
  EXPECT_NE(answer->find(R"("ok":false,"state":"CLOSING")"), std::string::npos) << *answer;
  EXPECT_NE(answer->find(R"("code":"HANDOVER_MEDIA_DENIED")"), std::string::npos) << *answer;
  EXPECT_EQ(Media(), "view");
}

TEST_F(MobileMediaHandoverTest,
       OtherMessagesDuringTheDecisionAreRefusedAndTheSameOneGetsItsAnswer) {
  ASSERT_NO_FATAL_FAILURE(Bind("view"));
  consent.Answer(true, "interactive", true);
  consent.Hold();
  const std::string first = Message(1, 100000);
  base::Result<std::string> answer = base::Fail(base::Error::Fixed("not run"));
  std::thread send([&] { answer = Send(first); });
  ASSERT_FALSE(consent.Asked().Wait(base::Context::Background()));

  // Another message, whatever its sequence, is refused and uses nothing.
  EXPECT_RESULT_ERROR(Send(Message(2, 0, "status")), ErrMobileMediaDecisionPending);
  EXPECT_RESULT_ERROR(Send(Message(1, 0, "status")), ErrMobileMediaDecisionPending);
  // The same message (same bytes) waits for the decision.
  base::Result<std::string> repeated = base::Fail(base::Error::Fixed("not run"));
  std::thread again([&] { repeated = Send(first); });
  consent.Release();
  send.join();
  again.join();
  ASSERT_TRUE(answer) << testkit::ErrorOf(answer);
  ASSERT_TRUE(repeated) << testkit::ErrorOf(repeated);
  EXPECT_EQ(*repeated, *answer);
  EXPECT_NE(answer->find(R"("code":"HANDOVER_MEDIA_APPROVED")"), std::string::npos) << *answer;
  EXPECT_EQ(consent.Prompts().size(), 1u);

  // The refused sequence 2 was left unused.
  const std::string status = ASSERT_VALUE(Send(Message(2, 0, "status")));
  EXPECT_EQ(status.rfind(Opening(2, "status"), 0), 0u) << status;
}

}  // namespace
}  // namespace cspcompanionruntime
