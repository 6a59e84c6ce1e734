// The post-join owner over the companion's real enrolment: the vault-backed
// supervisor prepares and persists the route set signed by the owner's own
// route-set authority and calls the owner's Register with it; the package
// port stands in for the Registry exchanges and the relay opening.
#include "companion/csplocalpackage/companion_post_join_owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <thread>

#include "base/clock.h"
#include "companion/cspcompanionrecords/companion_identity_material.h"
#include "companion/cspcompanionrecords/product_curl_admissions_testing.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/csplocalpackage/post_join_owner_package.h"
#include "companion/csplocalpackage/product_post_join_endpoints.h"
#include "companion/csppostjoin/route_set.h"
#include "companion/csppostjoin/status2.h"
#include "companion/cspregistryv2/client_operations.h"
#include "companion/cspregistryv2/post_join_authorization.h"
#include "companion/cspregistryv2/post_join_ticket.h"
#include "companion/cspregistryv2/wire_identity.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/issued_route_services.h"
#include "testkit/must.h"
#include "testkit/vault_enrollment.h"

namespace csplocalpackage {
namespace {

using State = companionPostJoinRegistrationState;

const base::Error ErrScriptedFailure = base::Error::Fixed("scripted Registry failure");
const base::Error ErrScriptedOpen = base::Error::Fixed("scripted Relay failure");

// The relay's waiting observation of the primary endpoint of `routeSet`.
base::Result<base::Bytes> PrimaryObservation(base::ByteView routeSet, base::ByteView signer) {
  auto set = csppostjoin::verifyRouteSet(routeSet, signer);
  if (!set) return base::Fail(set.error());
  auto body = set->primary().body();
  if (!body) return base::Fail(body.error());
  return csppostjoin::EncodeWaitingObservation(
      {std::string(csppostjoin::kWaitingObservationDomain), 1, body->RouteAuthorityID,
       body->RouteHandle, body->Role, base::NullableBytes(set->primary().digest()),
       body->CompanionBindingSHA256, 1, body->IssuedAtMS + 10, body->ExpiresAtMS});
}

class fakeWaiting final : public cspcompanionrecords::productPostJoinWaiting {
 public:
  base::Result<std::shared_ptr<cspcarrier::Conn>> AwaitPaired(const base::Context&) override {
    return std::shared_ptr<cspcarrier::Conn>();
  }
  void Close() override { closes.fetch_add(1); }
  std::atomic<int> closes{0};
};

// The package as the owner sees it; counts every outside exchange.
class fakePackage final : public postJoinOwnerPackage {
 public:
  fakePackage(testkit::VaultEnrollment& e, testkit::IssuedRouteServicesFixture& services)
      : e_(e), services_(services) {}

  std::optional<cspregistrytrust::Store> postJoinTrustStore() override {
    if (noTrustStore) return std::nullopt;
    return services_.store;
  }
  std::shared_ptr<continuous::Clock> postJoinContinuousClock() override { return services_.clock; }
  base::Result<cspcompanionrecords::CompanionIdentityMaterial> postJoinIdentity() override {
    identityReads.fetch_add(1);
    if (identityError) return base::Fail(identityError);
    return cspcompanionrecords::CompanionIdentityMaterial{e_.fx.companionKey.privateKey.Clone(),
                                                          identity ? *identity : e_.companion};
  }
  base::WallTime postJoinRequestNow() override { return e_.now; }
  base::WallTime postJoinNow() override { return e_.now; }
  base::Result<base::WallTime> postJoinSampledWall() override { return e_.now; }
  base::Error deletePostJoinStatus2Recovery(base::WallTime,
                                            const attachsupervisor::AttachmentID&) override {
    deletes.fetch_add(1);
    return deleteError;
  }
  base::Result<cspregistryv2::PreparedChallenge> preparePostJoinChallenge(
      const cspregistryv2::Client&, std::string_view action,
      const cspidentity::Binding& companion) override {
    EXPECT_EQ(action, "post_join_rendezvous_endpoint");
    EXPECT_TRUE(companion.Equal(e_.companion));
    return cspregistryv2::PreparedChallenge{};
  }
  base::Result<cspregistryv2::IdentityChallenge> executePostJoinChallenge(
      const base::Context&, const cspregistryv2::Client&,
      const cspregistryv2::PreparedChallenge&) override {
    if (challengeAttempts.fetch_add(1) < challengeFailures) return base::Fail(ErrScriptedFailure);
    return cspregistryv2::IdentityChallenge{};
  }
  base::Result<cspregistryv2::PreparedPostJoinTicket> preparePrimaryPostJoinTicket(
      const cspregistryv2::Client&, const csppostjoin::PreparedRouteSet& routes,
      base::ByteView privateKey, const cspregistryv2::PostJoinTicketParties& parties) override {
    EXPECT_TRUE(routes.present());
    EXPECT_EQ(privateKey.size(), 64u);
    EXPECT_TRUE(parties.Requester.Equal(e_.companion));
    EXPECT_TRUE(parties.Target.Equal(e_.agent));
    return cspregistryv2::PreparedPostJoinTicket{};
  }
  base::Result<cspregistryv2::PostJoinRelayAuthorization> executePostJoinTicket(
      const base::Context&, const cspregistryv2::Client&,
      const cspregistryv2::PreparedPostJoinTicket&) override {
    if (ticketAttempts.fetch_add(1) < ticketFailures) return base::Fail(ErrScriptedFailure);
    return cspregistryv2::PostJoinRelayAuthorization{};
  }
  base::Result<cspproductadmission::Admission> postJoinRelayAdmission(
      base::WallTime now, const cspproductrelease::Verified& release) override {
    EXPECT_EQ(now, e_.now);
    return cspproductadmission::New(release, admissions.Roots);
  }
  base::Result<productPostJoinEndpoint> openPrimaryPostJoinEndpoint(
      const base::Context& ctx, const cspregistryv2::Client&,
      const csppostjoin::PreparedRouteSet& routes,
      const productPostJoinEndpointMaterial& request) override {
    opens.fetch_add(1);
    EXPECT_TRUE(request.requester.Equal(e_.companion));
    EXPECT_TRUE(request.target.Equal(e_.agent));
    auto waiting = std::make_shared<fakeWaiting>();
    opened = waiting;
    if (beforeReturn) beforeReturn(ctx);
    if (openError) return base::Fail(openError);
    if (ctx.Done() && !answerAfterEnd) return base::Fail(ctx.Err());
    auto observation = PrimaryObservation(routes.Bytes(), e_.fx.companionKey.publicKey);
    if (!observation) return base::Fail(observation.error());
    return productPostJoinEndpoint{waiting, std::move(*observation)};
  }

  const cspidentity::Binding* identityOf() const { return &e_.companion; }
  cspcompanionrecords::testing_util::ProductAdmissions admissions;
  bool noTrustStore = false;
  base::Error identityError;
  std::optional<cspidentity::Binding> identity;  // in place of the enrolment's companion
  int challengeFailures = 0;
  int ticketFailures = 0;
  base::Error openError;
  bool answerAfterEnd = false;  // the relay's answer arrives after the step ended
  base::Error deleteError;
  // Runs inside the opening, after the relay answered and before it returns.
  std::function<void(const base::Context&)> beforeReturn;
  std::atomic<int> identityReads{0}, challengeAttempts{0}, ticketAttempts{0}, opens{0}, deletes{0};
  std::shared_ptr<fakeWaiting> opened;

 private:
  testkit::VaultEnrollment& e_;
  testkit::IssuedRouteServicesFixture& services_;
};

// One companion, its owner and its supervisor's vault.
class World {
 public:
  void SetUp() {
    const auto issued = static_cast<std::uint64_t>(e.issued);
    // The Registry client reads the system's continuous clock.
    services = std::make_unique<testkit::IssuedRouteServicesFixture>(
        e.companion, e.fx.companionKey, issued, base::SystemContinuousClock());
    ASSERT_FALSE(services->SetupError()) << services->SetupError();
    services->SetWall(issued + 1000);  // the enrollment's time
    package = std::make_unique<fakePackage>(e, *services);
    owner = ASSERT_VALUE(newCompanionPostJoinOwner(
        package.get(), services->issued.Connection, nullptr, services->issued.Trust,
        package->admissions.CompanionRelease, base::WallTime::FromUnixMillis(e.issued)));
    auto created = cspvault::Store::Create(dir.path() + "/vault",
                                           cspsupervisor::testing_util::kPassphrase, e.now, {});
    ASSERT_TRUE(created) << created.error();
    vault = std::move(*created);
    persistence = ASSERT_VALUE(cspsupervisor::NewVaultPersistence(vault));
  }
  ~World() {
    if (owner) owner->Close();
    persistence.reset();
    (void)vault.Close();
  }

  attachsupervisor::AttachmentID Attachment() const {
    return attachsupervisor::AttachmentID(e.attachment);
  }

  // The join and the enrolment with the owner's post-join record; the
  // result of the owner's Register lands in `registered`.
  base::Error Enroll() {
    auto record = owner->enrollment(Attachment(), e.agent, e.companion);
    if (!record) return record.error();
    enrollment = *record;
    e.Configure = [this](cspenrollflow::CompanionConfig& c) {
      auto registerOnce = enrollment.Register;
      c.PostJoin = cspenrollflow::PostJoinEnrollment{
          enrollment.Authority,
          [this, registerOnce](const base::Context& ctx, base::ByteView routeSet) {
            routeSetBytes = base::ToBytes(routeSet);
            registered = registerOnce(ctx, routeSet);
            return registered;
          },
          enrollment.ActivationNow};
    };
    return e.Enroll(*persistence);
  }
  // Drives the attachment's registration to `state` (1 to 4).
  void Reach(State state) {
    if (state == State::postJoinRegistrationEnrolling) {
      enrollment = ASSERT_VALUE(owner->enrollment(Attachment(), e.agent, e.companion));
      return;
    }
    ASSERT_FALSE(Enroll());
    ASSERT_TRUE(registered) << registered.error();
    if (state == State::postJoinRegistrationPrimaryRegistered) return;
    ASSERT_FALSE(owner->completeEnrollment(Attachment()));
    if (state == State::postJoinRegistrationEnrolled) return;
    ASSERT_TRUE(owner->takePrimary(Attachment()));
  }

  testkit::VaultEnrollment e;
  std::unique_ptr<testkit::IssuedRouteServicesFixture> services;
  std::unique_ptr<fakePackage> package;
  std::shared_ptr<companionPostJoinOwner> owner;
  platform::ScratchDir dir;
  cspvault::Store vault;
  std::unique_ptr<cspsupervisor::VaultPersistence> persistence;
  cspenrollflow::PostJoinEnrollment enrollment;
  base::Bytes routeSetBytes;
  base::Result<base::Bytes> registered = base::Fail(base::Error::Fixed("not registered"));
};

#define WORLD(w) \
  World w;       \
  ASSERT_NO_FATAL_FAILURE(w.SetUp())

TEST(PostJoinOwner, RegistersThroughTheSupervisorAndHandsThePrimaryOut) {
  WORLD(w);
  ASSERT_FALSE(w.Enroll());
  ASSERT_TRUE(w.registered) << w.registered.error();
  EXPECT_EQ(w.package->opens.load(), 1);
  EXPECT_EQ(w.package->challengeAttempts.load(), 1);
  EXPECT_EQ(w.package->ticketAttempts.load(), 1);

  ASSERT_FALSE(w.owner->completeEnrollment(w.Attachment()));
  auto primary = ASSERT_VALUE(w.owner->takePrimary(w.Attachment()));
  EXPECT_EQ(primary.waiting, w.package->opened);
  EXPECT_EQ(primary.routeDigest, base::crypto::Sha256(w.routeSetBytes));
  EXPECT_EQ(w.package->opened->closes.load(), 0);  // the Login host closes it
}

// Each refused transition from each state reached; a refusal opens nothing.
TEST(PostJoinOwner, ConstructionRefusals) {
  struct Row {
    const char* name;
    std::function<void(fakePackage&)> arrange;
    bool zeroTime;
    const base::Error* want;
  };
  const Row rows[] = {
      {"no trust store", [](fakePackage& p) { p.noTrustStore = true; }, false,
       &ErrPostJoinOwnerUnavailable},
      {"zero sampled time", [](fakePackage&) {}, true, &ErrPostJoinOwnerUnavailable},
      {"identity unreadable", [](fakePackage& p) { p.identityError = ErrScriptedFailure; }, false,
       &ErrPostJoinIdentityUnavailable},
      {"trust names another companion",
       [](fakePackage& p) {
         cspidentity::Binding other = *p.identityOf();
         other.DisplayName = "Another companion";
         p.identity = other;
       },
       false, &ErrPostJoinIdentityRejected},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WORLD(w);
    row.arrange(*w.package);
    const base::WallTime sampled = row.zeroTime ? base::WallTime() : w.e.now;
    EXPECT_ERROR(testkit::ErrorOf(newCompanionPostJoinOwner(
                     w.package.get(), w.services->issued.Connection, nullptr,
                     w.services->issued.Trust, w.package->admissions.CompanionRelease, sampled)),
                 *row.want);
  }
  WORLD(w);
  EXPECT_ERROR(testkit::ErrorOf(newCompanionPostJoinOwner(
                   nullptr, w.services->issued.Connection, nullptr, w.services->issued.Trust,
                   w.package->admissions.CompanionRelease, w.e.now)),
               ErrPostJoinOwnerUnavailable);
}

TEST(PostJoinOwner, RefusedTransitions) {
  enum class Op { kComplete, kTake, kRegister };
  struct Row {
    State from;
    Op op;
    const base::Error* want;
  };
  const Row rows[] = {
      {State::postJoinRegistrationEnrolling, Op::kComplete, &ErrPostJoinCompletionRejected},
      {State::postJoinRegistrationEnrolling, Op::kTake,
       &cspcompanionrecords::ErrPrimaryWaitingUnavailable},
      {State::postJoinRegistrationPrimaryRegistered, Op::kTake,
       &cspcompanionrecords::ErrPrimaryWaitingUnavailable},
      {State::postJoinRegistrationPrimaryRegistered, Op::kRegister,
       &ErrPrimaryEndpointStateRejected},
      {State::postJoinRegistrationEnrolled, Op::kComplete, &ErrPostJoinCompletionRejected},
      {State::postJoinRegistrationEnrolled, Op::kRegister, &ErrPrimaryEndpointStateRejected},
      {State::postJoinRegistrationPrimaryTaken, Op::kComplete, &ErrPostJoinCompletionRejected},
      {State::postJoinRegistrationPrimaryTaken, Op::kTake,
       &cspcompanionrecords::ErrPrimaryWaitingUnavailable},
      {State::postJoinRegistrationPrimaryTaken, Op::kRegister, &ErrPrimaryEndpointStateRejected},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "from " << int(row.from) << ", op " << int(row.op));
    WORLD(w);
    ASSERT_NO_FATAL_FAILURE(w.Reach(row.from));
    const int opens = w.package->opens.load();
    switch (row.op) {
      case Op::kComplete:
        EXPECT_ERROR(w.owner->completeEnrollment(w.Attachment()), *row.want);
        break;
      case Op::kTake:
        EXPECT_ERROR(testkit::ErrorOf(w.owner->takePrimary(w.Attachment())), *row.want);
        break;
      case Op::kRegister:
        EXPECT_ERROR(
            testkit::ErrorOf(w.enrollment.Register(base::Context::Background(), w.routeSetBytes)),
            *row.want);
        break;
    }
    EXPECT_EQ(w.package->opens.load(), opens);
  }
}

TEST(PostJoinOwner, SecondEnrollmentRefusedUntilAbortOrFinish) {
  WORLD(w);
  const auto id = w.Attachment();
  ASSERT_TRUE(w.owner->enrollment(id, w.e.agent, w.e.companion));
  EXPECT_ERROR(testkit::ErrorOf(w.owner->enrollment(id, w.e.agent, w.e.companion)),
               cspcompanionrecords::ErrPostJoinEnrollmentUnavailable);
  w.owner->abortEnrollment(id);
  ASSERT_TRUE(w.owner->enrollment(id, w.e.agent, w.e.companion));
  EXPECT_ERROR(testkit::ErrorOf(w.owner->enrollment(id, w.e.agent, w.e.companion)),
               cspcompanionrecords::ErrPostJoinEnrollmentUnavailable);
  ASSERT_FALSE(w.owner->finishPostJoinLogin(id, false));
  ASSERT_TRUE(w.owner->enrollment(id, w.e.agent, w.e.companion));
  EXPECT_EQ(w.package->deletes.load(), 0);
}

// Refused requests reach neither the Registry nor the relay, and store nothing.
TEST(PostJoinOwner, EnrollmentRejectionsMakeNoTraffic) {
  WORLD(w);
  cspidentity::Binding otherRealm = w.e.agent;
  otherRealm.Realm = cspidentity::Realm(std::string("other.example"));
  cspidentity::Binding otherCompanion = w.e.companion;
  otherCompanion.DisplayName = "Another companion";
  struct Row {
    const char* name;
    attachsupervisor::AttachmentID id;
    cspidentity::Binding agent;
    cspidentity::Binding companion;
  };
  const Row rows[] = {
      {"zero attachment", attachsupervisor::AttachmentID(), w.e.agent, w.e.companion},
      {"agent of kind companion", w.Attachment(), w.e.companion, w.e.companion},
      {"agent of another realm", w.Attachment(), otherRealm, w.e.companion},
      {"another companion", w.Attachment(), w.e.agent, otherCompanion},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_ERROR(testkit::ErrorOf(w.owner->enrollment(row.id, row.agent, row.companion)),
                 ErrPostJoinEnrollmentRejected);
  }
  EXPECT_EQ(w.package->identityReads.load(), 1);  // the construction's only
  EXPECT_EQ(w.package->challengeAttempts.load(), 0);
  EXPECT_EQ(w.package->opens.load(), 0);
  EXPECT_TRUE(w.owner->enrollment(w.Attachment(), w.e.agent, w.e.companion));
}

TEST(PostJoinOwner, RegistryAttemptsAtMostTwo) {
  struct Row {
    const char* name;
    int challengeFailures;
    int ticketFailures;
    int challenges;
    int tickets;
  };
  const Row rows[] = {
      {"challenge fails once", 1, 0, 2, 1},
      {"challenge fails twice", 2, 0, 2, 0},
      {"ticket fails once", 0, 1, 1, 2},
      {"ticket fails twice", 0, 2, 1, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WORLD(w);
    w.package->challengeFailures = row.challengeFailures;
    w.package->ticketFailures = row.ticketFailures;
    const base::Error err = w.Enroll();
    EXPECT_EQ(w.package->challengeAttempts.load(), row.challenges);
    EXPECT_EQ(w.package->ticketAttempts.load(), row.tickets);
    if (row.challengeFailures < 2 && row.ticketFailures < 2) {
      EXPECT_FALSE(err) << err;
      EXPECT_TRUE(w.registered) << w.registered.error();
      continue;
    }
    EXPECT_EQ(w.package->opens.load(), 0);
    const base::Error refused = testkit::ErrorOf(w.registered);
    if (row.challengeFailures == 2) {
      EXPECT_ERROR(refused, ErrPrimaryEndpointChallengeUnavailable);
    } else {
      // The category the ticket label maps to, whatever the Registry said.
      EXPECT_EQ(refused.Message(), cspcompanionrecords::productE2EJoinError(
                                       kPrimaryEndpointTicketUnavailable, base::Error())
                                       .Message());
    }
  }
}

TEST(PostJoinOwner, OpeningFailureIsAJoinErrorUnderItsLabel) {
  WORLD(w);
  w.package->openError = ErrScriptedOpen;
  EXPECT_TRUE(w.Enroll());
  EXPECT_EQ(
      testkit::ErrorOf(w.registered).Message(),
      cspcompanionrecords::productE2EJoinError(kPrimaryEndpointRegistrationFailed, base::Error())
          .Message());
  EXPECT_EQ(w.package->opened->closes.load(), 0);  // the relay handed nothing out
  EXPECT_ERROR(w.owner->completeEnrollment(w.Attachment()), ErrPostJoinCompletionRejected);
}

// Close lands after the relay answered and before the owner looks again: the
// late endpoint is closed and nothing is registered.
TEST(PostJoinOwner, CloseBeforeTheRecheckClosesTheLateEndpoint) {
  WORLD(w);
  w.package->answerAfterEnd = true;
  w.package->beforeReturn = [&w](const base::Context& ctx) {
    w.owner->Close();
    EXPECT_TRUE(ctx.Done());  // Close ended the step as well
  };
  EXPECT_TRUE(w.Enroll());
  EXPECT_ERROR(testkit::ErrorOf(w.registered), ErrPrimaryEndpointPublicationRejected);
  ASSERT_TRUE(w.package->opened);
  EXPECT_EQ(w.package->opened->closes.load(), 1);
}

TEST(PostJoinOwner, CloseOnARetainedOwnerWaitsForTheRelease) {
  WORLD(w);
  ASSERT_NO_FATAL_FAILURE(w.Reach(State::postJoinRegistrationPrimaryRegistered));
  ASSERT_FALSE(w.owner->retainForMobile());
  EXPECT_ERROR(w.owner->retainForMobile(), ErrMobilePostJoinOwnerUnavailable);
  w.owner->Close();
  w.owner->Close();
  EXPECT_EQ(w.package->opened->closes.load(), 0);
  EXPECT_ERROR(w.owner->retainForMobile(), ErrMobilePostJoinOwnerUnavailable);  // close pending
  // The registration and its endpoint stay usable until the release.
  ASSERT_FALSE(w.owner->completeEnrollment(w.Attachment()));
  w.owner->releaseFromMobile();
  EXPECT_EQ(w.package->opened->closes.load(), 1);
  EXPECT_ERROR(testkit::ErrorOf(w.owner->takePrimary(w.Attachment())),
               cspcompanionrecords::ErrPrimaryWaitingUnavailable);
  EXPECT_ERROR(testkit::ErrorOf(w.owner->enrollment(w.Attachment(), w.e.agent, w.e.companion)),
               cspcompanionrecords::ErrPostJoinEnrollmentUnavailable);
  EXPECT_ERROR(w.owner->retainForMobile(), ErrMobilePostJoinOwnerUnavailable);
  // The authority is closed: the route set it prepared is no longer handed out.
  EXPECT_ERROR(
      testkit::ErrorOf(w.enrollment.Register(base::Context::Background(), w.routeSetBytes)),
      ErrPrimaryEndpointUnavailable);
  w.owner->releaseFromMobile();
  w.owner->Close();
  EXPECT_EQ(w.package->opened->closes.load(), 1);
}

TEST(PostJoinOwner, FinishRetiresTheStatus2RecordOnlyWhenAsked) {
  WORLD(w);
  const auto id = w.Attachment();
  ASSERT_NO_FATAL_FAILURE(w.Reach(State::postJoinRegistrationPrimaryTaken));
  ASSERT_FALSE(w.owner->finishPostJoinLogin(id, false));
  EXPECT_EQ(w.package->deletes.load(), 0);
  ASSERT_TRUE(w.owner->enrollment(id, w.e.agent, w.e.companion));
  ASSERT_FALSE(w.owner->finishPostJoinLogin(id, true));
  EXPECT_EQ(w.package->deletes.load(), 1);
  w.package->deleteError = ErrScriptedFailure;
  ASSERT_TRUE(w.owner->enrollment(id, w.e.agent, w.e.companion));
  EXPECT_ERROR(w.owner->finishPostJoinLogin(id, true), ErrStatus2RetirementFailed);
  EXPECT_TRUE(w.owner->enrollment(id, w.e.agent, w.e.companion));  // removed all the same
}

// Close ends the relay work of a step in flight.
TEST(PostJoinOwner, CloseAbortsAnOpeningInFlight) {
  WORLD(w);
  std::latch entered(1);
  w.package->beforeReturn = [&](const base::Context& ctx) {
    entered.count_down();
    EXPECT_TRUE(ctx.WaitFor(std::chrono::hours(1)));
  };
  std::jthread closer([&] {
    entered.wait();
    w.owner->Close();
  });
  EXPECT_TRUE(w.Enroll());
  closer.join();
  EXPECT_FALSE(w.registered);
  ASSERT_TRUE(w.package->opened);
}

// Register racing Close and abortEnrollment: whichever comes first, the
// endpoint ends closed and nothing stays registered.
TEST(PostJoinOwner, RegisterRacesCloseAndAbort) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "abort");
    WORLD(w);
    // The relay answers even when Close ended the step meanwhile, so the
    // race is always between the owner's re-check and Close or the abort
    // (a refused opening hands out no endpoint to close).
    w.package->answerAfterEnd = true;
    std::latch entered(1);
    w.package->beforeReturn = [&](const base::Context&) { entered.count_down(); };
    std::jthread racer([&] {
      entered.wait();
      if (close) {
        w.owner->Close();
      } else {
        w.owner->abortEnrollment(w.Attachment());
      }
    });
    (void)w.Enroll();
    racer.join();
    ASSERT_TRUE(w.package->opened);
    if (w.registered) w.owner->abortEnrollment(w.Attachment());  // a loser abort found nothing
    EXPECT_EQ(w.package->opened->closes.load(), 1);
    EXPECT_ERROR(testkit::ErrorOf(w.owner->takePrimary(w.Attachment())),
                 cspcompanionrecords::ErrPrimaryWaitingUnavailable);
  }
}

}  // namespace
}  // namespace csplocalpackage
