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
#include "companion/cspstartlink/adapter.h"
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

constexpr std::string_view kOptions =
    R"({"platform":"linux","console_start":true,"ocr_layout_detection":false,)"
    R"("artifact_source":"lan","return_profile":"direct_lan","target_network":"office",)"
    R"("internet_sharing":false,"authorization_mode":"bounded","capabilities":["fs.read","exec.run"],)"
    R"("lifetime_seconds":3600,"keep_mobile_connected":true})";

cspsupervisor::EffectiveConsent Consent(std::uint8_t recordHash = 0xC1) {
  auto c = attachsupervisor::testing_util::CompleteConsent();
  c.ConsentRecordHash = Filled<32>(recordHash);
  c.Lifetime = "until_local_revocation";
  c.AuthorizationExpiry = base::WallTime();
  c.Capabilities = {"exec.run", "fs.read"};
  return c;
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

class RealBridgeStartPathTest : public cspstartrequest::testing_util::VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    if (HasFatalFailure()) return;
    auto s = attachsupervisor::CompanionSupervisor::New(
        &gate, attachsupervisor::StartupOrigin("local_cli"), true, &consentStore, &journal, 1,
        nullptr, &loader, {});
    ASSERT_TRUE(s) << testkit::ErrorOf(s);
    sup = *s;
    ASSERT_FALSE(sup->Start());
    CompanionSupervisorTestPeer::Serve(*sup, 1, Consent());

    broker = ASSERT_VALUE(cspstartrequest::NewAt(persistence.get(), 2, wall.Now()));
    authorizer = ASSERT_VALUE(cspstartapi::NewSupervisorAuthorizer(sup.get()));
    service = ASSERT_VALUE(cspstartapi::New(broker.get(), authorizer.get()));
    bridge = ASSERT_VALUE(NewWithClock(service.get(), &phone, [this] { return wall.Now(); }));
    endpoint = ASSERT_VALUE(cspstartendpoint::NewWithClocks(
        base::Context::Background(), service.get(), bridge.get(), wall,
        base::SystemContinuousClock()));
    adapter = ASSERT_VALUE(cspstartlink::New(endpoint.get(), authorizer.get()));
    auto chain = ASSERT_VALUE(linkapi::NewInterceptorChain({adapter}));

    linkapi::ServiceConfig c;
    c.EndpointType = "companion";
    c.EndpointID = "ep-1";
    c.SessionID = "s-1";
    c.ExpiresAt = now() + std::chrono::hours(1);
    c.GrantVersion = 1;
    c.SequenceBase = std::uint64_t{1} << 20;
    c.Capabilities = {"mobile.companion.control", "operation.observe", "operation.cancel"};
    c.Caller = std::make_shared<testkit::FakeNativeCaller>("s-1");
    c.Interceptor = chain;
    c.EffectiveGrantHash = Consent().GrantHash;
    calls = ASSERT_VALUE(linkapi::newServiceWithClock(std::move(c), [this] { return now(); }));
    deadline = now() + std::chrono::seconds(30);
  }
  void TearDown() override {
    if (endpoint) endpoint->Close();
    if (authorizer) authorizer->Close();
  }

  linkapi::SystemTime now() const {
    auto ms = wall.Now().UnixMillis();
    return linkapi::SystemTime(std::chrono::milliseconds(ms ? *ms : 0));
  }
  linkapi::Call CallOf(std::string op, std::string args, std::string key = "") {
    linkapi::Call c;
    c.RequestID = "req-" + std::to_string(++requests);
    c.Operation = std::move(op);
    c.Arguments = std::move(args);
    c.IdempotencyKey = std::move(key);
    auto b = std::make_shared<linkapi::ApplicationBinding>();
    b->AttachmentID = Filled<32>(1);
    b->GrantVersion = 1;
    b->EffectiveGrantHash = Consent().GrantHash;
    b->BootGeneration = sup->BootGeneration().bytes();
    b->ChannelSlotID = Filled<32>(1);
    b->ChannelGeneration = 1;
    b->CanonicalRequestDigest = Filled<32>(9);
    b->DeadlineAt = deadline;
    b->DeadlineKind = "accept_by";
    b->ExplicitDeadline = true;
    c.ApplicationBinding = b;
    return c;
  }
  static std::string Key(std::uint8_t k) { return base::EncodeBase64url(Filled<32>(k)); }
  static std::string RefArgs(std::string_view ref, std::string_view extra = "") {
    return "{\"operation_ref\":\"" + std::string(ref) + "\"" + std::string(extra) + "}";
  }
  static std::string Internal(const std::string& external) {
    auto r = cspstartendpoint::internalOperationRef(external);
    return r ? *r : "";
  }
  static std::string Progress(const linkapi::Result& r) {
    if (!r.Context || !r.Context->Input) return "";
    auto it = r.Context->Input->find("operation");
    return it == r.Context->Input->end() ? "" : it->second;
  }

  base::ManualWallClock wall{base::WallTime::FromUnixMillis(1750000000000)};
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  attachsupervisor::NullConsentPersistence consentStore;
  attachsupervisor::NullJournalPersistence journal;
  attachsupervisor::FakeStartupLoader loader;
  std::shared_ptr<attachsupervisor::CompanionSupervisor> sup;
  std::unique_ptr<cspstartrequest::Broker> broker;
  std::unique_ptr<cspstartapi::SupervisorAuthorizer> authorizer;
  std::unique_ptr<cspstartapi::Service> service;
  ScriptedPhone phone;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<cspstartendpoint::Endpoint> endpoint;
  std::shared_ptr<cspstartlink::Adapter> adapter;
  std::shared_ptr<linkapi::Service> calls;
  linkapi::SystemTime deadline{};
  int requests = 0;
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
  auto starting = calls->Call(base::Context::Background(), CallOf("operation_status", RefArgs(ref)));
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
  auto record = ASSERT_VALUE(broker->LocalStatus(
      *cspstartrequest::ParseOperationRef(Internal(ref))));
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
