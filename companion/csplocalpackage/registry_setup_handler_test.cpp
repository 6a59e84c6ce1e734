// The registry setup handlers' availability and refusals that need no
// Registry: which packages offer them, the bootstrap's identity check, the
// admission's origin rule, and requests for setups that do not exist.
#include "companion/csplocalpackage/registry_setup_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/testing/scripted_random.h"
#include "companion/cspapplication/registry_setup.h"
#include "companion/cspbootstrap/server.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/external_registry_selection.h"
#include "companion/cspcompanionrecords/external_registry_testing.h"
#include "companion/cspcompanionrecords/settings_record.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/external_endpoint_admission.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/local_package_open.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "companion/internal/platform/scratch_dir.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"
#include "testkit/fake_native_caller.h"
#include "testkit/trust_factory.h"

namespace csplocalpackage {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kStartMS = 1798372800000;  // 2026-12-27T12:00:00Z
const cspcompanionrecords::MaintenanceInstant kStart{std::chrono::milliseconds(kStartMS)};

cspsessionhosts::LocalJoinConsent JoinAnswer() {
  return [](const base::Context&, const cspsessionhosts::JoinConsentPrompt&) {
    return std::tuple<std::string, std::string, bool, base::Error>{"join", "sas", true, {}};
  };
}
cspsessionhosts::LocalLoginConsent LoginAnswer() {
  return [](const base::Context&, const cspsessionhosts::LoginConsentPrompt&) {
    return std::tuple<bool, base::Error>{true, {}};
  };
}

class RegistrySetupHandlerTest : public ::testing::Test {
 protected:
  std::unique_ptr<LocalPackage> Open(
      const std::string& root, std::uint64_t maximumAttachments,
      std::shared_ptr<cspcompanionruntime::Runtime> shared = nullptr) {
    LocalPackageConfig config;
    config.Gate = &gate;
    config.Root = root;
    config.Passphrase = "correct horse battery staple";
    config.CreateVault = true;
    if (!shared) {
      cspcompanionrecords::Settings initial = cspcompanionrecords::DefaultSettings();
      initial.MaximumAttachments = maximumAttachments;
      initial.CooperativePilot = maximumAttachments > 1;
      config.InitialSettings = initial;
    }
    auto pkg = openLocalPackage(std::move(shared), std::move(config));
    EXPECT_TRUE(pkg) << pkg.error();
    return pkg ? std::move(*pkg) : nullptr;
  }
  cspsessionhosts::ProductRunConfig Run() {
    auto run = cspsessionhosts::newMaintenanceProductRunConfigOn(
        clock, kStart, kStart + 1h, JoinAnswer(), LoginAnswer(), caller);
    EXPECT_TRUE(run) << run.error();
    return run ? *run : cspsessionhosts::ProductRunConfig{};
  }
  void TearDown() override {
    for (auto* pkg : {&producer, &owner})
      if (*pkg) {
        EXPECT_FALSE((*pkg)->Close());
      }
  }

  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  std::shared_ptr<continuous::ManualClock> clock =
      std::make_shared<continuous::ManualClock>(5 * 3600 * 1000000000LL);
  std::shared_ptr<linkapi::Caller> caller = std::make_shared<testkit::FakeNativeCaller>("session");
  platform::ScratchDir ownerRoot, producerRoot;
  std::unique_ptr<LocalPackage> owner, producer;
};

TEST_F(RegistrySetupHandlerTest, TheChannelHandlerNeedsTheCooperativePilot) {
  for (const std::uint64_t maximum : {1u, 2u, 3u}) {
    SCOPED_TRACE(maximum);
    platform::ScratchDir root;
    auto pkg = Open(root.path(), maximum);
    ASSERT_NE(pkg, nullptr);
    EXPECT_EQ(pkg->registrySetupHandler(Run()) != nullptr, maximum > 1);
    EXPECT_NE(pkg->directRegistrySetupHandler(Run()), nullptr);
    cspsessionhosts::ProductRunConfig unbounded = Run();
    unbounded.lifetime = nullptr;
    EXPECT_EQ(pkg->registrySetupHandler(unbounded), nullptr);
    EXPECT_EQ(pkg->directRegistrySetupHandler(unbounded), nullptr);
    EXPECT_FALSE(pkg->Close());
  }
}

TEST_F(RegistrySetupHandlerTest,
       APackageSharingItsRuntimeOffersThemOnlyWhileItsAccountTargetIsCurrent) {
  owner = Open(ownerRoot.path(), 3);
  ASSERT_NE(owner, nullptr);
  producer = Open(producerRoot.path(), 0, owner->runtime());
  ASSERT_NE(producer, nullptr);
  // No local account target made it: a plain shared package never owns setups.
  EXPECT_EQ(producer->registrySetupHandler(Run()), nullptr);
  EXPECT_EQ(producer->directRegistrySetupHandler(Run()), nullptr);

  bool current = true;
  producer->recordLocalAccountOwner(owner.get(), [&](const base::Context&) { return current; });
  EXPECT_NE(producer->registrySetupHandler(Run()), nullptr);
  EXPECT_NE(producer->directRegistrySetupHandler(Run()), nullptr);
  current = false;
  EXPECT_EQ(producer->registrySetupHandler(Run()), nullptr);
  EXPECT_EQ(producer->directRegistrySetupHandler(Run()), nullptr);
  EXPECT_RESULT_ERROR(
      producer->newExternalProductScope(base::Context::Background(), base::AsBytes("{}")),
      ErrExternalProducerOwnerUnavailable);
}

TEST_F(RegistrySetupHandlerTest, TheBootstrapServesOnlyThePackagesOwnComputer) {
  owner = Open(ownerRoot.path(), 3);
  ASSERT_NE(owner, nullptr);
  testkit::TrustFactory trust;
  base::ScriptedRandom seed(trust.Key("companion-a").privateKey.view().first(32));
  ASSERT_VALUE(cspcompanionrecords::EnsureCompanionIdentity(
      owner->vault(), owner->authority().get(), cspidentity::Realm("test.realm"),
      cspidentity::PublicID(123456789), "Front desk", &seed,
      [] { return base::WallTime::FromUnixMillis(kStartMS); }));
  cspbootstrap::ServerConfig config;
  config.ComputerID = "987654321";
  EXPECT_ERROR(
      owner->ServeProductRegistryBootstrap(base::Context::Background(), false, config, Run()),
      ErrRegistryBootstrapIdentity);
  cspsessionhosts::ProductRunConfig noCaller = Run();
  noCaller.Caller = nullptr;
  config.ComputerID = "123456789";
  EXPECT_ERROR(
      owner->ServeProductRegistryBootstrap(base::Context::Background(), false, config, noCaller),
      ErrRegistryBootstrapUnavailable);
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  EXPECT_ERROR(owner->ServeProductRegistryBootstrap(ended.ctx, false, config, Run()),
               ErrRegistryBootstrapUnavailable);
}

TEST_F(RegistrySetupHandlerTest, RequestsForAnUnknownSetupOrAForeignSessionAreRefused) {
  owner = Open(ownerRoot.path(), 3);
  ASSERT_NE(owner, nullptr);
  testkit::TrustFactory trust;
  base::ScriptedRandom seed(trust.Key("companion-a").privateKey.view().first(32));
  auto companion = ASSERT_VALUE(cspcompanionrecords::EnsureCompanionIdentity(
      owner->vault(), owner->authority().get(), cspidentity::Realm("test.realm"),
      cspidentity::PublicID(123456789), "Front desk", &seed,
      [] { return base::WallTime::FromUnixMillis(kStartMS); }));
  auto handler = owner->directRegistrySetupHandler(Run());
  ASSERT_NE(handler, nullptr);
  auto session = cspbootstrap::DirectRegistrySession::Open(base::Context::Background(), companion);
  const std::string id(32, 'a');
  for (const char* action : {"authorize", "cancel"}) {
    SCOPED_TRACE(action);
    cspapplication::RegistrySetupRequest request{
        action, id, {}, std::string(action) == "authorize" ? "g" : ""};
    EXPECT_RESULT_ERROR(handler(session->Context(), session, request),
                        cspapplication::ErrRegistrySetup);
  }
  // A session of another companion is no origin of this package.
  auto other = cspbootstrap::DirectRegistrySession::Open(
      base::Context::Background(), trust.Identity("companion-b", "companion", "test.realm",
                                                  223456789, "Other", 1, std::uint64_t(kStartMS)));
  EXPECT_ERROR(requireDirectRegistryOrigin(*owner, base::Context::Background(), other),
               cspapplication::ErrRegistrySetup);
  EXPECT_FALSE(requireDirectRegistryOrigin(*owner, base::Context::Background(), session));
  session->close();
  EXPECT_ERROR(requireDirectRegistryOrigin(*owner, base::Context::Background(), session),
               cspapplication::ErrRegistrySetup);
  EXPECT_EQ(owner->externalSetupCount(), 0u);
}

// A "prepare" whose connection cannot be prepared (the selected Registry
// names no security node) leaves nothing: no setup, no scope, no run
// directory, and the same identifier may be prepared again.
class RegistrySetupPrepareTest : public cspcompanionrecords::testing_util::ExternalRegistryScene {
 protected:
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  std::shared_ptr<continuous::ManualClock> clock =
      std::make_shared<continuous::ManualClock>(5 * 3600 * 1000000000LL);
  std::shared_ptr<linkapi::Caller> caller = std::make_shared<testkit::FakeNativeCaller>("session");
  platform::ScratchDir root;
};

TEST_F(RegistrySetupPrepareTest, AFailedPrepareLeavesNothingBehind) {
  LocalPackageConfig config;
  config.Gate = &gate;
  config.Root = root.path();
  config.Passphrase = "correct horse battery staple";
  config.CreateVault = true;
  auto pkg = ASSERT_VALUE(openLocalPackage(nullptr, std::move(config)));
  base::ScriptedRandom seed(trust.Key("companion-a").privateKey.view().first(32));
  auto companion = ASSERT_VALUE(cspcompanionrecords::EnsureCompanionIdentity(
      pkg->vault(), pkg->authority().get(), cspidentity::Realm("test.realm"),
      cspidentity::PublicID(123456789), "Front desk", &seed, [&] { return AtMS(issuedMS); }));
  auto run = ASSERT_VALUE(cspsessionhosts::newMaintenanceProductRunConfigOn(
      clock, kStart, kStart + 1h, JoinAnswer(), LoginAnswer(), caller));
  auto handler = pkg->directRegistrySetupHandler(run);
  ASSERT_NE(handler, nullptr);
  auto session = cspbootstrap::DirectRegistrySession::Open(base::Context::Background(), companion);
  const cspapplication::RegistrySetupRequest prepare{
      "prepare", std::string(32, 'b'), {Selection()}, ""};
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_RESULT_ERROR(handler(session->Context(), session, prepare),
                        cspapplication::ErrRegistrySetup);
    EXPECT_EQ(pkg->externalSetupCount(), 0u);
    EXPECT_EQ(pkg->externalScopeCount(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(pkg->RunRoot()));
  }
  // Each attempt opened its scope: the selected Registry's time was asked.
  ASSERT_TRUE(registry.WaitForIdle());
  std::size_t timeExchanges = 0;
  for (const auto& c : registry.Connections()) timeExchanges += c.operation == "time_reference";
  EXPECT_GE(timeExchanges, 2u);
  EXPECT_FALSE(pkg->Close());
}

// With the selected Registry naming a security node, "prepare" answers with
// the copy text and the endpoint proof in padded standard base64; the same
// setup cannot be prepared twice; "cancel" ends it and leaves nothing, after
// which "authorize" is refused.
TEST_F(RegistrySetupPrepareTest, APrepareAnswersTheCopyTextAndItsProofUntilCancelled) {
  LocalPackageConfig config;
  config.Gate = &gate;
  config.Root = root.path();
  config.Passphrase = "correct horse battery staple";
  config.CreateVault = true;
  auto pkg = ASSERT_VALUE(openLocalPackage(nullptr, std::move(config)));
  base::ScriptedRandom seed(trust.Key("companion-a").privateKey.view().first(32));
  auto companion = ASSERT_VALUE(cspcompanionrecords::EnsureCompanionIdentity(
      pkg->vault(), pkg->authority().get(), cspidentity::Realm("test.realm"),
      cspidentity::PublicID(123456789), "Front desk", &seed, [&] { return AtMS(issuedMS); }));
  const std::string selection = Selection();
  auto selected = ASSERT_VALUE(cspcompanionrecords::VerifyExternalRegistrySelectionAt(
      base::AsBytes(selection), AtMS(nowMS)));
  testkit::FakeRegistry::SecurityNode node{
      cspcarrier::testing::LoopbackEndpoint(cspconnectioninfo::kServiceRelay,
                                            cspconnectioninfo::kCarrierWSS, 4433,
                                            cspcarrier::testing::PrivateProfile("relay.test")),
      base::ToBytes(selected.ManifestSHA256())};
  node.issuedAtMS = nowMS - 30000;
  node.expiresAtMS = selected.MaximumStatementExpiryMS();
  registry.SetSecurityNode(node);

  auto run = ASSERT_VALUE(cspsessionhosts::newMaintenanceProductRunConfigOn(
      clock, kStart, kStart + 1h, JoinAnswer(), LoginAnswer(), caller));
  auto handler = pkg->directRegistrySetupHandler(run);
  ASSERT_NE(handler, nullptr);
  auto session = cspbootstrap::DirectRegistrySession::Open(base::Context::Background(), companion);
  const std::string id(32, 'c');
  const cspapplication::RegistrySetupRequest prepare{"prepare", id, {selection}, ""};
  auto text = handler(session->Context(), session, prepare);
  ASSERT_TRUE(text) << text.error();
  auto answer = ASSERT_VALUE(cspapplication::ParseRegistrySetupResponse(*text));
  EXPECT_EQ(answer.SetupID, id);
  EXPECT_EQ(answer.State, "prepared");
  EXPECT_FALSE(answer.ConnectionInfo.empty());
  auto proof = base::DecodeBase64Strict(answer.EndpointProof, 8192);
  ASSERT_TRUE(proof.has_value());
  EXPECT_FALSE(proof->empty());
  EXPECT_EQ(base::EncodeBase64(*proof), answer.EndpointProof);
  EXPECT_EQ(answer.EndpointProof.size() % 4, 0u);
  EXPECT_EQ(pkg->externalSetupCount(), 1u);
  EXPECT_EQ(pkg->externalScopeCount(), 1u);
  EXPECT_FALSE(std::filesystem::is_empty(pkg->RunRoot()));

  // A second preparation of the same setup is refused and the first stays.
  EXPECT_RESULT_ERROR(handler(session->Context(), session, prepare),
                      cspapplication::ErrRegistrySetup);
  EXPECT_EQ(pkg->externalSetupCount(), 1u);
  EXPECT_EQ(pkg->externalScopeCount(), 1u);

  const cspapplication::RegistrySetupRequest cancel{"cancel", id, {}, ""};
  auto cancelled = ASSERT_VALUE(cspapplication::ParseRegistrySetupResponse(
      ASSERT_VALUE(handler(session->Context(), session, cancel))));
  EXPECT_EQ(cancelled.State, "cancelled");
  EXPECT_EQ(pkg->externalSetupCount(), 0u);
  EXPECT_EQ(pkg->externalScopeCount(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(pkg->RunRoot()));
  const cspapplication::RegistrySetupRequest authorize{"authorize", id, {}, "grant"};
  EXPECT_RESULT_ERROR(handler(session->Context(), session, authorize),
                      cspapplication::ErrRegistrySetup);
  EXPECT_FALSE(pkg->Close());
}

}  // namespace
}  // namespace csplocalpackage
