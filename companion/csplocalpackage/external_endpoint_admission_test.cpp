// The external endpoint admission over a real owner package, a real external
// producer scope and the fake registry: the origin rule (a direct registry
// session of the package's companion, or a committed channel of its
// supervisor), the one grant per admission, the write gate and the wiping of
// the proof on close.
#include "companion/csplocalpackage/external_endpoint_admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/hash.h"
#include "base/testing/scripted_random.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/cspapplication/registry_setup.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/external_registry_selection.h"
#include "companion/cspcompanionrecords/external_registry_testing.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspconnectioninfo/grant_rules.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/local_package_open.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/freedmemory/freed_memory.h"

namespace csplocalpackage {
namespace {

using Peer = attachsupervisor::CompanionSupervisorTestPeer;

const base::Error kWriteRefused = base::Error::Fixed("the Registry refused the test's write");

class ExternalEndpointAdmissionTest
    : public cspcompanionrecords::testing_util::ExternalRegistryScene {
 protected:
  void SetUp() override {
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
    owner = ASSERT_VALUE(openLocalPackage(nullptr, std::move(config)));
    base::ScriptedRandom seed(trust.Key("companion-a").privateKey.view().first(32));
    companion = ASSERT_VALUE(cspcompanionrecords::EnsureCompanionIdentity(
        owner->vault(), owner->authority().get(), cspidentity::Realm("test.realm"),
        cspidentity::PublicID(123456789), "Front desk", &seed, [&] { return AtMS(issuedMS); }));
    session = cspbootstrap::DirectRegistrySession::Open(base::Context::Background(), companion);
    scope = ASSERT_VALUE(
        owner->newExternalProductScope(base::Context::Background(), base::AsBytes(selection)));
  }
  void TearDown() override {
    if (scope) {
      EXPECT_FALSE(scope->Close());
    }
    if (owner) {
      EXPECT_FALSE(owner->Close());
    }
    ExternalRegistryScene::TearDown();
  }

  base::Result<preparedEndpointAdmission> Prepare(
      const std::shared_ptr<cspbootstrap::DirectRegistrySession>& direct,
      const attachsupervisor::ChannelKey& handle = {}) {
    return prepareEndpointAdmissionForOrigin(*scope, base::Context::Background(), direct, handle);
  }
  // What a grant for the producer's endpoint with `proof` must name.
  cspconnectioninfo::AccountServiceAdmissionBinding BindingFor(base::ByteView proof) {
    cspconnectioninfo::AccountServiceAdmissionBinding binding;
    auto identity = cspcompanionrecords::companionIdentityMaterial(
        scope->local()->vault(), scope->local()->authority().get());
    EXPECT_TRUE(identity) << identity.error();
    if (!identity) return binding;
    identity->PrivateKey.Clear();
    EXPECT_GE(identity->Binding.IdentityKey.size(), 32u);
    std::copy_n(identity->Binding.IdentityKey.data(), 32, binding.EndpointPublicKey.begin());
    const auto digest = base::crypto::Sha256(proof);
    std::copy(digest.begin(), digest.end(), binding.AdmissionProofSHA256.begin());
    binding.ProductRole = "qs-companion";
    binding.Operation = std::string(cspconnectioninfo::kOperationRendezvousEndpoint);
    return binding;
  }
  std::string GrantFor(base::ByteView proof, std::uint64_t secondsAgo = 10) {
    return ServiceGrant(selected, BindingFor(proof), nowMS / 1000 - secondsAgo);
  }
  // The producer's prepared connection claimed as a run and its Join host
  // claim it: what UseForNewAdmission requires of a running connection.
  std::shared_ptr<cspregistryv2::Client> ClaimAsRunning() {
    auto running = scope->local()->claimProductConnectionForRun();
    EXPECT_TRUE(running) << running.error();
    auto postJoin = scope->local()->claimProductPostJoinOwner();
    EXPECT_TRUE(postJoin) << postJoin.error();
    return postJoin ? (*postJoin)->registryClient() : nullptr;
  }
  // The gate's call with a write that counts and refuses.
  base::Error Use(externalEndpointAdmission& admission, std::string_view grant,
                  base::ByteView proof) {
    return admission.UseForNewAdmission(
        base::Context::Background(), grant, proof, [] { return base::SystemWallClock().Now(); },
        [this] {
          writes.fetch_add(1);
          return kWriteRefused;
        });
  }
  // A committed channel of the owner's supervisor; its handle.
  attachsupervisor::ChannelKey ServeChannel() {
    auto sup = owner->runtime()->supervisor();
    auto consent = attachsupervisor::testing_util::CompleteConsent();
    consent.AuthorizedAt = AtMS(nowMS - 60000);
    consent.AuthorizationExpiry = AtMS(nowMS + 3600000);
    return Peer::ServeProposal(*sup, 7, attachsupervisor::testing_util::SampleProposal(), consent)
        .second;
  }

  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  platform::ScratchDir root;
  std::string selection;
  cspconnectioninfo::VerifiedRegistryBootstrapTrust selected;
  std::unique_ptr<LocalPackage> owner;
  cspidentity::Binding companion;
  std::shared_ptr<cspbootstrap::DirectRegistrySession> session;
  std::shared_ptr<ExternalProductScope> scope;
  std::atomic<int> writes{0};
};

TEST_F(ExternalEndpointAdmissionTest, AScopeTakesOnePreparation) {
  auto prepared = ASSERT_VALUE(Prepare(session));
  ASSERT_NE(prepared.admission, nullptr);
  EXPECT_FALSE(prepared.proof.empty());
  EXPECT_FALSE(prepared.admission->requireOrigin(base::Context::Background()));
  EXPECT_RESULT_ERROR(Prepare(session), ErrExternalEndpointPreparation);
  auto other = cspbootstrap::DirectRegistrySession::Open(base::Context::Background(), companion);
  EXPECT_RESULT_ERROR(Prepare(other), ErrExternalEndpointPreparation);
  // The admission made first stays in force.
  EXPECT_FALSE(
      prepared.admission->authorize(base::Context::Background(), GrantFor(prepared.proof.view())));
}

TEST_F(ExternalEndpointAdmissionTest, AuthorizeKeepsTheFirstGrantForThisEndpoint) {
  auto prepared = ASSERT_VALUE(Prepare(session));
  auto& admission = *prepared.admission;
  const auto bg = base::Context::Background();
  const std::string grant = GrantFor(prepared.proof.view());
  // A grant naming another proof, and a second valid grant for this one.
  base::Bytes otherProof(prepared.proof.view().begin(), prepared.proof.view().end());
  otherProof.back() ^= 0x01;
  const std::string foreign = GrantFor(otherProof);
  const std::string second = GrantFor(prepared.proof.view(), 20);
  ASSERT_NE(second, grant);

  EXPECT_ERROR(admission.authorize(bg, ""), cspapplication::ErrRegistrySetup);
  EXPECT_ERROR(admission.authorize(bg, foreign), cspapplication::ErrRegistrySetup);
  EXPECT_FALSE(admission.matchesGrant(grant));
  EXPECT_FALSE(admission.authorize(bg, grant));
  EXPECT_FALSE(admission.authorize(bg, grant));
  EXPECT_ERROR(admission.authorize(bg, second), cspapplication::ErrRegistrySetup);
  EXPECT_TRUE(admission.matchesGrant(grant));
  EXPECT_FALSE(admission.matchesGrant(second));
  EXPECT_FALSE(admission.matchesGrant(""));

  admission.close();
  EXPECT_ERROR(admission.authorize(bg, grant), cspapplication::ErrRegistrySetup);
  EXPECT_FALSE(admission.matchesGrant(grant));
}

TEST_F(ExternalEndpointAdmissionTest,
       TheWriteRunsOnlyForTheStoredGrantAndProofWhileTheSessionLasts) {
  auto prepared = ASSERT_VALUE(Prepare(session));
  auto& admission = *prepared.admission;
  const auto bg = base::Context::Background();
  const std::string grant = GrantFor(prepared.proof.view());
  const base::ByteView proof = prepared.proof.view();

  // Not yet authorized, and not yet running.
  EXPECT_ERROR(Use(admission, grant, proof), cspapplication::ErrRegistrySetup);
  ASSERT_FALSE(admission.authorize(bg, grant));
  EXPECT_ERROR(Use(admission, grant, proof), cspapplication::ErrRegistrySetup);
  EXPECT_EQ(writes.load(), 0);

  auto client = ClaimAsRunning();
  ASSERT_NE(client, nullptr);
  base::Bytes sameLength(proof.begin(), proof.end());
  sameLength[sameLength.size() / 2] ^= 0x80;
  EXPECT_ERROR(Use(admission, grant, sameLength), cspapplication::ErrRegistrySetup);
  std::string altered = grant;
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  EXPECT_ERROR(Use(admission, altered, proof), cspapplication::ErrRegistrySetup);
  EXPECT_ERROR(admission.UseForNewAdmission(bg, grant, proof, nullptr,
                                            [this] {
                                              writes.fetch_add(1);
                                              return base::Error();
                                            }),
               cspapplication::ErrRegistrySetup);
  EXPECT_ERROR(admission.UseForNewAdmission(
                   bg, grant, proof, [] { return base::SystemWallClock().Now(); }, nullptr),
               cspapplication::ErrRegistrySetup);
  EXPECT_EQ(writes.load(), 0);

  // The right grant and proof: the write runs once and its error comes back.
  EXPECT_ERROR(Use(admission, grant, proof), kWriteRefused);
  EXPECT_EQ(writes.load(), 1);
  // The ticket for the connection's own Registry client is prepared.
  EXPECT_TRUE(admission.prepareTicket(bg, *client));

  session->close();
  EXPECT_ERROR(Use(admission, grant, proof), cspapplication::ErrRegistrySetup);
  EXPECT_RESULT_ERROR(admission.prepareTicket(bg, *client), cspapplication::ErrRegistrySetup);
  EXPECT_ERROR(admission.requireOrigin(bg), cspapplication::ErrRegistrySetup);
  EXPECT_EQ(writes.load(), 1);
}

TEST_F(ExternalEndpointAdmissionTest, CloseWipesTheStoredProof) {
  auto prepared = ASSERT_VALUE(Prepare(session));
  auto& admission = *prepared.admission;
  const std::string grant = GrantFor(prepared.proof.view());
  ASSERT_FALSE(admission.authorize(base::Context::Background(), grant));
  auto client = ClaimAsRunning();
  ASSERT_NE(client, nullptr);
  {
    // The admission's buffer is freed by its close: it must hold zeros by then.
    testkit::FreedMemoryWatch watch(
        prepared.proof.view().first(std::min<std::size_t>(32, prepared.proof.size())));
    admission.close();
    watch.Stop();
    EXPECT_EQ(watch.Unwiped(), 0u);
  }
  EXPECT_ERROR(Use(admission, grant, prepared.proof.view()), cspapplication::ErrRegistrySetup);
  EXPECT_RESULT_ERROR(admission.prepareTicket(base::Context::Background(), *client),
                      cspapplication::ErrRegistrySetup);
  EXPECT_EQ(writes.load(), 0);
}

// A channel origin holds while the supervisor resolves its handle to the
// binding it had at preparation; once that binding is gone (the channel was
// closed or bound anew under another handle), nothing the admission does
// goes through.
TEST_F(ExternalEndpointAdmissionTest, AChannelOriginHoldsOnlyWhileItsBindingStays) {
  const auto handle = ServeChannel();
  ASSERT_FALSE(handle.IsZero());
  auto prepared = ASSERT_VALUE(Prepare(nullptr, handle));
  auto& admission = *prepared.admission;
  const auto bg = base::Context::Background();
  const std::string grant = GrantFor(prepared.proof.view());
  EXPECT_RESULT_ERROR(Prepare(nullptr, handle), ErrExternalEndpointPreparation);
  ASSERT_FALSE(admission.authorize(bg, grant));
  auto client = ClaimAsRunning();
  ASSERT_NE(client, nullptr);
  // Under the channel's effect lease the write runs.
  EXPECT_ERROR(Use(admission, grant, prepared.proof.view()), kWriteRefused);
  EXPECT_EQ(writes.load(), 1);

  Peer::Handles(*owner->runtime()->supervisor())->CloseApplicationBinding(handle);
  EXPECT_ERROR(admission.requireOrigin(bg), cspapplication::ErrRegistrySetup);
  EXPECT_ERROR(admission.authorize(bg, grant), cspapplication::ErrRegistrySetup);
  EXPECT_ERROR(Use(admission, grant, prepared.proof.view()), cspapplication::ErrRegistrySetup);
  EXPECT_RESULT_ERROR(admission.prepareTicket(bg, *client), cspapplication::ErrRegistrySetup);
  EXPECT_EQ(writes.load(), 1);
}

}  // namespace
}  // namespace csplocalpackage
