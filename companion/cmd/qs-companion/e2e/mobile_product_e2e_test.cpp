// The Mobile-started product host as its parent runs it: the loopback
// companion's `mobile-product-host` in a child process whose standard streams
// are the Mobile product lane, beside the fake registry, the fake relay and a
// wormhole mailbox on loopback ports. This test is the parent (testkit's lane
// parent, with a line codec of its own, answering every request from a task
// of its own) and the controllers (testkit's bootstrap client, relay
// controller, Join, enrolment and Login agents and application controller). Every wait is on a
// lane line, a peer's answer or the child's exit.
#include <signal.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/classic_json.h"
#include "base/error.h"
#include "companion/cmd/qs-companion/e2e/mobile_product_scene.h"
#include "companion/cmd/qs-companion/e2e/relay_controller_steps.h"
#include "testkit/application_controller.h"
#include "testkit/companion_calls.h"
#include "testkit/proc_table.h"

namespace qscompanion::e2e::mobile_product {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kParkedLine =
    "Companion parked. New connections are closed; existing sessions continue.";
constexpr std::string_view kNotApprovedLine =
    "Connection not approved on this computer. Check the Companion approval dialog and retry. No "
    "remote "
    "access was granted.";

// The owner, A over the LAN listener and B through the relay's copy text:
// every lane line checked, the detach status, a park and a resume by the
// parent's local control words, and the end with the last connection.
TEST_F(MobileProduct, TheOwnerALANAndARelayControllerEndTheRunWithTheLastConnection) {
  parent_.emplace(std::string(kSession), epochText_);
  Parent& parent = *parent_;
  host_ = StartHost(parent, "end", sessionRoot_);
  ASSERT_NE(host_->pid(), 0);
  parent.Start({});

  // The lane polls from its start; the host's local view counts the owner
  // once the LAN listener has published its access file.
  ASSERT_TRUE(parent.WaitFor(OwnerCounted)) << Trace(parent);
  const LANAccess lan = ReadLANAccess();
  EXPECT_EQ(lan.mode, "product_lan");
  EXPECT_EQ(lan.password.size(), 48u);
  EXPECT_FALSE(lanListeners_.empty());

  // A joins over the LAN listener and logs in; the local view counts it
  // beside the owner.
  ASSERT_NO_FATAL_FAILURE(JoinOverLAN(lan, a_));
  auto appA = LoginOverLAN(a_);
  ASSERT_NE(appA, nullptr);
  testkit::ExpectSystemInfoAnswered(testkit::SystemInfoCall(*appA, "a1"));
  ASSERT_TRUE(parent.WaitFor([](const Request& r) { return ActiveConnections(r) == 2; }))
      << Trace(parent);
  // A LAN controller is not one the parent hears of.
  EXPECT_EQ(AgentStates(parent), std::vector<std::string>{}) << Trace(parent);

  // B joins through the fake relay with the copy text the host published to
  // its parent (the dialog allows the second controller) and logs in on its
  // route; the parent hears that a controller is connected, and the local
  // view counts three.
  const auto copy = PublishedCopy(parent);
  ASSERT_TRUE(copy);
  const base::Error joined = JoinThroughRelay(*copy, b_);
  ASSERT_FALSE(joined) << joined.Message() << "\n" << Trace(parent);
  auto appB = LoginThroughRelay(trust_, b_, relayEndpoint_, [&] { return Trace(parent); });
  ASSERT_NE(appB, nullptr);
  testkit::ExpectSystemInfoAnswered(testkit::SystemInfoCall(*appB, "b1"));
  ASSERT_TRUE(parent.WaitForOperation("publish_agent_state")) << Trace(parent);
  ASSERT_TRUE(parent.WaitFor([](const Request& r) { return ActiveConnections(r) == 3; }))
      << Trace(parent);

  // The owner asks for the detach status: the product's answer comes back
  // under the same correlation id.
  const std::string status = R"({"version":1,"type":"mobile_detach_control_v1","session_id":")" +
                             std::string(kSession) + R"(","control_epoch":")" + epochText_ +
                             R"(","sequence":1,"action":"status"})";
  parent.Queue(parent.Lane().Command("detach_control",
                                     R"(,"correlation_id":"detach-1","payload":)" + status));
  auto reply = parent.WaitForOperation("reply_detach_control");
  ASSERT_TRUE(reply) << Trace(parent);
  const base::ClassicObject* replied = reply->Object("payload");
  ASSERT_NE(replied, nullptr) << reply->line;
  const base::ClassicValue* correlation = replied->Find("correlation_id");
  EXPECT_EQ(correlation ? correlation->StringOr() : "", "detach-1") << reply->line;
  const base::ClassicValue* response = replied->Find("response");
  ASSERT_TRUE(response && response->AsObject()) << reply->line;
  EXPECT_NE(reply->line.find(std::string(kSession)), std::string::npos) << reply->line;

  // The parent's "toggle" parks the host: the LAN access file goes, and the
  // sessions that joined before go on, A's under its LAN caller.
  parent.QueueLocalAction("toggle");
  ASSERT_TRUE(host_->WaitFor(std::string(kParkedLine), kBound)) << Trace(parent);
  EXPECT_FALSE(fs::exists(ProductRoot() / "lan-access.json"));
  EXPECT_FALSE(testkit::ProcessListens(host_->pid(), kMobileLANPort));
  testkit::ExpectSystemInfoAnswered(testkit::SystemInfoCall(*appA, "a2"));
  testkit::ExpectSystemInfoAnswered(testkit::SystemInfoCall(*appB, "b2"));
  // A second "toggle" resumes: a new listener with a new password.
  parent.QueueLocalAction("toggle");
  ASSERT_TRUE(
      host_->WaitFor("Companion resumed locally. New connections require fresh approval.", kBound))
      << Trace(parent);
  EXPECT_TRUE(testkit::ProcessListens(host_->pid(), kMobileLANPort));
  const LANAccess resumed = ReadLANAccess();
  ASSERT_EQ(resumed.password.size(), 48u) << host_->output();
  EXPECT_NE(resumed.password, lan.password);
  testkit::ExpectSystemInfoAnswered(testkit::SystemInfoCall(*appA, "a3"));

  // The owner closes on a poll, A and B end: the host asks to end locally
  // with the last connection's end.
  parent.CloseOwner();
  for (auto* app : {appA.get(), appB.get()}) {
    auto ended = testkit::SessionEndCall(*app, "end");
    EXPECT_TRUE(ended.has_value()) << ended.error().Message();
  }
  appA.reset();
  appB.reset();
  auto end = parent.WaitForOperation("request_local_end");
  ASSERT_TRUE(end) << Trace(parent);
  EXPECT_EQ(end->Member("payload"), R"({"reason":"last_connection_ended"})");
  EXPECT_EQ(host_->Wait(kBound), 0) << host_->output();
  ASSERT_TRUE(parent.WaitForEnd());
  parent.Join();

  EXPECT_EQ(parent.Faults(), std::vector<std::string>{});
  ExpectCleanEnd();
  EXPECT_EQ(host_->output().find(lan.password), std::string::npos)
      << "the LAN password reached standard error";
  EXPECT_EQ(host_->output().find(resumed.password), std::string::npos)
      << "the LAN password reached standard error";
  // Connected once, with B (none was published before B joined); a
  // "false" may follow when B's run ended before the owner's close reached
  // the host.
  const std::vector<std::string> states = AgentStates(parent);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), R"({"connected":true})");
  EXPECT_LE(states.size(), 2u) << Trace(parent);
  if (states.size() == 2) {
    EXPECT_EQ(states[1], R"({"connected":false})") << Trace(parent);
  }
}

// The person at this computer refuses a controller that came through the
// relay: the dialog denies B's Join, the host says so on its standard error,
// the parent hears of no connected controller, and a terminate signal ends
// the host cleanly.
TEST_F(MobileProduct, ARelayJoinTheDialogRefusesIsReportedOnStandardError) {
  // A plain refusal carries no policy (one with a policy is a malformed
  // answer, an error rather than a refusal).
  std::ofstream(behaviour_, std::ios::trunc) << "log=" << dialogLog_.string() << "\nallow=false\n";
  parent_.emplace(std::string(kSession), epochText_);
  Parent& parent = *parent_;
  host_ = StartHost(parent, "end", sessionRoot_);
  ASSERT_NE(host_->pid(), 0);
  parent.Start({});
  ASSERT_TRUE(parent.WaitFor(OwnerCounted)) << Trace(parent);
  NoteLANListener();
  EXPECT_FALSE(lanListeners_.empty());

  const auto copy = PublishedCopy(parent);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(JoinThroughRelay(*copy, b_));
  EXPECT_TRUE(host_->WaitFor(std::string(kNotApprovedLine), kBound)) << host_->output();
  EXPECT_NE(ReadAll(dialogLog_).find("begin "), std::string::npos) << ReadAll(dialogLog_);

  ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
  EXPECT_EQ(host_->Wait(kBound), 0) << host_->output();
  EXPECT_TRUE(parent.WaitForEnd());
  parent.Join();
  EXPECT_EQ(AgentStates(parent), std::vector<std::string>{});
  EXPECT_EQ(parent.Faults(), std::vector<std::string>{});
  ExpectCleanEnd();
}

// A stop by signal in the first moments of serving, while the first direct
// invitation is still being prepared, ends the host as a later one does:
// status 0 and no message.
TEST_F(MobileProduct, ASignalRightAfterServingStartsEndsTheHostCleanly) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    parent_.emplace(std::string(kSession), epochText_);
    Parent& parent = *parent_;
    host_ = StartHost(parent, "end", sessionRoot_);
    ASSERT_NE(host_->pid(), 0);
    parent.Start({});
    ASSERT_TRUE(parent.WaitFor(OwnerCounted)) << Trace(parent);
    ASSERT_EQ(::kill(host_->pid(), signal), 0);
    EXPECT_EQ(host_->Wait(kBound), 0) << host_->output();
    EXPECT_EQ(host_->output().find("qs-companion: "), std::string::npos) << host_->output();
    EXPECT_EQ(host_->output().find("Connection could not be securely prepared."), std::string::npos)
        << host_->output();
    EXPECT_TRUE(parent.WaitForEnd());
    parent.Join();
    EXPECT_EQ(parent.Faults(), std::vector<std::string>{});
    ExpectCleanEnd();
    host_.reset();
    parent_.reset();
  }
}

}  // namespace
}  // namespace qscompanion::e2e::mobile_product
