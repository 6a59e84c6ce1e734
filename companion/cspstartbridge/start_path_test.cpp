// The start path end to end with the real consent bridge: the agent call
// service with its interceptor chain, the start adapter, the endpoint's prompt
// loop, the start service over a real broker and vault, the supervisor
// authorizer over a real supervisor, and the bridge speaking the consent
// messages to a scripted phone.
#include <gtest/gtest.h>

#include <future>

#include "base/encoding.h"
#include "base/testing/manual_clock.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/cspstartbridge/bridge.h"
#include "companion/cspstartendpoint/endpoint_testing.h"
#include "companion/cspstartlink/start_path_testing.h"
#include "companion/cspstartrequest/vault_persistence_testing.h"
#include "companion/linkapi/interceptor_chain.h"
#include "companion/linkapi/service.h"
#include "testkit/error_assert.h"
#include "testkit/fake_native_caller.h"
#include "testkit/scripted_phone.h"

namespace cspstartbridge {
namespace {

using attachsupervisor::CompanionSupervisorTestPeer;
using cspstartrequest::testing_util::Filled;
using testkit::ScriptedPhone;

constexpr std::string_view kOptions = cspstartlink::testing_util::kStartOptions;

cspsupervisor::EffectiveConsent Consent(std::uint8_t recordHash = 0xC1) {
  return cspstartlink::testing_util::StartConsent(recordHash);
}

// The options of kOptions as the phone shows them (capabilities sorted).
Options Requested() {
  Options o;
  o.TargetOS = "linux";
  o.ConsoleStart = true;
  o.ArtifactSource = "lan";
  o.ReturnProfile = "direct_lan";
  o.TargetNetwork = "office";
  o.AuthorizationMode = "bounded";
  o.Capabilities = {"exec.run", "fs.read"};
  o.LifetimeSeconds = 3600;
  o.KeepMobileConnected = true;
  return o;
}

class RealBridgeStartPathTest : public cspstartlink::testing_util::StartPathFixture {
 protected:
  std::unique_ptr<cspstartendpoint::Presenter> MakePresenter() override {
    auto b = NewWithClock(service.get(), &phone, [this] { return wall.Now(); });
    EXPECT_TRUE(b) << testkit::ErrorOf(b);
    if (!b) return nullptr;
    return std::move(*b);
  }

  ScriptedPhone phone;
};

TEST_F(RealBridgeStartPathTest, PhoneApprovesWithDigestAndTheStartCompletes) {
  phone.SetScript([](const base::Context&, std::string_view m) -> base::Result<std::string> {
    if (ScriptedPhone::Read(m).Type == kTypePrompt) return ScriptedPhone::ApproveAsRequested(m);
    return ScriptedPhone::Result(m);
  });
  auto started = calls->Call(base::Context::Background(),
                             CallOf("mobile_companion_start", std::string(kOptions), Key(1)));
  ASSERT_EQ(started.State, "accepted") << (started.Error ? started.Error->Code : "");
  const std::string ref = started.OperationRef;
  EXPECT_EQ(started.StatusURL, "/v1/operations/" + ref);

  // The commit is sent after the start mark: the request is starting by now.
  phone.WaitForMessages(2);
  const auto sent = phone.Messages();
  ASSERT_EQ(sent.size(), 2u);
  const auto prompt = ScriptedPhone::Read(sent[0]);
  const auto commit = ScriptedPhone::Read(sent[1]);
  EXPECT_EQ(prompt.Type, kTypePrompt);
  EXPECT_EQ(prompt.OperationRef, Internal(ref));
  EXPECT_EQ(commit.Type, kTypeCommit);
  EXPECT_EQ(commit.AttemptNonce, prompt.AttemptNonce);
  EXPECT_EQ(commit.EffectiveDigest, effectiveOptionsDigest(Requested()));
  auto starting =
      calls->Call(base::Context::Background(), CallOf("operation_status", RefArgs(ref)));
  ASSERT_EQ(starting.State, "accepted");
  EXPECT_NE(Progress(starting).find(R"("state":"starting")"), std::string::npos)
      << Progress(starting);

  ASSERT_TRUE(service->MarkConnectedLocal(Internal(ref), wall.Now()));
  auto done = calls->Call(base::Context::Background(),
                          CallOf("operation_wait", RefArgs(ref, ",\"wait_ms\":30000")));
  ASSERT_EQ(done.State, "completed") << (done.Error ? done.Error->Code : "");
  EXPECT_NE(done.Result.find(R"("state":"connected")"), std::string::npos) << done.Result;
}

TEST_F(RealBridgeStartPathTest, ConsentChangeBeforeApprovalRejectsAndAbortsOnThePhone) {
  std::promise<void> newBoot;
  phone.SetScript([&](const base::Context&, std::string_view m) -> base::Result<std::string> {
    if (ScriptedPhone::Read(m).Type != kTypePrompt) return std::string("{}");
    // The attachment comes back in a new boot under another consent record.
    EXPECT_FALSE(sup->EmergencyStop("local_runtime_stop"));
    EXPECT_FALSE(sup->Start());
    CompanionSupervisorTestPeer::Serve(*sup, 1, Consent(0xC3));
    newBoot.set_value();
    return ScriptedPhone::ApproveAsRequested(m);
  });
  auto started = calls->Call(base::Context::Background(),
                             CallOf("mobile_companion_start", std::string(kOptions), Key(3)));
  ASSERT_EQ(started.State, "accepted");
  const std::string ref = started.OperationRef;
  // Asked from the new boot, the wait sees the request settle.
  newBoot.get_future().wait();

  // The wall clock stands still, so the wait ends only on a settled state.
  auto ended = calls->Call(base::Context::Background(),
                           CallOf("operation_wait", RefArgs(ref, ",\"wait_ms\":30000")));
  ASSERT_TRUE(ended.Error) << ended.State;
  EXPECT_EQ(ended.Error->Code, "AUTHORIZATION_CHANGED");
  auto record =
      ASSERT_VALUE(broker->LocalStatus(*cspstartrequest::ParseOperationRef(Internal(ref))));
  EXPECT_EQ(record.State, cspstartrequest::kRejected);

  phone.WaitForMessages(2);
  const auto sent = phone.Messages();
  ASSERT_EQ(sent.size(), 2u);
  const auto abort = ScriptedPhone::Read(sent[1]);
  EXPECT_EQ(abort.Type, kTypeAbort);
  EXPECT_EQ(abort.Code, kCodeAuthorizationChanged);
  EXPECT_EQ(abort.OperationRef, Internal(ref));
  EXPECT_EQ(abort.AttemptNonce, ScriptedPhone::Read(sent[0]).AttemptNonce);
  EXPECT_EQ(abort.EffectiveDigest, effectiveOptionsDigest(Requested()));
}

}  // namespace
}  // namespace cspstartbridge
