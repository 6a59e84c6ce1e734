// The local account target on real packages: the fake registry on loopback
// named by the embedded product values swapped in for the test (whose
// profile lists the account authority of the assignments and grants), an
// account client restored in memory, and account requests answered here with
// documents signed by that authority.
#include "companion/csplocalpackage/local_package_account.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/testing/scripted_random.h"
#include "companion/accountapi/assignment_testing.h"
#include "companion/accountapi/registry_assignment.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/connection_info_publication.h"
#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/cspcompanionrecords/external_registry_selection.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"
#include "companion/cspconnectioninfo/service_grant.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/external_producer_scope.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/local_package_open.h"
#include "companion/csplocalpackage/product_relay_rendezvous.h"
#include "companion/cspproducttrust/embedded_trust.h"
#include "companion/cspsessionhosts/local_account_selection.h"
#include "companion/cspsessionhosts/local_account_target.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "companion/internal/platform/scratch_dir.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"
#include "testkit/fake_native_caller.h"
#include "testkit/fake_registry.h"

namespace csplocalpackage {
namespace {

using accountapi::testing::ContextJSON;
using accountapi::testing::ContextsAnswer;
using accountapi::testing::kBg;
using accountapi::testing::Quoted;
using namespace std::chrono_literals;

constexpr std::string_view kRequestID = "0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93";  // FakeRequests'
constexpr std::string_view kCompanyA = "1a2b3c4d-0000-4000-8000-000000000001";
constexpr std::string_view kCompanyB = "1a2b3c4d-0000-4000-8000-000000000002";

base::WallTime AtMS(std::uint64_t ms) { return base::WallTime::FromUnixMillis(std::int64_t(ms)); }

// The text of the string member `name` of a flat JSON object.
std::string Member(std::string_view json, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":\"";
  const std::size_t at = json.find(key);
  if (at == std::string_view::npos) return {};
  const std::size_t from = at + key.size();
  return std::string(json.substr(from, json.find('"', from) - from));
}

// The package scopes, keeping each endpoint admission a scope took: the
// test reaches the admission through the scope port the target installs it
// with.
class admissionKeepingScopes final : public cspsessionhosts::localAccountScopes {
 public:
  base::Result<std::shared_ptr<cspsessionhosts::localAccountScope>> newExternalProductScope(
      const base::Context& ctx, const std::shared_ptr<cspsessionhosts::localAccountPackage>& parent,
      base::ByteView selection) override {
    auto scope = localPackageAccountScopes().newExternalProductScope(ctx, parent, selection);
    if (!scope) return scope;
    return std::make_shared<keepingScope>(*scope, *this);
  }
  std::shared_ptr<cspsessionhosts::localAccountEndpointAdmission> Admission() {
    std::lock_guard lock(mu_);
    return admission_;
  }

 private:
  class keepingScope final : public cspsessionhosts::localAccountScope {
   public:
    keepingScope(std::shared_ptr<cspsessionhosts::localAccountScope> inner,
                 admissionKeepingScopes& owner)
        : inner_(std::move(inner)), owner_(owner) {}
    std::shared_ptr<cspsessionhosts::localAccountPackage> producerPackage() const override {
      return inner_->producerPackage();
    }
    cspsessionhosts::localAccountPackage* parentPackage() const override {
      return inner_->parentPackage();
    }
    base::Error installEndpointAdmission(
        std::shared_ptr<cspsessionhosts::localAccountEndpointAdmission> admission,
        const std::function<base::Error()>& install) override {
      base::Error err = inner_->installEndpointAdmission(admission, install);
      if (!err) {
        std::lock_guard lock(owner_.mu_);
        owner_.admission_ = std::move(admission);
      }
      return err;
    }
    base::Error Close() override { return inner_->Close(); }

   private:
    const std::shared_ptr<cspsessionhosts::localAccountScope> inner_;
    admissionKeepingScopes& owner_;
  };

  std::mutex mu_;
  std::shared_ptr<cspsessionhosts::localAccountEndpointAdmission> admission_;  // under mu_
};

class LocalPackageAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(registry.Start());
    nowMS = std::uint64_t(ASSERT_VALUE(base::SystemWallClock().Now().UnixMillis()));
    issuedMS = nowMS / 1000 * 1000 - 60000;
    assignments.emplace(nowMS / 1000 * 1000);
    testkit::TrustFactory& trust = assignments->trust;
    embedded = trust.FakeRegistryEmbeddedTrust(registry.Endpoint(), registry.Bundle(), issuedMS,
                                               {assignments->Authority()});
    embeddedScope.emplace(cspproducttrust::EmbeddedProductValues{
        embedded.Profile, embedded.BuildID, embedded.Channel, embedded.ManifestEnvelope,
        embedded.BundleEnvelope, embedded.RegistryEndpointID, embedded.ReleaseClaim,
        embedded.ReleaseManifestSHA256, true});
    companion = trust.Identity("companion-a", "companion", "test.realm", 123456789, "Front desk", 1,
                               issuedMS);
    pkg = Open(packageDir.path(), nullptr);
    ASSERT_NE(pkg, nullptr);
    base::ScriptedRandom seed(trust.Key("companion-a").privateKey.view().first(32));
    auto stored = ASSERT_VALUE(cspcompanionrecords::EnsureCompanionIdentity(
        pkg->vault(), pkg->authority().get(), companion.Realm, companion.PublicID,
        companion.DisplayName, &seed, [&] { return AtMS(companion.RegisteredAtMS); }));
    ASSERT_TRUE(stored.Equal(companion));

    // The public Registry selection every assignment carries: a manufacturer
    // bootstrap naming the fake registry, signed by the embedded root.
    auto parts = trust.ManufacturerBootstrap("qs-companion", issuedMS);
    parts.Bundle = registry.Bundle();
    parts.Manifest.RegistryEndpoints = {registry.Endpoint()};
    const auto s = trust.SignBootstrap(parts);
    selectionText = "{\"mode\":\"manufacturer\",\"manifest_envelope\":" +
                    Quoted(base::EncodeBase64url(s.Manifest)) +
                    ",\"bundle_envelope\":" + Quoted(base::EncodeBase64url(s.Update)) + "}";
    assignments->registry = selectionText;

    requests->contextsBody =
        ContextsAnswer(accountapi::testing::kSubject, account.key.Thumbprint(),
                       {ContextJSON(accountapi::testing::Private()),
                        ContextJSON({"company", std::string(kCompanyA), "A", true, 7}),
                        ContextJSON({"company", std::string(kCompanyB), "B", true, 7})});
    list = ASSERT_VALUE(accountapi::Contexts(account.client, kBg, *requests));
  }
  void TearDown() override {
    for (auto* p : {&producer, &pkg})
      if (*p) {
        EXPECT_FALSE((*p)->Close());
      }
    embeddedScope.reset();
  }

  std::unique_ptr<LocalPackage> Open(const std::string& root,
                                     std::shared_ptr<cspcompanionruntime::Runtime> shared) {
    LocalPackageConfig config;
    config.Gate = &gate;
    config.Root = root;
    config.Passphrase = "correct horse battery staple";
    config.CreateVault = true;
    auto opened = openLocalPackage(std::move(shared), std::move(config));
    EXPECT_TRUE(opened) << opened.error();
    return opened ? std::move(*opened) : nullptr;
  }

  // The fake registry's security node for connections produced under `bootstrap`.
  void SecurityNodeFor(const cspconnectioninfo::VerifiedRegistryBootstrapTrust& bootstrap) {
    testkit::FakeRegistry::SecurityNode node{
        cspcarrier::testing::LoopbackEndpoint(cspconnectioninfo::kServiceRelay,
                                              cspconnectioninfo::kCarrierWSS, 4433,
                                              cspcarrier::testing::PrivateProfile("relay.test")),
        base::ToBytes(bootstrap.ManifestSHA256())};
    node.issuedAtMS = nowMS - 30000;
    node.expiresAtMS = bootstrap.MaximumStatementExpiryMS();
    registry.SetSecurityNode(node);
  }

  // Selects the company `id` and arranges the account's answers: the
  // assignment for it, then (when asked) a grant for the binding the grant
  // request names. `onGrant` runs while the grant request is "on the
  // network".
  void SignIn(std::string_view id, std::function<void()> onGrant = nullptr) {
    selected = ASSERT_VALUE(accountapi::SelectContext(account.client, &list, "company", id));
    const std::string compact = assignments->Sign(assignments->ValidClaims(*selected, kRequestID));
    requests->answer = "{\"version\":1,\"request_id\":" + Quoted(kRequestID) +
                       ",\"assignment\":" + Quoted(compact) + "}";
    requests->onPost = [this, compact, onGrant] {
      // The next post is the grant request.
      requests->onPost = [this, compact, onGrant] {
        const std::string body = requests->posts.back().second;
        cspconnectioninfo::AccountServiceAdmissionBinding binding;
        auto key = base::DecodeBase64urlStrict(Member(body, "endpoint_public_key"), 32);
        auto proof = base::DecodeBase64urlStrict(Member(body, "admission_proof_sha256"), 32);
        ASSERT_TRUE(key && key->size() == 32 && proof && proof->size() == 32) << body;
        std::copy(key->begin(), key->end(), binding.EndpointPublicKey.begin());
        std::copy(proof->begin(), proof->end(), binding.AdmissionProofSHA256.begin());
        binding.ProductRole = Member(body, "product_role");
        binding.Operation = Member(body, "operation");
        const auto& values = cspcompanionrecords::embeddedProductValues();
        auto profile = ASSERT_VALUE(
            cspproducttrust::VerifyEmbedded(values.Profile, values.BuildID, values.Channel,
                                            cspcompanionrecords::kEmbeddedProductRole));
        auto assignment = ASSERT_VALUE(accountapi::verifyRegistryAssignment(
            account.client, selected, profile, compact, kRequestID, base::SystemWallClock().Now()));
        grantCompact = assignments->Sign(accountapi::testing::AssignmentTrust::GrantClaims(
                                             assignment, binding, kRequestID, nowMS / 1000),
                                         cspconnectioninfo::kServiceGrantType);
        requests->answer = "{\"version\":1,\"request_id\":" + Quoted(kRequestID) +
                           ",\"grant\":" + Quoted(grantCompact) + "}";
        if (onGrant) onGrant();
      };
    };
  }

  // A signed-in target over the package, its scope opened through `scopes`.
  std::shared_ptr<cspsessionhosts::LocalAccountTarget> SignedInTarget(
      cspsessionhosts::localAccountScopes& scopes = localPackageAccountScopes()) {
    auto selection =
        ASSERT_VALUE(cspsessionhosts::captureLocalAccountSelection(kBg, account.client, requests));
    return ASSERT_VALUE(
        NewLocalAccountTarget(kBg, localAccountPackageOf(*pkg), std::move(selection), scopes));
  }

  // The producer trust the selection names, for its security node.
  cspconnectioninfo::VerifiedRegistryBootstrapTrust SelectionBootstrap() {
    return ASSERT_VALUE(cspcompanionrecords::VerifyExternalRegistrySelectionAt(
        base::AsBytes(selectionText), AtMS(nowMS)));
  }

  cspsessionhosts::ProductRunConfig Run() {
    auto run = cspsessionhosts::newMaintenanceProductRunConfigOn(
        clock,
        cspcompanionrecords::MaintenanceInstant{std::chrono::milliseconds(std::int64_t(nowMS))},
        cspcompanionrecords::MaintenanceInstant{std::chrono::milliseconds(std::int64_t(nowMS))} +
            1h,
        [](const base::Context&, const cspsessionhosts::JoinConsentPrompt&) {
          return std::tuple<std::string, std::string, bool, base::Error>{"join", "sas", true, {}};
        },
        [](const base::Context&, const cspsessionhosts::LoginConsentPrompt&) {
          return std::tuple<bool, base::Error>{true, {}};
        },
        caller);
    EXPECT_TRUE(run) << run.error();
    return run ? *run : cspsessionhosts::ProductRunConfig{};
  }

  testkit::FakeRegistry registry;
  std::uint64_t nowMS = 0, issuedMS = 0;
  std::optional<accountapi::testing::AssignmentTrust> assignments;
  testkit::TrustFactory::EmbeddedTrustTexts embedded;
  std::optional<cspcompanionruntime::testing::ScopedEmbeddedProductValues> embeddedScope;
  cspidentity::Binding companion;
  std::string selectionText;
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  platform::ScratchDir packageDir, producerDir;
  std::unique_ptr<LocalPackage> pkg, producer;
  accountapi::testing::SignedIn account;
  std::shared_ptr<accountapi::testing::FakeRequests> requests =
      std::make_shared<accountapi::testing::FakeRequests>(account);
  accountapi::ContextList list;
  std::shared_ptr<accountapi::ContextSelection> selected;
  std::string grantCompact;  // the grant the account answered, as signed
  std::shared_ptr<continuous::ManualClock> clock =
      std::make_shared<continuous::ManualClock>(5 * 3600 * 1000000000LL);
  std::shared_ptr<linkapi::Caller> caller = std::make_shared<testkit::FakeNativeCaller>("session");
};

TEST_F(LocalPackageAccountTest, SignedOutThePackageItselfPreparesAndCloseHandsTheConnectionBack) {
  auto bootstrap =
      ASSERT_VALUE(cspcompanionrecords::loadEmbeddedProducerTrust(AtMS(nowMS), companion));
  SecurityNodeFor(bootstrap);
  ASSERT_FALSE(account.client->Logout());
  auto target = ASSERT_VALUE(NewLocalAccountTarget(kBg, *pkg, account.client));
  EXPECT_FALSE(target->signedIn());
  EXPECT_EQ(pkg->externalScopeCount(), 0u);

  auto view = ASSERT_VALUE(target->Prepare(kBg));
  EXPECT_EQ(view.RunRoot, pkg->RunRoot());
  EXPECT_TRUE(view.Identity.Equal(companion));
  const cspcompanionrecords::ConnectionInfoPublication* publication =
      packagePublicationOf(view.Publication);
  ASSERT_NE(publication, nullptr);
  EXPECT_EQ(ASSERT_VALUE(publication->CopyText()), view.Publication.copyText);
  EXPECT_EQ(pkg->externalScopeCount(), 0u) << "signed out, no scope";
  EXPECT_TRUE(requests->posts.empty()) << "signed out, no grant";
  // The package's own Registry time, which runs on: read between two of the
  // package's readings.
  const base::WallTime before = ASSERT_VALUE(pkg->RegistryTime());
  const base::WallTime read = ASSERT_VALUE(target->RegistryTime());
  const base::WallTime after = ASSERT_VALUE(pkg->RegistryTime());
  EXPECT_TRUE(before <= read && read <= after) << before << " " << read << " " << after;
  // The prepared connection is the package's current one, not yet claimed.
  EXPECT_TRUE(registrySetupOwnerCurrent(target->local().get(), kBg));

  EXPECT_FALSE(target->Close());
  // Handed back: nothing is left to claim for a run.
  EXPECT_RESULT_ERROR(pkg->claimProductConnectionForRun(), ErrProductConnectionNotPrepared);
  EXPECT_RESULT_ERROR(target->Prepare(kBg), cspsessionhosts::ErrLocalAccountTargetUnavailable);
}

TEST_F(LocalPackageAccountTest, APackageSharingItsRuntimeGetsNoTarget) {
  producer = Open(producerDir.path(), pkg->runtime());
  ASSERT_NE(producer, nullptr);
  for (bool signedIn : {true, false}) {
    SCOPED_TRACE(signedIn);
    if (signedIn) {
      SignIn(kCompanyA);
    } else {
      ASSERT_FALSE(account.client->Logout());
    }
    EXPECT_RESULT_ERROR(NewLocalAccountTarget(kBg, *producer, account.client),
                        cspsessionhosts::ErrLocalAccountTargetUnavailable);
  }
  EXPECT_TRUE(requests->posts.empty()) << "no assignment asked for";
  EXPECT_EQ(pkg->externalScopeCount(), 0u);
  EXPECT_EQ(producer->externalScopeCount(), 0u);
}

TEST_F(LocalPackageAccountTest, SignedInTheScopesProducerPackagePreparesWithItsOwnGrant) {
  SecurityNodeFor(SelectionBootstrap());
  SignIn(kCompanyA);
  auto target = SignedInTarget();
  EXPECT_TRUE(target->signedIn());
  EXPECT_EQ(pkg->externalScopeCount(), 1u);
  ASSERT_EQ(requests->posts.size(), 1u);
  EXPECT_EQ(requests->posts[0].first, "/api/native/v1/assignment");

  auto view = ASSERT_VALUE(target->Prepare(kBg));
  ASSERT_EQ(requests->posts.size(), 2u);
  EXPECT_EQ(requests->posts[1].first, "/api/native/v1/service-grant");
  // Prepared in the producer package, which lives in the package's run
  // directory; its identity is its own in the selection's realm.
  EXPECT_NE(view.RunRoot, pkg->RunRoot());
  EXPECT_EQ(view.RunRoot.rfind(pkg->RunRoot() + "/", 0), 0u) << view.RunRoot;
  EXPECT_FALSE(view.Identity.Equal(companion));
  EXPECT_EQ(view.Identity.Realm.text(), "test.realm");
  ASSERT_NE(packagePublicationOf(view.Publication), nullptr);
  EXPECT_FALSE(view.Publication.copyText.empty());
  // The package's own connection stays untouched.
  EXPECT_RESULT_ERROR(pkg->claimProductConnectionForRun(), ErrProductConnectionNotPrepared);

  // While the target is current its producer package owns registry setups.
  cspsessionhosts::localAccountPackage* local = target->local().get();
  EXPECT_TRUE(registrySetupOwnerCurrent(local, kBg));
  EXPECT_FALSE(std::filesystem::is_empty(pkg->RunRoot()));

  LocalPackage* producerPackage = packageOf(local);
  ASSERT_NE(producerPackage, nullptr);
  EXPECT_NE(producerPackage->directRegistrySetupHandler(Run()), nullptr);

  EXPECT_FALSE(target->Close());
  EXPECT_FALSE(registrySetupOwnerCurrent(local, kBg));
  EXPECT_FALSE(producerPackage->registrySetupOwnerCurrent(kBg));
  EXPECT_EQ(producerPackage->directRegistrySetupHandler(Run()), nullptr)
      << "its direct setups are refused";
  EXPECT_EQ(pkg->externalScopeCount(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(pkg->RunRoot())) << "the scope's run directory removed";
  EXPECT_ERROR(target->Run(kBg,
                           {[] { return base::Error(); }, [] { return base::Error(); },
                            [] { return base::Error(); }},
                           Run()),
               cspsessionhosts::ErrLocalAccountTargetUnavailable);
}

TEST_F(LocalPackageAccountTest, AnotherSelectionEndsTheProducerPackagesSetups) {
  SecurityNodeFor(SelectionBootstrap());
  SignIn(kCompanyA);
  auto target = SignedInTarget();
  LocalPackage* local = packageOf(target->local().get());
  ASSERT_NE(local, nullptr);
  ASSERT_TRUE(local->sharedRuntime());
  EXPECT_TRUE(local->registrySetupOwnerCurrent(kBg));
  EXPECT_NE(local->directRegistrySetupHandler(Run()), nullptr);
  // Another selection: the target is no longer current, so neither are the
  // producer package's setups, and the target cannot be prepared.
  ASSERT_TRUE(accountapi::SelectContext(account.client, &list, "company", kCompanyB));
  EXPECT_FALSE(registrySetupOwnerCurrent(target->local().get(), kBg));
  EXPECT_FALSE(local->registrySetupOwnerCurrent(kBg));
  EXPECT_EQ(local->directRegistrySetupHandler(Run()), nullptr);
  EXPECT_RESULT_ERROR(local->newExternalProductScope(kBg, base::AsBytes(selectionText)),
                      ErrExternalProducerOwnerUnavailable);
  EXPECT_RESULT_ERROR(target->Prepare(kBg), cspsessionhosts::ErrLocalAccountTargetUnavailable);
  EXPECT_FALSE(target->Close());
}

TEST_F(LocalPackageAccountTest, AnotherContextSelectedWhileTheGrantIsRequestedFailsThePreparation) {
  SecurityNodeFor(SelectionBootstrap());
  SignIn(kCompanyA, [this] {
    ASSERT_TRUE(accountapi::SelectContext(account.client, &list, "company", kCompanyB));
  });
  auto target = SignedInTarget();
  auto prepared = target->Prepare(kBg);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(requests->posts.size(), 2u) << "the grant was asked for";
  // Nothing stays prepared in the producer package, and the target cannot
  // be prepared again.
  EXPECT_RESULT_ERROR(target->Prepare(kBg), cspsessionhosts::ErrLocalAccountTargetUnavailable);
  EXPECT_FALSE(target->Close());
  EXPECT_EQ(pkg->externalScopeCount(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(pkg->RunRoot()));
}

TEST_F(LocalPackageAccountTest, TheEndpointAdmissionRefusesAnotherProofWithItsOwnGrant) {
  SecurityNodeFor(SelectionBootstrap());
  SignIn(kCompanyA);
  admissionKeepingScopes scopes;
  auto target = SignedInTarget(scopes);
  ASSERT_VALUE(target->Prepare(kBg));
  std::shared_ptr<cspsessionhosts::localAccountEndpointAdmission> admission = scopes.Admission();
  ASSERT_NE(admission, nullptr);
  ASSERT_FALSE(grantCompact.empty());
  int writes = 0;
  const auto write = [&] {
    ++writes;
    return base::Error();
  };
  const auto clock = [] { return base::SystemWallClock().Now(); };
  // The grant's own compact text with proofs that are not the endpoint's:
  // refused by the admission itself, before the account's grant is asked.
  for (const base::Bytes& proof : {base::Bytes(32, 0x5A), base::Bytes(31, 0x5A), base::Bytes()}) {
    SCOPED_TRACE(proof.size());
    EXPECT_ERROR(admission->UseForNewAdmission(kBg, grantCompact, proof, clock, write),
                 cspsessionhosts::ErrLocalAccountTargetUnavailable);
  }
  EXPECT_EQ(writes, 0);
  EXPECT_FALSE(target->Close());
  EXPECT_ERROR(
      admission->UseForNewAdmission(kBg, grantCompact, base::Bytes(32, 0x5A), clock, write),
      cspsessionhosts::ErrLocalAccountTargetUnavailable);
  EXPECT_EQ(writes, 0);
}

}  // namespace
}  // namespace csplocalpackage
