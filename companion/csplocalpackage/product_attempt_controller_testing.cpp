// The controller's steps of a product attempt (product_attempt_testing.h):
// the Join with enrolment, the Login and the calls on the committed channel.
#include "companion/csplocalpackage/product_attempt_testing.h"

#include <memory>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "companion/cspapplication/envelope.h"
#include "companion/linkapi/call.h"
#include "testkit/application_controller.h"
#include "testkit/enroll_agent.h"
#include "testkit/join_agent.h"
#include "testkit/lan_controller_intents.h"
#include "testkit/login_driver.h"
#include "testkit/trust_factory.h"

namespace csplocalpackage::testing_util {

base::Result<ProductJoinedController> ProductJoinAndEnrollOver(
    std::unique_ptr<cspcarrier::Conn> stream, testkit::TrustFactory& trust,
    const std::string& keyName, const cspwire::JoinIntentBody& intent,
    const cspidentity::Binding& agent, const cspidentity::Binding& companion,
    std::string_view password, bool acknowledge) {
  ProductJoinedController out;
  out.intent = intent;
  out.stream = std::move(stream);
  out.join = std::make_unique<testkit::JoinAgent>(trust.Key(keyName).privateKey.view(), intent);
  if (base::Error err = out.join->RunToReadyAck(*out.stream, *out.stream))
    return base::Fail(base::Wrap(err, "join"));
  out.enroll = std::make_unique<testkit::EnrollAgent>(base::AsBytes(password), agent, companion,
                                                      out.join->TranscriptHash(),
                                                      out.join->Keys().AgentConfirmation.view());
  if (base::Error err = out.enroll->RunOverStream(*out.join, *out.stream, *out.stream, acknowledge))
    return base::Fail(base::Wrap(err, "enrolment"));
  return out;
}

base::Result<std::unique_ptr<testkit::ApplicationController>> ProductLogInOver(
    std::unique_ptr<cspcarrier::Conn> stream, testkit::TrustFactory& trust,
    const std::string& keyName, const ProductJoinedController& joined,
    const cspidentity::Binding& companion, std::string_view password) {
  const auto nowMS = std::uint64_t(base::SystemWallClock().Now().UnixMillis().value_or(0));
  testkit::LoginDriver driver(trust.Key(keyName).privateKey.view(),
                              testkit::LANLoginIntent(joined.intent, *joined.enroll, nowMS),
                              companion.IdentityKey.view(), joined.enroll->binding(),
                              base::AsBytes(password));
  auto outcome = driver.RunToCommitted(*stream, *stream);
  if (!outcome) return base::Fail(base::Wrap(outcome.error(), "login"));
  if (!outcome->committed) return base::Fail(base::Error::Fixed("login not committed"));
  return std::make_unique<testkit::ApplicationController>(std::move(stream), driver.TakeChannel());
}

std::string ProductCallState(testkit::ApplicationController& app, const std::string& id,
                             const std::string& call) {
  auto answer = app.Request(id, cspapplication::MethodCall, base::AsBytes(call));
  if (!answer) return "error: " + answer.error().Message();
  auto result = linkapi::ReadResult(base::AsString(answer->Payload));
  if (!result) return "unreadable: " + std::string(base::AsString(answer->Payload));
  return result->State;
}

std::string ProductReadCall(testkit::ApplicationController& app) {
  const auto deadline = *base::SystemWallClock().Now().UnixMillis() + 60000;
  return ProductCallState(
      app, "r1",
      R"({"request_id":"r1","operation":"companion_exec_read","arguments":{"process_ref":"p-1"},)"
      R"("deadline":{"kind":"controller_wait_until","unix_ms":)" +
          std::to_string(deadline) + "}}");
}

std::string ProductEndSession(testkit::ApplicationController& app) {
  const auto deadline = *base::SystemWallClock().Now().UnixMillis() + 60000;
  return ProductCallState(
      app, "end",
      R"({"request_id":"end","operation":"session_end","arguments":{"reason":"done"},)"
      R"("idempotency_key":"key-session-end-0001","deadline":{"kind":"execute_by","unix_ms":)" +
          std::to_string(deadline) + "}}");
}

}  // namespace csplocalpackage::testing_util
