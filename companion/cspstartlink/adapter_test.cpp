// The start path end to end: the agent call service with its interceptor
// chain, the adapter, the endpoint and its prompt loop, the start service
// over a real broker and vault, the supervisor authorizer over a real
// supervisor, and a phone the test scripts.
#include "companion/cspstartlink/adapter.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/testing/manual_clock.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/cspstartendpoint/endpoint_testing.h"
#include "companion/cspstartlink/start_path_testing.h"
#include "companion/cspstartrequest/vault_persistence_testing.h"
#include "companion/linkapi/interceptor_chain.h"
#include "companion/linkapi/service.h"
#include "testkit/fake_native_caller.h"
#include "testkit/scripted_phone_bridge.h"

namespace cspstartlink {
namespace {

using attachsupervisor::CompanionSupervisorTestPeer;
using cspstartendpoint::testing_util::EventCount;
using cspstartrequest::testing_util::Filled;

constexpr std::string_view kOptions = testing_util::kStartOptions;

cspsupervisor::EffectiveConsent Consent(std::uint8_t recordHash = 0xC1) {
  return testing_util::StartConsent(recordHash);
}

class CountingLease final : public linkapi::OperationAdmission {
 public:
  void Release() override { ++releases; }
  std::atomic<int> releases{0};
};

class StartPathTest : public testing_util::StartPathFixture {
 protected:
  std::unique_ptr<cspstartendpoint::Presenter> MakePresenter() override {
    auto b =
        std::make_unique<testkit::ScriptedPhoneBridge>(*service, [this] { return wall.Now(); });
    bridge = b.get();
    return b;
  }
  void ApprovingPhone() {
    bridge->OnPrompt = [this](const cspstartapi::LocalPrompt& p) {
      testkit::PhoneDecision d{"approved", "", p.Requested, testkit::ScriptedDigest(p.Requested)};
      prompted.Add();
      return d;
    };
    bridge->OnCommit = [this](const std::string&, const std::string& digest) {
      committed.Add();
      return testkit::PhoneCommitResult{true, "", digest};
    };
  }

  testkit::ScriptedPhoneBridge* bridge = nullptr;
  EventCount prompted, committed;
};

TEST_F(StartPathTest, ApprovedStartCompletesAndARepeatAfterTheDeadlineFindsIt) {
  ApprovingPhone();
  auto lease = std::make_shared<CountingLease>();
  auto started = calls->CallWithAdmission(
      base::Context::Background(), CallOf("mobile_companion_start", std::string(kOptions), Key(1)),
      std::shared_ptr<linkapi::OperationAdmission>(lease));
  ASSERT_EQ(started.Result.State, "accepted")
      << (started.Result.Error ? started.Result.Error->Code : "");
  EXPECT_TRUE(started.Kept) << "the start request holds the lease";
  const std::string ref = started.Result.OperationRef;
  EXPECT_EQ(ref.substr(0, 7), "cstart_");
  EXPECT_EQ(started.Result.StatusURL, "/v1/operations/" + ref);

  ASSERT_TRUE(committed.Await(1));
  auto messages = bridge->Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "prompt " + Internal(ref));
  EXPECT_EQ(messages[1].substr(0, 7), "commit ");
  auto starting =
      calls->Call(base::Context::Background(), CallOf("operation_status", RefArgs(ref)));
  ASSERT_EQ(starting.State, "accepted");
  EXPECT_EQ(starting.Effect, "unknown");
  EXPECT_NE(Progress(starting).find(R"("state":"starting")"), std::string::npos)
      << Progress(starting);

  ASSERT_TRUE(service->MarkConnectedLocal(Internal(ref), wall.Now()));
  EXPECT_EQ(lease->releases, 1) << "released when the operation settled";
  auto done = calls->Call(base::Context::Background(),
                          CallOf("operation_wait", RefArgs(ref, ",\"wait_ms\":30000")));
  ASSERT_EQ(done.State, "completed") << (done.Error ? done.Error->Code : "");
  EXPECT_NE(done.Result.find(R"("state":"connected")"), std::string::npos) << done.Result;

  // The same call repeated after its deadline: the existing record.
  wall.Advance(std::chrono::seconds(45));
  auto again = std::make_shared<CountingLease>();
  auto repeat = calls->CallWithAdmission(
      base::Context::Background(), CallOf("mobile_companion_start", std::string(kOptions), Key(1)),
      std::shared_ptr<linkapi::OperationAdmission>(again));
  EXPECT_EQ(repeat.Result.State, "completed")
      << (repeat.Result.Error ? repeat.Result.Error->Code : "");
  EXPECT_FALSE(repeat.Kept);
  // A new request under that expired deadline is refused by the start service.
  auto fresh = calls->Call(base::Context::Background(),
                           CallOf("mobile_companion_start", std::string(kOptions), Key(2)));
  ASSERT_TRUE(fresh.Error);
  EXPECT_EQ(fresh.Error->Code, "START_REQUEST_DEADLINE_REJECTED");
}

TEST_F(StartPathTest, ConsentChangeBeforeApprovalRejectsAndAbortsOnThePhone) {
  bridge->OnPrompt = [this](const cspstartapi::LocalPrompt& p) {
    // The attachment comes back in a new boot under another consent record.
    EXPECT_FALSE(sup->EmergencyStop("local_runtime_stop"));
    EXPECT_FALSE(sup->Start());
    CompanionSupervisorTestPeer::Serve(*sup, 1, Consent(0xC3));
    prompted.Add();
    return testkit::PhoneDecision{"approved", "", p.Requested,
                                  testkit::ScriptedDigest(p.Requested)};
  };
  bridge->OnCommit = [this](const std::string&, const std::string& digest) {
    committed.Add();
    return testkit::PhoneCommitResult{true, "", digest};
  };
  const auto firstBoot = sup->BootGeneration().bytes();
  auto started = calls->Call(base::Context::Background(),
                             CallOf("mobile_companion_start", std::string(kOptions), Key(3)));
  ASSERT_EQ(started.State, "accepted");
  const std::string ref = started.OperationRef;
  ASSERT_TRUE(prompted.Await(1));

  // The first boot's binding no longer authenticates; the new one sees the end.
  auto staleCall = CallOf("operation_status", RefArgs(ref));
  auto staleBinding = std::make_shared<linkapi::ApplicationBinding>(*staleCall.ApplicationBinding);
  staleBinding->BootGeneration = firstBoot;
  staleCall.ApplicationBinding = staleBinding;
  auto stale = calls->Call(base::Context::Background(), staleCall);
  ASSERT_TRUE(stale.Error);
  EXPECT_EQ(stale.Error->Code, "AUTHENTICATED_ATTACHMENT_REQUIRED");
  EXPECT_EQ(stale.Error->Message, "Companion start requires a current authenticated attachment.");
  // The test's wall clock stands still, so the wait ends only on a settled state.
  auto ended = calls->Call(base::Context::Background(),
                           CallOf("operation_wait", RefArgs(ref, ",\"wait_ms\":30000")));
  ASSERT_TRUE(ended.Error) << ended.State;
  EXPECT_EQ(ended.Error->Code, "AUTHORIZATION_CHANGED");
  auto record =
      ASSERT_VALUE(broker->LocalStatus(*cspstartrequest::ParseOperationRef(Internal(ref))));
  EXPECT_EQ(record.State, cspstartrequest::kRejected);
  ASSERT_TRUE(bridge->AwaitMessages(2));
  auto messages = bridge->Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "abort " + Internal(ref) + " AUTHORIZATION_CHANGED");
  EXPECT_EQ(committed.Count(), 0);
}

TEST_F(StartPathTest, AdapterClaimsAndBindings) {
  // Not this adapter's: the call service translates them (the fake native
  // caller then answers), or refuses them as not granted.
  auto internal = calls->Call(base::Context::Background(),
                              CallOf("operation_status", RefArgs("op_AAAAAAAAAAAAAAAAAAAAAA")));
  EXPECT_TRUE(!internal.Error || internal.Error->Code != "AUTHENTICATED_ATTACHMENT_REQUIRED");
  linkapi::CallDeadline d{deadline, true};
  EXPECT_FALSE(adapter
                   ->Intercept(base::Context::Background(),
                               CallOf("operation_status", RefArgs("op_AAAAAAAAAAAAAAAAAAAAAA")),
                               now(), d)
                   .Claimed);
  EXPECT_FALSE(
      adapter->Intercept(base::Context::Background(), CallOf("operation_status", "[1]"), now(), d)
          .Claimed);

  // Claimed without a binding, or with one that is not current.
  auto unbound = CallOf("operation_wait", RefArgs("cstart_x", ",\"wait_ms\":-5"));
  unbound.ApplicationBinding = nullptr;
  auto r = adapter->Intercept(base::Context::Background(), unbound, now(), d);
  ASSERT_TRUE(r.Claimed);
  ASSERT_TRUE(r.Result.Error);
  EXPECT_EQ(r.Result.Error->Code, "AUTHENTICATED_ATTACHMENT_REQUIRED");
  EXPECT_EQ(r.Result.Error->Effect, "not_executed");
  EXPECT_EQ(r.Result.Effect, "not_executed");
  auto stale = CallOf("operation_status", RefArgs("cstart_x"));
  auto b = std::make_shared<linkapi::ApplicationBinding>(*stale.ApplicationBinding);
  b->GrantVersion = 2;
  stale.ApplicationBinding = b;
  r = adapter->Intercept(base::Context::Background(), stale, now(), d);
  ASSERT_TRUE(r.Result.Error);
  EXPECT_EQ(r.Result.Error->Code, "AUTHENTICATED_ATTACHMENT_REQUIRED");

  // The endpoint's codes arrive unchanged; a refused start keeps no lease.
  auto lease = std::make_shared<CountingLease>();
  auto bad =
      calls->CallWithAdmission(base::Context::Background(),
                               CallOf("mobile_companion_start", "{\"platform\":\"linux\"}", Key(4)),
                               std::shared_ptr<linkapi::OperationAdmission>(lease));
  ASSERT_TRUE(bad.Result.Error);
  EXPECT_EQ(bad.Result.Error->Code, "ARGUMENTS_INVALID");
  EXPECT_EQ(bad.Result.Error->Message, "complete start options required");
  EXPECT_FALSE(bad.Kept);
  auto wait = calls->Call(base::Context::Background(),
                          CallOf("operation_wait", RefArgs("cstart_x", ",\"wait_ms\":1")));
  ASSERT_TRUE(wait.Error);
  EXPECT_EQ(wait.Error->Code, "ARGUMENTS_INVALID");
  EXPECT_EQ(wait.Error->Message, "canonical operation_ref required");

  EXPECT_RESULT_ERROR(cspstartlink::New(nullptr, authorizer.get()), ErrConfiguration);
}

}  // namespace
}  // namespace cspstartlink
