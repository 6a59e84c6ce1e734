#include "companion/cspsessionhosts/join_host_run_testing.h"

#include <chrono>
#include <string>
#include <utility>

namespace cspsessionhosts::testing {

JoinRunScene::JoinRunScene()
    : joinAgent(std::make_unique<testkit::JoinAgent>(e.fx.agentKey.privateKey.view(), e.fx.intent)) {
}

JoinRunScene::~JoinRunScene() = default;

JoinHostConfig JoinRunScene::HostConfig() {
  return EnrolledJoinHostConfig(
      e, 8,
      [this](const base::Context&,
             const cspjoinflow::OfferSummary&) -> base::Result<cspidentity::Binding> {
        if (Resolve) return Resolve();
        return e.agent;
      });
}

cspsupervisor::ConsentRequest JoinRunScene::Request() { return EnrolledConsentRequest(e); }

JoinEnrollmentConfig JoinRunScene::RunConfig() {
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

void JoinRunScene::HoldPrompts(const std::shared_ptr<HeldPrompts>& held,
                               std::function<void(const base::Context&)> first) {
  Held = [held, first](const base::Context& ctx, const JoinConsentPrompt&) -> Answer {
    if (first) first(ctx);
    held->prompted.count_down();
    held->released.wait();
    held->answered.count_down();
    return {"", "", true, base::Error()};
  };
}

void JoinRunScene::Build(std::shared_ptr<JoinRunCallbacks> callbacks,
                         std::shared_ptr<cspcompanionrecords::PostJoinOwner> postJoin) {
  auto config = HostConfig();
  config.postJoin = std::move(postJoin);
  host = ASSERT_VALUE(NewJoinHost(runtime, std::move(config), std::move(callbacks)));
}

base::Result<JoinEnrollmentResult> JoinRunScene::Join(
    JoinEnrollmentConfig config, const std::function<void(cspcarrier::Conn&)>& agent) {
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

std::function<void(cspcarrier::Conn&)> JoinRunScene::FullAgent() {
  return [this](cspcarrier::Conn& s) {
    ASSERT_FALSE(joinAgent->RunToReadyAck(s, s));
    testkit::EnrollAgent enroll(e.password, e.agent, e.companion, joinAgent->TranscriptHash(),
                                joinAgent->Keys().AgentConfirmation.view());
    ASSERT_FALSE(enroll.RunOverStream(*joinAgent, s, s));
  };
}

JoinApprovalUse JoinRunScene::ConsumeApproval(const attachsupervisor::AttachmentID& id) {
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

}  // namespace cspsessionhosts::testing
