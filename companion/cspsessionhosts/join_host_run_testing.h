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
  JoinRunScene();
  ~JoinRunScene() override;

  JoinHostConfig HostConfig();

  // The consent this companion is asked to approve.
  cspsupervisor::ConsentRequest Request();

  JoinEnrollmentConfig RunConfig();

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
                   std::function<void(const base::Context&)> first = {});

  // Null callbacks: the host's own.
  void Build(std::shared_ptr<JoinRunCallbacks> callbacks = nullptr,
             std::shared_ptr<cspcompanionrecords::PostJoinOwner> postJoin = nullptr);

  // Runs the host on the accepted end while `agent` plays the controller on
  // a dialled one; the agent's end is closed after it returns.
  base::Result<JoinEnrollmentResult> Join(JoinEnrollmentConfig config,
                                          const std::function<void(cspcarrier::Conn&)>& agent);

  // The controller through the whole enrolment.
  std::function<void(cspcarrier::Conn&)> FullAgent();

  // The approval a first login of `id` would spend.
  JoinApprovalUse ConsumeApproval(const attachsupervisor::AttachmentID& id);

  std::shared_ptr<JoinHost> host;
  std::shared_ptr<cspcarrier::Conn> connection;
  std::unique_ptr<testkit::JoinAgent> joinAgent;
  std::function<Answer(const base::Context&, const JoinConsentPrompt&)> Confirm;
  std::function<base::Result<cspidentity::Binding>()> Resolve;
  std::function<std::shared_ptr<cspcarrier::Conn>(std::shared_ptr<cspcarrier::Conn>)> Wrap;
  LocalJoinConsent Held;
};

// The fixture of the join host run tests.
class JoinHostRunTest : public JoinRunScene {};

}  // namespace cspsessionhosts::testing
