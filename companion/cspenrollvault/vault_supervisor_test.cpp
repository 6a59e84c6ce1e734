// The companion enrollment flow over a real join against the vault-backed
// supervisor records, and what a companion killed between two of its commits
// finds when it starts again.
#include "companion/cspenrollvault/vault_supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>

#include "companion/attachsupervisor/enrollment_steps.h"
#include "companion/cspenrollflow/companion.h"
#include "companion/cspenrollflow/postjoin_authority.h"
#include "companion/cspenrollvault/attachment_supervisor.h"
#include "companion/cspfeature/gate.h"
#include "companion/cspjoinflow/manager.h"
#include "companion/csppostjoin/route_authority.h"
#include "companion/csppostjoin/route_set.h"
#include "companion/csppostjoin/status2.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/enrollment_errors.h"
#include "companion/cspsupervisor/enrollment_state.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/issued_route_services.h"
#include "testkit/killed_child.h"
#include "testkit/vault_enrollment.h"

namespace cspenrollvault {
namespace {

using base::Bytes;
using cspjoinflow::Time;
namespace sup = cspsupervisor;

// Where a run kills itself.
enum class StopAt { kNever, kAfterConsent, kAfterReceipt };

// A crash test's child runs under this variable, set to "<vault folder>|<case>".
constexpr const char* kChildEnv = "QS_ENROLL_CRASH_CHILD";

class VaultEnrollmentTest : public ::testing::Test {
 protected:
  base::Result<cspvault::Store> OpenVault(bool create) {
    if (create)
      return cspvault::Store::Create(root, sup::testing_util::kPassphrase,
                                     base::WallTime::FromUnixMillis(1700000000000), {});
    return cspvault::Store::Open(root, sup::testing_util::kPassphrase, {});
  }

  // The join and the whole enrollment; a failure or the stop point ends it.
  base::Error Enroll(sup::VaultPersistence& persistence, StopAt stop) {
    return e.Enroll(persistence, testkit::VaultEnrollment::Until::kAcknowledged,
                    [this, stop](testkit::VaultEnrollment::Step step) {
                      if ((stop == StopAt::kAfterConsent &&
                           step == testkit::VaultEnrollment::Step::kAfterConsent) ||
                          (stop == StopAt::kAfterReceipt &&
                           step == testkit::VaultEnrollment::Step::kAfterReceipt))
                        DieHere();
                    });
  }

  // The crash: leaves the boot the run drew beside the vault (the parent
  // needs it to find the records) and ends the process at once.
  [[noreturn]] void DieHere() {
    {
      std::ofstream out(root + ".boot", std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(e.boot.data()),
                static_cast<std::streamsize>(e.boot.size()));
    }
    ::kill(::getpid(), SIGKILL);
    std::abort();
  }

  // In a crash child: the case it runs, with `root` set to the parent's
  // folder; nullopt in the parent, where the child's test skips.
  std::optional<std::string> ChildCase() {
    const char* v = std::getenv(kChildEnv);
    if (v == nullptr) return std::nullopt;
    std::string value(v);
    const auto bar = value.find('|');
    root = value.substr(0, bar);
    return value.substr(bar + 1);
  }

  // The parent's half: runs `child` in a fresh process for `name` and takes
  // the boot it left.
  ::testing::AssertionResult RunKilledChild(const std::string& child, const std::string& name) {
    root = scratch / name;
    auto killed = testkit::RunTestKilledInChild(child, kChildEnv, root + "|" + name);
    if (!killed) return killed;
    std::ifstream in(root + ".boot", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.size() != e.boot.size())
      return ::testing::AssertionFailure() << "the child left no boot";
    std::copy(bytes.begin(), bytes.end(), e.boot.begin());
    return ::testing::AssertionSuccess();
  }

  // One durable stage of a crash test: where the child is killed, the state
  // the next start finds and whether the consent is stored by then.
  struct KilledStage {
    const char* name;
    std::string_view state;
    bool consent;
  };

  // Runs `child` killed at each stage and checks what the vault reopens with.
  void ExpectEachKilledStageReopensThere(const std::string& child,
                                         std::initializer_list<KilledStage> stages) {
    for (const KilledStage& c : stages) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(RunKilledChild(child, c.name));
      auto store = OpenVault(false);
      ASSERT_TRUE(store) << store.error();
      EXPECT_EQ(StoredState(*store).State, c.state);
      EXPECT_EQ(store->Get(sup::consentRecordID(e.attachment, e.boot)).second, c.consent);
      ASSERT_FALSE(store->Close());
    }
  }

  sup::vaultEnrollmentState StoredState(const cspvault::Store& store) {
    auto [r, found] = store.Get(sup::enrollmentStateID(e.attachment, e.boot));
    EXPECT_TRUE(found);
    return ASSERT_VALUE(sup::decodeEnrollmentState(r));
  }

  testkit::VaultEnrollment e;
  platform::ScratchDir scratch;
  std::string root = scratch / "vault";
};

TEST_F(VaultEnrollmentTest, FlowOverARealJoinEndsAwaitingChannelInTheVault) {
  auto store = OpenVault(true);
  ASSERT_TRUE(store) << store.error();
  auto persistence = ASSERT_VALUE(sup::NewVaultPersistence(*store));
  base::Error err = Enroll(*persistence, StopAt::kNever);
  ASSERT_FALSE(err) << err;
  persistence.reset();
  ASSERT_FALSE(store->Close());

  auto reopened = OpenVault(false);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(StoredState(*reopened).State, sup::kStateAwaitingChannel);
  auto head = sup::loadCompanionCredentialHead(*reopened, e.fx.intent.Realm, e.agent.Fingerprint,
                                               e.companion.Fingerprint);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->Head.Pending.Generation, 1u);
  ASSERT_FALSE(reopened->Close());
}

// A companion killed between two commits: the next start finds the state of
// the last commit whole, and the attempt's clean-up or its refusal follows
// from it.
TEST_F(VaultEnrollmentTest, ChildKilledBetweenCommits) {
  const auto name = ChildCase();
  if (!name) GTEST_SKIP() << "run by KilledBetweenCommitsLeavesAConsistentVault";
  auto store = OpenVault(true);
  ASSERT_TRUE(store) << store.error();
  auto persistence = ASSERT_VALUE(sup::NewVaultPersistence(*store));
  ASSERT_FALSE(
      Enroll(*persistence, *name == "consent" ? StopAt::kAfterConsent : StopAt::kAfterReceipt));
  ADD_FAILURE() << "still running after the stop";
}

TEST_F(VaultEnrollmentTest, KilledBetweenCommitsLeavesAConsistentVault) {
  for (StopAt stop : {StopAt::kAfterConsent, StopAt::kAfterReceipt}) {
    const std::string name = stop == StopAt::kAfterConsent ? "consent" : "receipt";
    SCOPED_TRACE(name);
    ASSERT_TRUE(RunKilledChild("VaultEnrollmentTest.ChildKilledBetweenCommits", name));

    auto store = OpenVault(false);
    ASSERT_TRUE(store) << store.error();
    auto persistence = ASSERT_VALUE(sup::NewVaultPersistence(*store));
    ASSERT_TRUE(persistence->LoadOperationRecords());
    const auto state = StoredState(*store);
    const auto generation = persistence->NextCredentialGeneration(
        e.fx.intent.Realm, e.agent.Fingerprint, e.companion.Fingerprint);
    if (stop == StopAt::kAfterConsent) {
      EXPECT_EQ(state.State, sup::kStateConsentConfirmed);
      ASSERT_TRUE(generation) << generation.error();
      EXPECT_EQ(*generation, 1u);
      ASSERT_FALSE(persistence->AbortCredentialAttempt(e.now, e.attachment, e.boot));
      EXPECT_FALSE(store->Get(sup::enrollmentStateID(e.attachment, e.boot)).second);
      EXPECT_FALSE(store->Get(sup::consentRecordID(e.attachment, e.boot)).second);
    } else {
      EXPECT_EQ(state.State, sup::kStateAwaitingAgentAck);
      EXPECT_TRUE(
          base::Is(testkit::ErrorOf(generation), cspcredentialhead::ErrGenerationUnavailable));
      EXPECT_TRUE(base::Is(persistence->AbortCredentialAttempt(e.now, e.attachment, e.boot),
                           sup::ErrAttemptCommitted));
      auto receipt = store->Get(sup::RecordIDOf(sup::kAuthorizedReceiptKind, {state.EnrollmentID}));
      EXPECT_TRUE(receipt.second);
    }
    persistence.reset();
    ASSERT_FALSE(store->Close());
  }
}

// The relay's waiting observation of the primary endpoint of `routeSet`.
base::Result<Bytes> PrimaryObservation(base::ByteView routeSet, base::ByteView signer) {
  auto set = csppostjoin::verifyRouteSet(routeSet, signer);
  if (!set) return base::Fail(set.error());
  auto body = set->primary().body();
  if (!body) return base::Fail(body.error());
  return csppostjoin::EncodeWaitingObservation(
      {std::string(csppostjoin::kWaitingObservationDomain), 1, body->RouteAuthorityID,
       body->RouteHandle, body->Role, base::NullableBytes(set->primary().digest()),
       body->CompanionBindingSHA256, 1, body->IssuedAtMS + 10, body->ExpiresAtMS});
}

// The post-join road: the route set signed by the companion's route set
// authority over its real registry trust store and the connection it issued,
// each stage stored in the vault.
class VaultPostJoinTest : public VaultEnrollmentTest {
 protected:
  void SetUp() override {
    const auto issued = static_cast<std::uint64_t>(e.issued);
    services = std::make_unique<testkit::IssuedRouteServicesFixture>(e.companion, e.fx.companionKey,
                                                                     issued);
    ASSERT_FALSE(services->SetupError()) << services->SetupError();
    services->SetWall(issued + 1000);  // the enrollment's time
    real = ASSERT_VALUE(csppostjoin::NewCompanionRouteSetAuthority(
        services->services.Connection, services->clock, services->services.Store,
        base::WallTime::FromUnixMillis(e.issued), e.fx.companionKey.privateKey.view(), nullptr));
    authority = std::make_unique<cspenrollflow::PostJoinRouteSetAuthority>(*real);
  }
  void Road(cspenrollflow::RegisterPrimaryEndpoint relay) {
    e.Configure = [this, relay](cspenrollflow::CompanionConfig& c) {
      c.PostJoin =
          cspenrollflow::PostJoinEnrollment{authority.get(), relay, [this] { return e.now; }};
    };
  }

  std::unique_ptr<testkit::IssuedRouteServicesFixture> services;
  std::unique_ptr<csppostjoin::CompanionRouteSetAuthority> real;
  std::unique_ptr<cspenrollflow::PostJoinRouteSetAuthority> authority;
};

TEST_F(VaultPostJoinTest, RoadEndsAwaitingChannelWithTheRouteSetStored) {
  auto store = OpenVault(true);
  ASSERT_TRUE(store) << store.error();
  auto persistence = ASSERT_VALUE(sup::NewVaultPersistence(*store));
  Bytes registered;
  Road([&](const base::Context&, base::ByteView routeSet) -> base::Result<Bytes> {
    registered = base::ToBytes(routeSet);
    // Nothing of the consent is stored while the relay registers.
    EXPECT_FALSE(store->Get(sup::consentRecordID(e.attachment, e.boot)).second);
    EXPECT_EQ(StoredState(*store).State, sup::kStateRouteSetPrepared);
    return PrimaryObservation(routeSet, e.fx.companionKey.publicKey);
  });
  base::Error err = Enroll(*persistence, StopAt::kNever);
  ASSERT_FALSE(err) << err;
  persistence.reset();
  ASSERT_FALSE(store->Close());

  auto reopened = OpenVault(false);
  ASSERT_TRUE(reopened) << reopened.error();
  const auto state = StoredState(*reopened);
  EXPECT_EQ(state.State, sup::kStateAwaitingChannel);
  EXPECT_EQ(base::ToBytes(state.RouteSet), registered);
  EXPECT_FALSE(registered.empty());
  EXPECT_FALSE(state.WaitingObservation.empty());
  EXPECT_EQ(e.enrollAgent->consent().RouteSet, base::NullableBytes(registered));
  ASSERT_FALSE(reopened->Close());
}

TEST_F(VaultPostJoinTest, FailedRegistrationLeavesTheRouteSetPrepared) {
  auto store = OpenVault(true);
  ASSERT_TRUE(store) << store.error();
  auto persistence = ASSERT_VALUE(sup::NewVaultPersistence(*store));
  Road([](const base::Context&, base::ByteView) -> base::Result<Bytes> {
    return base::Fail(base::Error::Fixed("relay unreachable"));
  });
  // The flow reports its own text for any refusal of the prepare step.
  EXPECT_ERROR(Enroll(*persistence, StopAt::kNever), cspenrollflow::ErrConsentPersistence);
  EXPECT_EQ(StoredState(*store).State, sup::kStateRouteSetPrepared);
  EXPECT_FALSE(store->Get(sup::consentRecordID(e.attachment, e.boot)).second);
  persistence.reset();
  ASSERT_FALSE(store->Close());
}

// The child's half of the test below: the road killed at the named stage.
TEST_F(VaultPostJoinTest, ChildKilledAtAStage) {
  const auto name = ChildCase();
  if (!name) GTEST_SKIP() << "run by KilledAtEachStageReopensThere";
  const bool registering = *name == "registering";
  Road([this, registering](const base::Context&, base::ByteView routeSet) -> base::Result<Bytes> {
    if (registering) DieHere();
    return PrimaryObservation(routeSet, e.fx.companionKey.publicKey);
  });
  auto store = OpenVault(true);
  ASSERT_TRUE(store) << store.error();
  auto persistence = ASSERT_VALUE(sup::NewVaultPersistence(*store));
  const StopAt at = *name == "after consent"   ? StopAt::kAfterConsent
                    : *name == "after receipt" ? StopAt::kAfterReceipt
                                               : StopAt::kNever;
  ASSERT_FALSE(Enroll(*persistence, at));
  ADD_FAILURE() << "still running after the stop";
}

// A companion killed at each durable stage of the road reopens at that stage.
TEST_F(VaultPostJoinTest, KilledAtEachStageReopensThere) {
  ExpectEachKilledStageReopensThere("VaultPostJoinTest.ChildKilledAtAStage",
                                    {{"registering", sup::kStateRouteSetPrepared, false},
                                     {"after consent", sup::kStateConsentConfirmed, true},
                                     {"after receipt", sup::kStateAwaitingAgentAck, true}});
}

attachsupervisor::Hash32 Hash32Of(base::ByteView v) {
  attachsupervisor::Hash32 h{};
  std::copy_n(v.begin(), std::min(v.size(), h.size()), h.begin());
  return h;
}

// The vault, stopping the process right after the primary endpoint's
// waiting state is stored (before the pending enrollment is).
class StopAfterWaiting final : public sup::ConsentPersistence, public sup::EnrollmentPersistence {
 public:
  StopAfterWaiting(sup::VaultPersistence& vault, std::function<void()> stop)
      : vault_(vault), stop_(std::move(stop)) {}
  base::Error CommitConsent(const sup::ConsentRecord& record, base::ByteView encoded,
                            const attachsupervisor::Hash32& hash,
                            const sup::ConsentAudit& audit) override {
    return vault_.CommitConsent(record, encoded, hash, audit);
  }
  base::Error CommitDenial(const sup::ConsentAudit& audit) override {
    return vault_.CommitDenial(audit);
  }
  base::Result<sup::EnrollmentReceipt> CommitEnrollment(
      const sup::PreparedConsent& prepared, const cspenroll::EnrollmentConsent& consent,
      const cspenroll::RegistrationRequest& request,
      const cspenroll::RegistrationResponse& response, const cspenroll::RegistrationUpload& upload,
      base::ByteView companionPrivate, base::WallTime at) override {
    return vault_.CommitEnrollment(prepared, consent, request, response, upload, companionPrivate,
                                   at);
  }
  base::Error CommitEnrollmentAck(base::ByteView attachment, base::ByteView boot,
                                  base::ByteView enrollmentID, base::ByteView ack,
                                  base::ByteView confirmationKey, base::WallTime at) override {
    return vault_.CommitEnrollmentAck(attachment, boot, enrollmentID, ack, confirmationKey, at);
  }
  base::Error PersistPendingEnrollment(const sup::PreparedConsent& prepared,
                                       const cspenroll::EnrollmentConsent& consent,
                                       base::WallTime at) override {
    return vault_.PersistPendingEnrollment(prepared, consent, at);
  }
  base::Error PersistPreparedRouteSet(const sup::PreparedConsent& prepared,
                                      const cspenroll::EnrollmentConsent& consent,
                                      const sup::PreparedRouteSet* routes,
                                      base::WallTime at) override {
    return vault_.PersistPreparedRouteSet(prepared, consent, routes, at);
  }
  base::Error PersistPrimaryEndpointWaiting(const sup::PreparedConsent& prepared,
                                            const cspenroll::EnrollmentConsent& consent,
                                            const sup::PreparedRouteSet* routes,
                                            base::ByteView observation,
                                            base::WallTime at) override {
    base::Error err =
        vault_.PersistPrimaryEndpointWaiting(prepared, consent, routes, observation, at);
    if (!err) stop_();
    return err;
  }
  base::Result<sup::RegistrationExchange> PrepareRegistrationResponse(
      const sup::PreparedConsent& prepared, const cspenroll::EnrollmentConsent& consent,
      const cspenroll::RegistrationRequest& request, base::ByteView serverSetupSecret,
      base::WallTime at) override {
    return vault_.PrepareRegistrationResponse(prepared, consent, request, serverSetupSecret, at);
  }

 private:
  sup::VaultPersistence& vault_;
  std::function<void()> stop_;
};

// The flow against the attachment supervisor itself: its consent authority
// prepares the consent and its vault persistence stores every stage, for an
// attachment it admitted in its own boot (the join runs for that boot).
class AttachmentRoadTest : public VaultPostJoinTest {
 protected:
  enum class Stop { kNever, kRegistering, kAfterWaiting, kAfterConsent, kAfterReceipt };

  // Everything up to `stop`; the error of the run.
  base::Error Run(sup::VaultPersistence& persistence, Stop stop) {
    sup::ConsentPersistence* consent = &persistence;
    if (stop == Stop::kAfterWaiting) {
      stopping = std::make_unique<StopAfterWaiting>(persistence, [this] { DieHere(); });
      consent = stopping.get();
    }
    auto made = attachsupervisor::CompanionSupervisor::New(
        &gate, attachsupervisor::StartupOrigin("local_cli"), true, consent, &persistence, 1,
        nullptr, nullptr, {});
    if (!made) return made.error();
    s = *made;
    if (base::Error err = s->Start()) return err;
    boot = s->BootGeneration();
    std::copy_n(boot.view().begin(), e.boot.size(), e.boot.begin());
    id = attachsupervisor::AttachmentID(e.attachment);

    attachsupervisor::AttachmentProposal proposal;
    proposal.ControllerName = e.agent.DisplayName;
    proposal.ControllerPublicID = e.agent.PublicID;
    proposal.ControllerIdentity = Hash32Of(e.agent.Fingerprint);
    proposal.Realm = cspidentity::Realm(e.fx.intent.Realm);
    proposal.Profile = "maintenance";
    proposal.RequestedGrantHash = Hash32Of(Bytes(32, 0x66));
    auto admitted = s->ProposeReserved(id, boot, proposal);
    if (!admitted) return admitted.error();
    attachment = *admitted;

    sup::ConsentRequest& r = e.request;
    r.EndpointIdentity = Hash32Of(Bytes(32, 0x44));
    r.CompanionIdentity = Hash32Of(e.companion.Fingerprint);
    r.CompanionPublicID = e.companion.PublicID;
    r.CompanionName = e.companion.DisplayName;
    r.Realm = cspidentity::Realm(e.fx.intent.Realm);
    r.EffectiveCapabilities = {"exec.run", "fs.read"};
    r.GrantVersion = 3;
    r.Workspace = "default";
    r.Quota = {4, 16, 1048576, 67108864};
    r.PrivilegeLevel = "standard";
    r.Lifetime = "bounded";
    r.AuthorizationExpiry = base::WallTime::FromUnixMillis(e.issued + 86400000);
    r.IdleWindow = std::chrono::seconds(600);
    r.ReconnectWindow = std::chrono::seconds(300);
    r.ResumptionWindow = std::chrono::seconds(900);
    r.AuthorizedAt = e.now;
    r.CanonicalGrant = base::ToBytes(R"({"grant":"maintenance"})");
    // The join's offer carries the digest of the grant the person approves.
    auto digest = sup::EffectiveGrantDigest(r.CanonicalGrant);
    if (!digest) return digest.error();
    e.grant = Bytes(digest->begin(), digest->end());

    steps = std::make_unique<AttachmentEnrollmentSupervisor>(*s);
    e.Configure = [this, stop](cspenrollflow::CompanionConfig& c) {
      c.Supervisor = steps.get();
      c.PostJoin = cspenrollflow::PostJoinEnrollment{
          authority.get(),
          [this, stop](const base::Context&, base::ByteView routeSet) -> base::Result<Bytes> {
            // Nothing has moved while the relay registers.
            EXPECT_EQ(attachment->State(), attachsupervisor::AttachmentState::kAwaitingLocalY);
            if (stop == Stop::kRegistering) DieHere();
            return PrimaryObservation(routeSet, e.fx.companionKey.publicKey);
          },
          [this] { return e.now; }};
      EXPECT_FALSE(s->BeginAuthentication(id));
      EXPECT_FALSE(s->AuthenticationComplete(id, e.join->TranscriptHash()));
    };
    return Enroll(persistence, stop == Stop::kAfterConsent   ? StopAt::kAfterConsent
                               : stop == Stop::kAfterReceipt ? StopAt::kAfterReceipt
                                                             : StopAt::kNever);
  }

  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  std::shared_ptr<attachsupervisor::CompanionSupervisor> s;
  attachsupervisor::BootGeneration boot;
  attachsupervisor::AttachmentID id;
  std::shared_ptr<attachsupervisor::AttachmentContext> attachment;
  std::unique_ptr<AttachmentEnrollmentSupervisor> steps;
  std::unique_ptr<StopAfterWaiting> stopping;
};

TEST_F(AttachmentRoadTest, EndsAwaitingChannelWithTheRouteSetStored) {
  auto store = OpenVault(true);
  ASSERT_TRUE(store) << store.error();
  auto persistence = ASSERT_VALUE(sup::NewVaultPersistence(*store));
  base::Error err = Run(*persistence, Stop::kNever);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(attachment->State(), attachsupervisor::AttachmentState::kAuthorizedAwaitingChannel);
  const auto state = StoredState(*store);
  EXPECT_EQ(state.State, sup::kStateAwaitingChannel);
  EXPECT_FALSE(state.RouteSet.empty());
  EXPECT_FALSE(state.WaitingObservation.empty());
  EXPECT_TRUE(store->Get(sup::consentRecordID(id, boot)).second);
  ASSERT_FALSE(s->EmergencyStop("local_runtime_stop"));
  persistence.reset();
  ASSERT_FALSE(store->Close());
}

// The child's half of the test below: the road killed at the named stage.
TEST_F(AttachmentRoadTest, ChildKilledAtAStage) {
  const auto name = ChildCase();
  if (!name) GTEST_SKIP() << "run by KilledAtEachStageReopensThere";
  const Stop stop = *name == "registering"     ? Stop::kRegistering
                    : *name == "after waiting" ? Stop::kAfterWaiting
                    : *name == "after consent" ? Stop::kAfterConsent
                                               : Stop::kAfterReceipt;
  auto store = OpenVault(true);
  ASSERT_TRUE(store) << store.error();
  auto persistence = ASSERT_VALUE(sup::NewVaultPersistence(*store));
  ASSERT_FALSE(Run(*persistence, stop));
  ADD_FAILURE() << "still running after the stop";
}

// Killed at each durable stage, the vault reopens at that stage.
TEST_F(AttachmentRoadTest, KilledAtEachStageReopensThere) {
  // The boot is drawn when the child's supervisor starts; it comes back with
  // the crash.
  ExpectEachKilledStageReopensThere("AttachmentRoadTest.ChildKilledAtAStage",
                                    {{"registering", sup::kStateRouteSetPrepared, false},
                                     {"after waiting", sup::kStatePrimaryEndpointWaiting, false},
                                     {"after consent", sup::kStateConsentConfirmed, true},
                                     {"after receipt", sup::kStateAwaitingAgentAck, true}});
}

}  // namespace
}  // namespace cspenrollvault
