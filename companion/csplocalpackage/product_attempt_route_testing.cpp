// The product attempt scene's run configuration and the controller's dials
// on the prepared and post-join routes (product_attempt_testing.h).
#include "companion/csplocalpackage/product_attempt_testing.h"

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "companion/cspcompanionrecords/bound_native_caller_testing.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/cspproductrelease/release.h"
#include "companion/cspregistryv2/post_join_route_set.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsessionhosts/login_host_types.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "companion/cspsupervisor/consent_records.h"
#include "testkit/enroll_agent.h"
#include "testkit/lan_controller_intents.h"
#include "testkit/relay_controller.h"
#include "testkit/trust_factory.h"

namespace csplocalpackage::testing_util {

base::Result<cspsessionhosts::ProductRunConfig> ProductAttemptScene::Config() {
  const auto now = cspcompanionrecords::MaintenanceInstant(std::chrono::milliseconds(NowMS()));
  cspsessionhosts::LocalJoinConsent join = [this](const base::Context&,
                                                  const cspsessionhosts::JoinConsentPrompt& p)
      -> std::tuple<std::string, std::string, bool, base::Error> {
    joinPrompts.fetch_add(1);
    if (!p.Reconciliation)
      if (base::Error err = p.Access->Select(true, "view")) return {"", "", false, err};
    return {p.SAS, "numeric_comparison", true, base::Error()};
  };
  cspsessionhosts::LocalLoginConsent login = [this](const base::Context&,
                                                    const cspsessionhosts::LoginConsentPrompt& p) {
    loginPrompts.fetch_add(1);
    return std::tuple<bool, base::Error>{true, p.Access->Select(true, "view")};
  };
  return cspsessionhosts::NewMaintenanceProductRunConfig(now, now + std::chrono::hours(2), join,
                                                         login, caller);
}

cspwire::JoinIntentBody ProductAttemptScene::Intent(
    const cspsessionhosts::ProductRunConfig& config) {
  auto grant = cspsupervisor::EffectiveGrantDigest(config.Consent.CanonicalGrant);
  return testkit::ProductJoinIntent(trust, controller, companion,
                                    grant ? base::ByteView(*grant) : base::ByteView(), NowMS());
}

base::Result<std::unique_ptr<cspcarrier::Conn>> ProductAttemptScene::DialRoute(
    const cspconnectioninfo::DecodedCopy& info) {
  auto verified = cspproductrelease::Verify(testkit::ProductControllerRelease(trust),
                                            trust.PublicKey("root-a"));
  if (!verified) return base::Fail(verified.error());
  const std::vector<base::Bytes> roots{base::ToBytes(trust.PublicKey("root-a"))};
  auto admission = cspproductadmission::New(*verified, roots);
  if (!admission) return base::Fail(admission.error());
  auto stream = testkit::DialRendezvousController(base::Context::Background(), trust,
                                                  {"controller-a", controller}, companion,
                                                  info.body, relayEndpoint, kAudience, &*admission);
  if (!stream) return base::Fail(stream.error());
  return std::unique_ptr<cspcarrier::Conn>(std::move(*stream));
}

base::Result<ProductJoinedController> ProductAttemptScene::JoinAndEnroll(
    const cspconnectioninfo::DecodedCopy& info, const cspwire::JoinIntentBody& intent,
    bool acknowledge) {
  auto stream = DialRoute(info);
  if (!stream) return base::Fail(stream.error());
  return ProductJoinAndEnrollOver(std::move(*stream), trust, "controller-a", intent, controller,
                                  companion, kProductEnrolPassword, acknowledge);
}

base::Result<std::unique_ptr<testkit::ApplicationController>> ProductAttemptScene::LogIn(
    const ProductJoinedController& joined) {
  auto stream = testkit::DialPostJoinController(
      base::Context::Background(), trust, {"controller-a", controller}, companion,
      joined.enroll->consent().RouteSet.view(), cspregistryv2::kRouteRolePrimaryLogin,
      relayEndpoint, kAudience);
  if (!stream) return base::Fail(base::Wrap(stream.error(), "post-join dial"));
  return ProductLogInOver(std::unique_ptr<cspcarrier::Conn>(std::move(*stream)), trust,
                          "controller-a", joined, companion, kProductEnrolPassword);
}

std::uint64_t ProductAttemptScene::NowMS() {
  return std::uint64_t(base::SystemWallClock().Now().UnixMillis().value_or(0));
}

}  // namespace csplocalpackage::testing_util
