#include "companion/cspsessionhosts/join_run_callbacks_fixture_testing.h"

#include <utility>

#include "testkit/fake_join_run_callbacks.h"

namespace cspsessionhosts::testing {

JoinRunCallbacksTest::JoinRunCallbacksTest()
    : recorded(std::make_shared<testkit::RecordingJoinRunCallbacks>()) {}

JoinRunCallbacksTest::~JoinRunCallbacksTest() = default;

void JoinRunCallbacksTest::NewAgent(std::uint8_t id,
                                    std::optional<std::int64_t> expiresAfterIssueMS) {
  cspwire::JoinIntentBody intent = e.fx.intent;
  intent.IntentID = base::NullableBytes(base::Bytes(32, id));
  if (expiresAfterIssueMS)
    intent.ExpiresAtMS = intent.IssuedAtMS + static_cast<std::uint64_t>(*expiresAfterIssueMS);
  joinAgent = std::make_unique<testkit::JoinAgent>(e.fx.agentKey.privateKey.view(), intent);
}

std::function<void(cspcarrier::Conn&)> JoinRunCallbacksTest::ToReadyAck() {
  return [this](cspcarrier::Conn& s) { (void)joinAgent->RunToReadyAck(s, s); };
}

void JoinRunCallbacksTest::CountPrompts() {
  Confirm = [this](const base::Context&, const JoinConsentPrompt& prompt) -> Answer {
    prompted.fetch_add(1);
    if (prompt.Access) (void)prompt.Access->Select(true, "view");
    return {prompt.SAS, "numeric_comparison", true, base::Error()};
  };
}

void JoinRunCallbacksTest::WithAttachedController() {
  runtime->Close();
  ASSERT_NO_FATAL_FAILURE(
      StartRuntime({.MaximumAttachments = 3, .CooperativePilot = true, .Revision = 7}));
  Build(recorded);
  NewAgent(0x51);
  ASSERT_TRUE(Join(RunConfig(), FullAgent()));
  ASSERT_EQ(runtime->supervisor()->ActiveAttachmentOverviews().size(), 1u);
}

}  // namespace cspsessionhosts::testing
