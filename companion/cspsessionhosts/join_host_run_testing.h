// The Join host run tests' scene (tests only): a real supervisor and vault
// on a temporary directory, the fake runtime, a TCP listener on 127.0.0.1,
// testkit's JoinAgent as the controller and a host config whose clock stands
// still at the enrolment fixture's time.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <optional>
#include <thread>

#include <unistd.h>

#include "base/testing/manual_clock.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcompanionrecords/forwarding_conn_testing.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspsessionhosts/enrolled_hosts_testing.h"
#include "companion/cspsessionhosts/join_approvals.h"
#include "companion/cspsessionhosts/join_host.h"
#include "companion/cspsessionhosts/join_host_helpers.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsessionhosts/maintenance_continuation_testing.h"
#include "companion/cspsessionhosts/maintenance_join_admission.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/enrollment_state.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "companion/cspwire/frame.h"
#include "testkit/enroll_agent.h"
#include "testkit/error_assert.h"
#include "testkit/fake_join_run_callbacks.h"
#include "testkit/fake_post_join_owner.h"
#include "testkit/fake_session_host_runtime.h"
#include "testkit/socketpair.h"
#include "testkit/vault_enrollment.h"

namespace cspsessionhosts::testing {

using Answer = std::tuple<std::string, std::string, bool, base::Error>;

const csplocalaccess::Session kChosen{{true, "view"}, "ABCDE-23456", false};

// A connection whose carrier can be ended apart from the connection (as a
// relay stream's relay can go away).
class carrierConn final : public cspcompanionrecords::testing::ForwardingConn, public CarrierDone {
 public:
  explicit carrierConn(std::shared_ptr<cspcarrier::Conn> inner)
      : cspcompanionrecords::testing::ForwardingConn(std::move(inner)),
        carrier_(base::WithCancel(base::Context::Background())) {}
  void EndCarrier() { carrier_.cancel(); }

  std::optional<base::Context> carrierDone() const override { return carrier_.ctx; }

 private:
  base::CancelableContext carrier_;
};

class JoinRunScene : public ListeningHostScene {
 protected:
  JoinHostConfig HostConfig() {
    return EnrolledJoinHostConfig(
        e, 8,
        [this](const base::Context&,
               const cspjoinflow::OfferSummary&) -> base::Result<cspidentity::Binding> {
          if (Resolve) return Resolve();
          return e.agent;
        });
  }

  // The consent this companion is asked to approve.
  cspsupervisor::ConsentRequest Request() { return EnrolledConsentRequest(e); }

  JoinEnrollmentConfig RunConfig() {
    JoinEnrollmentConfig c;
    c.Consent = Request();
    c.Confirm = [this](const base::Context& ctx, const JoinConsentPrompt& prompt) -> Answer {
      if (Confirm) return Confirm(ctx, prompt);
      // The person's choice goes through the host's selection.
      if (prompt.Access) {
        if (base::Error err = prompt.Access->Select(kChosen.Policy.Agent, kChosen.Policy.Media))
          return {"", "", false, err};
      }
      return {prompt.SAS, "numeric_comparison", true, base::Error()};
    };
    if (Held) c.Confirm = Held;  // self-contained: may outlive the test body
    c.Timeout = std::chrono::seconds(30);
    c.Now = [this] { return e.now; };
    return c;
  }

  // Prompts the person keeps open until released. The state is shared with
  // the prompt tasks, which a closed or ended join abandons and which may
  // still be inside the prompt when the test body ends.
  struct HeldPrompts {
    explicit HeldPrompts(int n) : prompted(n), answered(n) {}
    std::latch prompted;
    std::latch released{1};
    std::latch answered;
  };
  void HoldPrompts(const std::shared_ptr<HeldPrompts>& held,
                   std::function<void(const base::Context&)> first = {}) {
    Held = [held, first](const base::Context& ctx, const JoinConsentPrompt&) -> Answer {
      if (first) first(ctx);
      held->prompted.count_down();
      held->released.wait();
      held->answered.count_down();
      return {"", "", true, base::Error()};
    };
  }

  // Null callbacks: the host's own.
  void Build(std::shared_ptr<JoinRunCallbacks> callbacks = nullptr,
             std::shared_ptr<cspcompanionrecords::PostJoinOwner> postJoin = nullptr) {
    auto config = HostConfig();
    config.postJoin = std::move(postJoin);
    host = ASSERT_VALUE(NewJoinHost(runtime, std::move(config), std::move(callbacks)));
  }

  // Runs the host on the accepted end while `agent` plays the controller on
  // a dialled one; the agent's end is closed after it returns.
  base::Result<JoinEnrollmentResult> Join(JoinEnrollmentConfig config,
                                          const std::function<void(cspcarrier::Conn&)>& agent) {
    std::jthread controller([&] {
      auto dialled = cspcarrier::DialTCP(base::Context::Background(), listener->Addr());
      ASSERT_TRUE(dialled) << dialled.error();
      agent(**dialled);
      (void)(*dialled)->Close();
    });
    auto accepted = listener->Accept(base::Context::Background());
    EXPECT_TRUE(accepted) << accepted.error();
    if (!accepted) return base::Fail(accepted.error());
    connection = std::shared_ptr<cspcarrier::Conn>(std::move(*accepted));
    if (Wrap) connection = Wrap(connection);
    auto result = host->Run(connection, std::move(config));
    // As a protocol host does after a run: a controller still waiting for
    // a frame sees the end instead of holding the test.
    (void)connection->CloseWrite();
    return result;
  }

  // The controller through the whole enrolment.
  std::function<void(cspcarrier::Conn&)> FullAgent() {
    return [this](cspcarrier::Conn& s) {
      ASSERT_FALSE(joinAgent->RunToReadyAck(s, s));
      testkit::EnrollAgent enroll(e.password, e.agent, e.companion, joinAgent->TranscriptHash(),
                                  joinAgent->Keys().AgentConfirmation.view());
      ASSERT_FALSE(enroll.RunOverStream(*joinAgent, s, s));
    };
  }

  // The approval a first login of `id` would spend.
  JoinApprovalUse ConsumeApproval(const attachsupervisor::AttachmentID& id) {
    auto attachment = runtime->supervisor()->Attachment(id);
    if (!attachment || !attachment->Consent()) return {};
    auto consent = *attachment->Consent();
    auto candidate = cooperativeCandidateOverview(&consent, attachment->BootGeneration, id,
                                                  attachment->Proposal);
    candidate.ControllerFingerprint = candidate.ControllerIdentity;
    candidate.Profile = std::string(kLoginProfile);
    csploginflow::OfferSummary summary;
    summary.AttachmentID = id.bytes();
    summary.Generation = 1;
    summary.ExpiresAt = *e.now.Add(std::chrono::seconds(60));
    return runtime->joinApprovals().consumeJoinApprovalWithCustomer(e.now, summary, candidate);
  }

  std::shared_ptr<JoinHost> host;
  std::shared_ptr<cspcarrier::Conn> connection;
  std::unique_ptr<testkit::JoinAgent> joinAgent =
      std::make_unique<testkit::JoinAgent>(e.fx.agentKey.privateKey.view(), e.fx.intent);
  std::function<Answer(const base::Context&, const JoinConsentPrompt&)> Confirm;
  std::function<base::Result<cspidentity::Binding>()> Resolve;
  std::function<std::shared_ptr<cspcarrier::Conn>(std::shared_ptr<cspcarrier::Conn>)> Wrap;
  LocalJoinConsent Held;
};

// The fixture of the join host run tests.
class JoinHostRunTest : public JoinRunScene {};

}  // namespace cspsessionhosts::testing
