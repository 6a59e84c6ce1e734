#include "companion/csplocalpackage/registry_setup_run_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/testing/scripted_random.h"
#include "cmake/test_source_root.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/external_registry_selection.h"
#include "companion/cspconnectioninfo/connection_copy.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/csplocalpackage/local_package_open.h"
#include "companion/csplocalpackage/registry_setup_served_controller_testing.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"
#include "testkit/fake_native_caller.h"
#include "testkit/fake_registry.h"
#include "testkit/trust_factory.h"

namespace csplocalpackage::testing_util {
namespace {

using namespace std::chrono_literals;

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

}  // namespace

std::string OriginName(const ::testing::TestParamInfo<OriginKind>& p) {
  switch (p.param) {
    case OriginKind::kDirect:
      return "Direct";
    case OriginKind::kChannel:
      return "Channel";
    case OriginKind::kController:
      return "Controller";
  }
  return "Unknown";
}

RegistrySetupRunTest::RegistrySetupRunTest()
    : clock(std::make_shared<continuous::ManualClock>(5 * 3600 * 1000000000LL)),
      caller(std::make_shared<testkit::FakeNativeCaller>("session")) {}

RegistrySetupRunTest::~RegistrySetupRunTest() = default;

void RegistrySetupRunTest::SetUp() {
  ASSERT_NO_FATAL_FAILURE(ExternalRegistryScene::SetUp());
  selection = Selection();
  selected = ASSERT_VALUE(cspcompanionrecords::VerifyExternalRegistrySelectionAt(
      base::AsBytes(selection), AtMS(nowMS)));
  testkit::FakeRegistry::SecurityNode node{
      cspcarrier::testing::LoopbackEndpoint(cspconnectioninfo::kServiceRelay,
                                            cspconnectioninfo::kCarrierWSS, 4433,
                                            cspcarrier::testing::PrivateProfile("relay.test")),
      base::ToBytes(selected.ManifestSHA256())};
  node.issuedAtMS = nowMS - 30000;
  node.expiresAtMS = selected.MaximumStatementExpiryMS();
  registry.SetSecurityNode(node);

  LocalPackageConfig config;
  config.Gate = &gate;
  config.Root = root.path();
  config.Passphrase = "correct horse battery staple";
  config.CreateVault = true;
  cspcompanionrecords::Settings initial = cspcompanionrecords::DefaultSettings();
  initial.MaximumAttachments = 3;
  initial.CooperativePilot = true;
  config.InitialSettings = initial;
  pkg = ASSERT_VALUE(openLocalPackage(nullptr, std::move(config)));
  base::ScriptedRandom seed(trust.Key("companion-a").privateKey.view().first(32));
  companion = ASSERT_VALUE(cspcompanionrecords::EnsureCompanionIdentity(
      pkg->vault(), pkg->authority().get(), cspidentity::Realm("test.realm"),
      cspidentity::PublicID(123456789), "Front desk", &seed, [&] { return AtMS(issuedMS); }));
  const cspcompanionrecords::MaintenanceInstant start{std::chrono::milliseconds(nowMS)};
  auto run = ASSERT_VALUE(cspsessionhosts::newMaintenanceProductRunConfigOn(
      clock, start, start + 1h, JoinAnswer(), LoginAnswer(), caller));
  run = run.WithStartupProgress(tracker);
  ASSERT_NO_FATAL_FAILURE(MakeOrigin(GetParam(), run));
}

void RegistrySetupRunTest::TearDown() {
  if (channelCtx) channelCtx->cancel();
  served.reset();
  if (pkg) {
    EXPECT_FALSE(pkg->Close());
  }
  ExternalRegistryScene::TearDown();
}

RegistrySetupRunTest::preparedSetup RegistrySetupRunTest::Prepare(char idDigit) {
  preparedSetup out;
  out.id = std::string(32, idDigit);
  auto text = origin.call({"prepare", out.id, {selection}, ""});
  EXPECT_TRUE(text) << text.error();
  if (!text) return out;
  auto answer = cspapplication::ParseRegistrySetupResponse(*text);
  EXPECT_TRUE(answer) << answer.error();
  if (!answer) return out;
  EXPECT_EQ(answer->State, "prepared");
  auto proof = base::DecodeBase64Strict(answer->EndpointProof, 8192);
  auto copy = cspconnectioninfo::DecodeCopy(answer->ConnectionInfo);
  EXPECT_TRUE(proof.has_value());
  EXPECT_TRUE(copy) << copy.error();
  if (!proof || !copy) return out;
  cspconnectioninfo::AccountServiceAdmissionBinding binding;
  EXPECT_GE(copy->body.Companion.IdentityKey.size(), 32u);
  std::copy_n(copy->body.Companion.IdentityKey.data(), 32, binding.EndpointPublicKey.begin());
  const auto digest = base::crypto::Sha256(*proof);
  std::copy(digest.begin(), digest.end(), binding.AdmissionProofSHA256.begin());
  binding.ProductRole = "qs-companion";
  binding.Operation = std::string(cspconnectioninfo::kOperationRendezvousEndpoint);
  out.grant = ServiceGrant(selected, binding, nowMS / 1000 - 10);
  out.binding = binding;
  return out;
}

base::Result<std::string> RegistrySetupRunTest::Authorize(const preparedSetup& s,
                                                          const std::string& grant) {
  return origin.call({"authorize", s.id, {}, grant});
}

void RegistrySetupRunTest::WaitSetupEnded(std::size_t finishes) {
  auto attempt = tracker->Latest();
  ASSERT_NE(attempt, nullptr);
  ASSERT_TRUE(attempt->WaitFinishes(finishes));
}

}  // namespace csplocalpackage::testing_util
