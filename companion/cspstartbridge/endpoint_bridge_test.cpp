// The start path from the agent's call to a settled request, with the real
// bridge between the endpoint's prompt loop and a scripted phone.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/testing/manual_clock.h"
#include "companion/cspstartapi/service_testing.h"
#include "companion/cspstartbridge/bridge.h"
#include "companion/cspstartendpoint/endpoint.h"
#include "testkit/error_assert.h"
#include "testkit/scripted_phone.h"

namespace cspstartbridge {
namespace {

using cspstartapi::testing_util::AgentContext;
using cspstartapi::testing_util::Filled;
using cspstartapi::testing_util::HandleOf;
using testkit::ScriptedPhone;

constexpr std::string_view kArguments =
    R"({"platform":"automatic","console_start":true,"ocr_layout_detection":false,)"
    R"("artifact_source":"lan","return_profile":"direct_lan","target_network":"office",)"
    R"("internet_sharing":false,"authorization_mode":"bounded","capabilities":["fs.read","exec.run"],)"
    R"("lifetime_seconds":3600,"keep_mobile_connected":true})";

class EndpointBridgeTest : public cspstartapi::testing_util::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    auto b = NewWithClock(service.get(), &phone, [this] { return wall.Now(); });
    ASSERT_TRUE(b) << b.error();
    bridge = std::move(*b);
    // The loop's tick never comes (the clock is not moved): the wake signal of
    // a new request alone brings the prompt.
    auto e = cspstartendpoint::NewWithClocks(base::Context::Background(), service.get(),
                                             bridge.get(), wall, ticks);
    ASSERT_TRUE(e) << e.error();
    endpoint = std::move(*e);
  }
  void TearDown() override {
    if (endpoint) endpoint->Close();
  }
  cspstartendpoint::Result Do(std::string_view op, std::string_view args, std::uint8_t key = 1) {
    const base::Context ctx = base::Context::Background();
    return endpoint->CallContext(&ctx, HandleOf(1), op, args,
                                 base::EncodeBase64url(Filled<32>(key)), wall.Now(),
                                 *wall.Now().Add(std::chrono::seconds(30)), false);
  }
  std::string Internal(const std::string& external) {
    auto r = cspstartendpoint::internalOperationRef(external);
    EXPECT_TRUE(r) << testkit::ErrorOf(r);
    return r ? *r : "";
  }

  base::ManualWallClock wall{t0};
  base::ManualContinuousClock ticks;
  ScriptedPhone phone;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<cspstartendpoint::Endpoint> endpoint;
};

TEST_F(EndpointBridgeTest, ApprovedOnThePhoneThenConnectedCompletes) {
  phone.SetScript([](const base::Context&, std::string_view m) -> base::Result<std::string> {
    if (ScriptedPhone::Read(m).Type == kTypePrompt) return ScriptedPhone::ApproveAsRequested(m);
    return ScriptedPhone::Result(m);
  });
  const auto accepted = Do(cspstartendpoint::kOperationStart, kArguments);
  ASSERT_EQ(accepted.State, "accepted") << (accepted.Error ? accepted.Error->Code : "");
  phone.WaitForMessages(2);
  const auto sent = phone.Messages();
  EXPECT_EQ(ScriptedPhone::Read(sent[0]).Type, kTypePrompt);
  EXPECT_EQ(ScriptedPhone::Read(sent[1]).Type, kTypeCommit);
  // The start mark precedes the commit, so the request is starting by now.
  const std::string ref = Internal(accepted.OperationRef);
  ASSERT_TRUE(service->MarkConnectedLocal(ref, wall.Now()));
  const auto done = Do(cspstartendpoint::kOperationWait,
                       "{\"operation_ref\":\"" + accepted.OperationRef + "\",\"wait_ms\":0}");
  EXPECT_EQ(done.State, "completed") << (done.Error ? done.Error->Code : "");
}

TEST_F(EndpointBridgeTest, ConsentChangedDuringThePromptRejectsAndAborts) {
  phone.SetScript([this](const base::Context&, std::string_view m) -> base::Result<std::string> {
    if (ScriptedPhone::Read(m).Type != kTypePrompt) return std::string("{}");
    auto changed = AgentContext(1);
    changed.ConsentRecordHash = Filled<32>(0x45);
    authorizer.Set(changed);
    return ScriptedPhone::ApproveAsRequested(m);
  });
  const auto accepted = Do(cspstartendpoint::kOperationStart, kArguments);
  ASSERT_EQ(accepted.State, "accepted");
  phone.WaitForMessages(2);
  const auto abort = ScriptedPhone::Read(phone.Messages()[1]);
  EXPECT_EQ(abort.Type, kTypeAbort);
  EXPECT_EQ(abort.Code, kCodeAuthorizationChanged);
  // The abort is sent after the service recorded the rejection.
  const auto r =
      ASSERT_VALUE(service->Status(HandleOf(1), Internal(accepted.OperationRef), wall.Now()));
  EXPECT_EQ(r.State, cspstartrequest::kRejected);
  EXPECT_EQ(r.FailureCode, kCodeAuthorizationChanged);
}

}  // namespace
}  // namespace cspstartbridge
