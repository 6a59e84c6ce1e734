#include "companion/csplocalpackage/product_attempt_testing.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cmake/test_source_root.h"
#include "companion/cspapplication/envelope.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcompanionrecords/bound_native_caller_testing.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/connection_info_publication.h"
#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/cspcompanionrecords/settings_record.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"
#include "companion/cspconnectioninfo/connection_copy.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/local_package_open.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/cspproductrelease/release.h"
#include "companion/cspregistryv2/post_join_route_set.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/internal/platform/scratch_dir.h"
#include "companion/linkapi/call.h"
#include "testkit/application_controller.h"
#include "testkit/enroll_agent.h"
#include "testkit/fake_native_caller.h"
#include "testkit/fake_registry.h"
#include "testkit/fake_relay.h"
#include "testkit/join_agent.h"
#include "testkit/lan_controller_intents.h"
#include "testkit/login_driver.h"
#include "testkit/relay_controller.h"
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

ProductAttemptRun::ProductAttemptRun(LocalPackage& pkg, const base::Context& ctx,
                                     cspsessionhosts::ProductRunConfig config) {
  thread_ = std::thread([this, &pkg, ctx, config = std::move(config)] {
    base::Error err = pkg.RunProductConnectionObserved(
        ctx,
        [this] {
          std::lock_guard lock(mu_);
          relayOpenedAt_ = std::chrono::steady_clock::now();
          return base::Error();
        },
        [this] {
          {
            std::lock_guard lock(mu_);
            publishedAt_ = std::chrono::steady_clock::now();
          }
          Note(published_);
          return base::Error();
        },
        [] { return base::Error(); }, config);
    std::lock_guard lock(mu_);
    result_ = std::move(err);
    ended_ = true;
    cv_.notify_all();
  });
}

ProductAttemptRun::~ProductAttemptRun() { (void)Join(); }

bool ProductAttemptRun::WaitPublished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return published_ || ended_; });
  return published_;
}

std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>
ProductAttemptRun::ObservedAt() {
  std::lock_guard lock(mu_);
  return {relayOpenedAt_, publishedAt_};
}

base::Error ProductAttemptRun::Join() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return result_;
}

void ProductAttemptRun::Note(bool& flag) {
  std::lock_guard lock(mu_);
  flag = true;
  cv_.notify_all();
}

ProductAttemptScene::ProductAttemptScene()
    : native(std::make_shared<testkit::FakeNativeCaller>("link-none")),
      caller(std::make_shared<cspcompanionrecords::testing::BoundNativeCaller>(native)) {}

ProductAttemptScene::~ProductAttemptScene() {
  if (pkg) (void)pkg->Close();
  embeddedScope.reset();
  relay.reset();
  registry.Stop();
}

base::Error ProductAttemptScene::Start(bool webSocket, bool closeNormally) {
  namespace carrier = cspcarrier::testing;
  constexpr std::string_view kRegistryKey = testkit::FakeRegistry::kPreferredKeyName;
  if (base::Error err = registry.Start()) return err;
  testkit::FakeRelayOptions o;
  o.pairRoutes = true;
  o.closeNormally = closeNormally;
  o.postJoinToo = true;
  o.verifyTicket = true;
  o.ticketAudience = registry.Audience();
  o.ticketKeyID = trust.RegistryKeyID(kRegistryKey, o.ticketAudience);
  o.ticketPublicKey = base::ToBytes(trust.PublicKey(kRegistryKey));
  // Product mode: a "qs-relay" release of the embedded set's root, bound
  // to each registration and signed with the registry's key.
  o.boundReleaseText = base::EncodeBase64url(trust.SignRelease(
      "root-a", trust.ReleaseBody("root-a", "qs-relay", testkit::TrustFactory::kTestRelayMinimum,
                                  {{"qs-companion", 1}})));
  o.boundSigningKey = base::ToBytes(trust.Key(kRegistryKey).privateKey.view());
  if (webSocket) {
    o.carrier = testkit::FakeRelayCarrier::kWebSocket;
    o.certificatePEM =
        std::string(base::AsString(carrier::ReadFileBytes(carrier::DataPath("leaf.pem"))));
    o.keyPEM =
        std::string(base::AsString(carrier::ReadFileBytes(carrier::DataPath("leaf-key.pem"))));
  }
  auto started = testkit::FakeRelay::Start(o);
  if (!started) return started.error();
  relay = std::move(*started);

  const std::uint64_t nowMS = NowMS();
  // Issued a minute ago, so that the set's roots hold now.
  const std::uint64_t issued = nowMS / 1000 * 1000 - 60000;
  // The scope refers to the set's texts, which the scene keeps.
  embedded = trust.FakeRegistryEmbeddedTrust(registry.Endpoint(), registry.Bundle(), issued);
  const auto& set = embedded;
  embeddedScope.emplace(cspproducttrust::EmbeddedProductValues{
      set.Profile, set.BuildID, set.Channel, set.ManifestEnvelope, set.BundleEnvelope,
      set.RegistryEndpointID, set.ReleaseClaim, set.ReleaseManifestSHA256, true});
  controller = trust.Identity("controller-a", cspidentity::kKindAgent, "test.realm", 987654321,
                              "Service laptop", 1, nowMS - 86400000);
  // The registry's node statements name the relay, bound to the set's
  // routing manifest (the bootstrap trust does not depend on the companion).
  const auto anyCompanion =
      trust.Identity("companion-a", "companion", "test.realm", 123456789, "Front desk", 1, issued);
  auto bootstrap = cspcompanionrecords::loadEmbeddedProducerTrust(
      base::WallTime::FromUnixMillis(std::int64_t(nowMS)), anyCompanion);
  if (!bootstrap) return bootstrap.error();
  const auto manifest = bootstrap->ManifestSHA256();
  testkit::FakeRegistry::SecurityNode node{
      webSocket ? carrier::LoopbackEndpoint(cspconnectioninfo::kServiceRelay,
                                            cspconnectioninfo::kCarrierWSS, relay->Port(),
                                            carrier::PrivateProfile("relay.test"))
                : carrier::LoopbackEndpoint(cspconnectioninfo::kServiceRelay, "", relay->Port(),
                                            std::nullopt),
      base::ToBytes(manifest)};
  node.issuedAtMS = nowMS - 30000;
  node.expiresAtMS = bootstrap->MaximumStatementExpiryMS();
  registry.SetSecurityNode(node);
  relayEndpoint = registry.SecurityNodeEndpoint();

  LocalPackageConfig config;
  config.Gate = &gate;
  config.Root = dir.path();
  config.Passphrase = "correct horse battery staple";
  config.CreateVault = true;
  // The supervisor waits again after the last attachment ended, so that
  // one package serves attempt after attempt (by default it stops).
  cspcompanionrecords::Settings settings = cspcompanionrecords::DefaultSettings();
  settings.KeepWaiting = true;
  config.InitialSettings = settings;
  auto opened = openLocalPackage(nullptr, std::move(config));
  if (!opened) return opened.error();
  pkg = std::move(*opened);
  auto identity = cspcompanionrecords::EnsureCompanionIdentity(
      pkg->vault(), pkg->authority().get(), cspidentity::Realm("test.realm"),
      cspidentity::PublicID(123456789), "Front desk");
  if (!identity) return identity.error();
  companion = *identity;
  native->Reply = [](const base::Context&, const testkit::NativeCallSeen&) {
    return base::Result<std::string>(
        testkit::FakeNativeCaller::CompletedReply(R"({"lines":["hi"]})"));
  };
  return base::Error();
}

base::Result<cspconnectioninfo::DecodedCopy> ProductAttemptScene::Prepare() {
  auto publication = pkg->PrepareProductConnection(base::Context::Background());
  if (!publication) return base::Fail(publication.error());
  auto text = publication->CopyText();
  if (!text) return base::Fail(text.error());
  return cspconnectioninfo::DecodeCopy(*text);
}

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
