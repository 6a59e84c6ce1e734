// The post-join owner's status-2 retry road over the real package against
// the fake registry (challenges, retry endpoint tickets) and the fake relay
// in post-join mode on loopback: a registration brought to state 4 by the
// real enrolment and primary registration, then the coordinator calls as the
// login flow makes them (prepare, build the message from the prepared
// pieces, publish), the record's stages in the package's vault and the
// retry endpoint's hand-out. The port records the stages written and offers
// the seams the clean-up cases need.
#include "companion/csplocalpackage/companion_post_join_owner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>

#include "companion/cspcompanionrecords/status2_recovery_record.h"
#include "companion/cspcompanionrecords/status2_recovery_store.h"
#include "companion/cspcompanionrecords/status2_recovery_testing.h"
#include "companion/csplocalpackage/mobile_status2_coordinator.h"
#include "companion/csplocalpackage/post_join_status2_testing.h"
#include "companion/csplocalpackage/product_relay_scene_testing.h"
#include "companion/csploginflow/login_flow_testing.h"
#include "companion/csppostjoin/status2.h"
#include "companion/cspsupervisor/postjoin_route_set.h"
#include "companion/cspsupervisor/vault_login_store.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/vault_enrollment.h"

namespace csplocalpackage {
namespace {

using namespace std::chrono_literals;
using testing_util::status2Port;

const base::Error ErrScriptedOpen = base::Error::Fixed("scripted retry opening failure");
const base::Error ErrScriptedRetirement = base::Error::Fixed("scripted retirement failure");
const base::Error ErrScriptedSample = base::Error::Fixed("scripted sampled time failure");

const std::vector<std::string> kAllStages{"release_prepared", "endpoint_waiting",
                                          "reconciliation_published"};

class PostJoinStatus2Test : public testing_util::ProductRelaySceneTest {
 protected:
  void ConfigureRelay(testkit::FakeRelayOptions& o) override { o.postJoin = true; }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProductRelaySceneTest::SetUp());
    port = std::make_unique<status2Port>(*pkg);
    auto sample = ASSERT_VALUE(pkg->issuance().sample());
    postJoin = ASSERT_VALUE(newCompanionPostJoinOwner(port.get(), scene.Connection, nullptr,
                                                      scene.Trust, release, sample.wall));
    e.emplace(scene.Issuer.Companion.RegisteredAtMS + 1000, trust.Key(scene.Issuer.CompanionKey),
              scene.Issuer.Companion);
    auto created = cspvault::Store::Create(vaultDir.path() + "/vault",
                                           cspsupervisor::testing_util::kPassphrase, e->now, {});
    ASSERT_TRUE(created) << created.error();
    vault = std::move(*created);
    persistence = ASSERT_VALUE(cspsupervisor::NewVaultPersistence(vault));
    now = base::WallTime::FromUnixMillis(*e->now.UnixMillis() + 2000);
  }
  void TearDown() override {
    if (postJoin) postJoin->Close();
    persistence.reset();
    (void)vault.Close();
    ProductRelaySceneTest::TearDown();
  }

  attachsupervisor::AttachmentID Attachment() const {
    return attachsupervisor::AttachmentID(e->attachment);
  }
  base::ByteView AttachmentBytes() const { return base::ByteView(e->attachment); }

  // The join's enrolment with the owner's post-join record, which registers
  // the primary endpoint on the relay: state 3.
  void Enrolled() {
    auto record = ASSERT_VALUE(postJoin->enrollment(Attachment(), e->agent, e->companion));
    e->Configure = [record](cspenrollflow::CompanionConfig& c) { c.PostJoin = record; };
    ASSERT_FALSE(e->Enroll(*persistence));
    ASSERT_FALSE(postJoin->completeEnrollment(Attachment()));
  }
  // State 4: the post-join login took the primary endpoint (and closed it).
  void PrimaryTaken() {
    ASSERT_NO_FATAL_FAILURE(Enrolled());
    auto primary = ASSERT_VALUE(postJoin->takePrimaryWaiting(Attachment()));
    ASSERT_TRUE(primary);
    primary->Close();
  }

  // A status-2 core of the primary login.
  static base::Bytes Core() {
    csppostjoin::Status2ReconciliationCore core;
    core.Domain = std::string(csppostjoin::kStatus2CoreDomain);
    core.Version = 1;
    core.PrimaryLoginIntentID = base::NullableBytes(base::Bytes(32, 0x1A));
    core.PrimaryLoginOfferID = base::NullableBytes(base::Bytes(32, 0x2B));
    core.PrimaryTranscriptSHA512 = base::NullableBytes(base::Bytes(64, 0x3C));
    core.AgentFinishedSHA256 = base::NullableBytes(base::Bytes(32, 0x4D));
    core.Status = 2;
    return ASSERT_VALUE(csppostjoin::EncodeStatus2ReconciliationCore(core));
  }
  base::Result<csppostjoin::PreparedStatus2Reconciliation> Prepare(
      csploginflow::Status2Coordinator& coordinator) {
    const base::Bytes core = Core();
    return coordinator.PrepareStatus2(base::Context::Background(), AttachmentBytes(), core, now);
  }
  // The message the login builds from the prepared pieces (its stand-in: the
  // pieces concatenated), `extra` bytes longer.
  static base::Bytes Message(const csppostjoin::PreparedStatus2Reconciliation& prepared,
                             std::size_t extra = 0) {
    base::Bytes out;
    EXPECT_FALSE(prepared.WithExtension([&](base::ByteView core, base::ByteView capability,
                                            base::ByteView release, base::ByteView observation) {
      for (base::ByteView part : {core, capability, release, observation})
        out.insert(out.end(), part.begin(), part.end());
      return base::Error();
    }));
    out.resize(out.size() + extra, 0x5A);
    return out;
  }
  base::Error Publish(csploginflow::Status2Coordinator& coordinator,
                      const csppostjoin::PreparedStatus2Reconciliation& prepared,
                      base::ByteView message) {
    return coordinator.PublishStatus2(base::Context::Background(), AttachmentBytes(), prepared,
                                      message, now);
  }

  // The attachment's record in the package's vault.
  base::Result<cspcompanionrecords::status2RecoveryRecord> Record() {
    auto [loaded, found] =
        pkg->vault().Get(cspcompanionrecords::status2RecoveryRecordID(Attachment()));
    if (!found) return base::Fail("no status-2 recovery record");
    cspcompanionrecords::status2RecoveryRecord r;
    EXPECT_FALSE(cspcompanionrecords::decodeStatus2Recovery(loaded.Plaintext.view(), r));
    return r;
  }
  std::string Stage() {
    auto r = Record();
    return r ? r->Stage : "none";
  }
  // The owner still serves the attachment's registration: a new enrolment
  // for it is refused.
  bool Registered() {
    auto again = postJoin->enrollment(Attachment(), e->agent, e->companion);
    if (again) postJoin->abortEnrollment(Attachment());
    return !again;
  }

  std::unique_ptr<status2Port> port;
  std::shared_ptr<companionPostJoinOwner> postJoin;
  std::optional<testkit::VaultEnrollment> e;
  platform::ScratchDir vaultDir;
  cspvault::Store vault;
  std::shared_ptr<cspsupervisor::VaultPersistence> persistence;
  base::WallTime now;
};

// The login flow itself makes the coordinator calls: a post-join login whose
// plan is a status-2 recovery ends with the reconciliation built from what
// the owner prepared, once the owner published it.
TEST_F(PostJoinStatus2Test, TheLoginFlowsStatus2PublishesThroughTheOwner) {
  ASSERT_NO_FATAL_FAILURE(PrimaryTaken());
  // The persisted route set restored as the companion restores it.
  cspsupervisor::RouteSetRestorer restorer =
      [](base::ByteView routeSet, base::ByteView context, base::ByteView binding,
         base::ByteView authority,
         base::ByteView key) -> base::Result<std::unique_ptr<cspsupervisor::PreparedRouteSet>> {
    auto restored =
        csppostjoin::RestorePreparedRouteSet(routeSet, context, binding, authority, key);
    if (!restored) return base::Fail(restored.error());
    return std::make_unique<cspsupervisor::PostJoinRouteSet>(std::move(*restored));
  };
  auto store = ASSERT_VALUE(
      cspsupervisor::NewVaultLoginStore(persistence, e->fx.companionKey.privateKey.view(),
                                        base::SystemRandom(), base::SystemWallClock(), restorer));
  ASSERT_FALSE(store.PersistOpaqueServerSetup(e->now, e->setup));
  const base::ByteView boot(e->boot.data(), e->boot.size());
  auto resolved = ASSERT_VALUE(store.Resolve(e->LoginIntent(), boot, now));
  csploginflow::testing_util::CachedStore cached(resolved);
  cached.ChangePlan([](csploginflow::ChannelPlan& p) { p.RecoveryStatus = 2; });
  csplogin::LoginIntentBody intent = e->LoginIntent();
  intent.RecoveryEnrollmentID = base::Bytes(32, 1);
  intent.RecoveryCommitNonce = base::Bytes(32, 2);
  intent.RecoveryReceiptHash = base::Bytes(32, 3);

  csploginflow::Config c;
  c.Companion = e->companion;
  c.CompanionPrivate = e->fx.companionKey.privateKey.view();
  std::copy(e->boot.begin(), e->boot.end(), c.BootGeneration.begin());
  c.MaximumPending = 4;
  c.Store = &cached;
  c.Status2 = postJoin.get();
  auto manager = ASSERT_VALUE(csploginflow::New(c));
  csploginflow::testing_util::ControllerSteps login(*e, intent);
  ASSERT_FALSE(login.Accept(*manager, now));
  ASSERT_FALSE(login.Opaque(*manager, now));
  ASSERT_FALSE(login.Bind(*manager, now));
  auto reconciliation = ASSERT_VALUE(login.Finish(*manager, now));

  EXPECT_EQ(reconciliation.Status, 2u);
  EXPECT_EQ(port->Stages(), kAllStages);
  auto record = ASSERT_VALUE(Record());
  EXPECT_EQ(record.Stage, "reconciliation_published");
  EXPECT_EQ(record.Core, reconciliation.Status2Core);
  EXPECT_EQ(record.RetryRelease, reconciliation.RetryRelease);
  EXPECT_EQ(record.WaitingObservation, reconciliation.RetryWaitingObservation);
  EXPECT_TRUE(manager->TakePublishedStatus2(login.offer));
  auto retry = ASSERT_VALUE(postJoin->takePublishedStatus2Retry(Attachment()));
  ASSERT_TRUE(retry);
  retry->Close();
  EXPECT_RESULT_ERROR(postJoin->takePublishedStatus2Retry(Attachment()),
                      cspcompanionrecords::ErrStatus2RetryUnavailable);
}

TEST_F(PostJoinStatus2Test, ALoginsStatus2OpensThePublishedRetryRouteOnce) {
  ASSERT_NO_FATAL_FAILURE(PrimaryTaken());
  registry.ClearConnections();
  auto prepared = ASSERT_VALUE(Prepare(*postJoin));
  ASSERT_TRUE(prepared.present());
  EXPECT_EQ(port->Stages(), std::vector<std::string>(kAllStages.begin(), kAllStages.begin() + 2));
  // The challenge and the retry endpoint's ticket, then the retry endpoint
  // waiting on the relay beside the primary one.
  ASSERT_TRUE(registry.WaitForConnections(2, 10s));
  std::vector<std::string> operations;
  for (const auto& c : registry.Connections()) operations.push_back(c.operation);
  EXPECT_EQ(operations, (std::vector<std::string>{"challenge", "post_join_rendezvous_ticket"}));
  const auto sessions = relay->WaitSessions(2, 5s);
  ASSERT_EQ(sessions.size(), 2u);
  ASSERT_TRUE(sessions[1].registered) << sessions[1].refusal;
  EXPECT_NE(sessions[1].route, sessions[0].route);

  auto waiting = ASSERT_VALUE(Record());
  EXPECT_EQ(waiting.Stage, "endpoint_waiting");
  EXPECT_EQ(waiting.Core, base::NullableBytes(Core()));
  EXPECT_EQ(waiting.WaitingObservation, base::NullableBytes(sessions[1].observation));
  // Not published yet.
  EXPECT_RESULT_ERROR(postJoin->takePublishedStatus2Retry(Attachment()),
                      cspcompanionrecords::ErrStatus2RetryUnavailable);

  const base::Bytes message = Message(prepared);
  ASSERT_FALSE(Publish(*postJoin, prepared, message));
  EXPECT_EQ(port->Stages(), kAllStages);
  auto published = ASSERT_VALUE(Record());
  EXPECT_EQ(published.Stage, "reconciliation_published");
  EXPECT_EQ(published.Reconciliation, base::NullableBytes(message));
  EXPECT_EQ(published.WaitingObservation, waiting.WaitingObservation);
  EXPECT_EQ(published.CreatedAtMS, waiting.CreatedAtMS);

  auto retry = ASSERT_VALUE(postJoin->takePublishedStatus2Retry(Attachment()));
  ASSERT_TRUE(retry);
  EXPECT_RESULT_ERROR(postJoin->takePublishedStatus2Retry(Attachment()),
                      cspcompanionrecords::ErrStatus2RetryUnavailable);
  retry->Close();
  // A successful retry deletes the record.
  ASSERT_FALSE(postJoin->finishPostJoinLogin(Attachment(), true));
  EXPECT_EQ(Stage(), "none");
}

TEST_F(PostJoinStatus2Test, PreparationRefusesARegistrationNotInState4) {
  ASSERT_NO_FATAL_FAILURE(Enrolled());
  EXPECT_RESULT_ERROR(Prepare(*postJoin), ErrStatus2PreparationRejected);
  EXPECT_TRUE(port->Stages().empty());
  EXPECT_EQ(Stage(), "none");
  const base::Bytes core = Core();
  static const std::array<std::uint8_t, 32> zero{};
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  struct Row {
    const char* name;
    base::Context ctx;
    base::ByteView attachment;
    base::ByteView core;
    base::WallTime now;
  } rows[] = {
      {"ended context", ended, AttachmentBytes(), core, now},
      {"zero attachment", base::Context::Background(), base::ByteView(zero), core, now},
      {"short attachment", base::Context::Background(), AttachmentBytes().first(31), core, now},
      {"empty core", base::Context::Background(), AttachmentBytes(), {}, now},
      {"zero time", base::Context::Background(), AttachmentBytes(), core, base::WallTime()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_RESULT_ERROR(postJoin->PrepareStatus2(row.ctx, row.attachment, row.core, row.now),
                        ErrStatus2PreparationUnavailable);
  }
  EXPECT_TRUE(port->Stages().empty());
}

TEST_F(PostJoinStatus2Test, ALeftoverRecordRefusesTheFirstWriteAndKeepsState4) {
  ASSERT_NO_FATAL_FAILURE(PrimaryTaken());
  // An earlier coordination's record, of another route set.
  cspcompanionrecords::status2_testing::StageBytes bytes;
  cspvault::Store handle = pkg->vault();
  ASSERT_FALSE(cspcompanionrecords::putStatus2Recovery(
      handle, "", now,
      bytes.Write(cspcompanionrecords::kStageReleasePrepared, Attachment(),
                  cspcompanionrecords::status2_testing::RouteSet(9))));
  EXPECT_RESULT_ERROR(Prepare(*postJoin), ErrStatus2PreparationPersistenceRejected);
  EXPECT_EQ(port->RetriesOpened(), 0u);
  // Once the next start retired it, the same registration (still in state 4)
  // prepares.
  ASSERT_FALSE(cspcompanionrecords::reconcileInterruptedStatus2Recoveries(handle, now));
  auto prepared = ASSERT_VALUE(Prepare(*postJoin));
  EXPECT_EQ(Stage(), "endpoint_waiting");
}

TEST_F(PostJoinStatus2Test, PublicationTakesOnlyTheHeldReconciliationOnce) {
  ASSERT_NO_FATAL_FAILURE(PrimaryTaken());
  auto prepared = ASSERT_VALUE(Prepare(*postJoin));
  const base::Bytes message = Message(prepared);
  // A reconciliation with the same pieces that is not the one the
  // registration holds.
  auto pieces = std::make_shared<csppostjoin::preparedStatus2State>();
  ASSERT_FALSE(prepared.WithExtension(
      [&](base::ByteView core, base::ByteView, base::ByteView, base::ByteView observation) {
        pieces->core = base::ToBytes(core);
        pieces->waitingObservation = base::ToBytes(observation);
        return base::Error();
      }));
  const csppostjoin::PreparedStatus2Reconciliation other(pieces);
  EXPECT_ERROR(Publish(*postJoin, other, message), ErrStatus2PublicationRejected);
  EXPECT_ERROR(Publish(*postJoin, prepared, {}), ErrStatus2PublicationUnavailable);
  EXPECT_EQ(Stage(), "endpoint_waiting");

  const csppostjoin::PreparedStatus2Reconciliation copy = prepared;  // the login's copy
  ASSERT_FALSE(Publish(*postJoin, copy, message));
  EXPECT_ERROR(Publish(*postJoin, prepared, message), ErrStatus2PublicationRejected);
  EXPECT_EQ(Stage(), "reconciliation_published");
}

TEST_F(PostJoinStatus2Test, AnOversizeReconciliationLeavesStateAndRecord) {
  ASSERT_NO_FATAL_FAILURE(PrimaryTaken());
  auto prepared = ASSERT_VALUE(Prepare(*postJoin));
  const base::Bytes fits = Message(prepared);
  ASSERT_LT(fits.size(), cspcompanionrecords::kMaxStatus2Reconciliation);
  const base::Bytes over =
      Message(prepared, cspcompanionrecords::kMaxStatus2Reconciliation + 1 - fits.size());
  EXPECT_ERROR(Publish(*postJoin, prepared, over), ErrStatus2PublicationPersistenceRejected);
  EXPECT_EQ(Stage(), "endpoint_waiting");
  // Still state 6: no retry to take, and the same reconciliation publishes.
  EXPECT_RESULT_ERROR(postJoin->takePublishedStatus2Retry(Attachment()),
                      cspcompanionrecords::ErrStatus2RetryUnavailable);
  const base::Bytes exact =
      Message(prepared, cspcompanionrecords::kMaxStatus2Reconciliation - fits.size());
  ASSERT_FALSE(Publish(*postJoin, prepared, exact));
  EXPECT_EQ(Stage(), "reconciliation_published");
}

TEST_F(PostJoinStatus2Test, AFailedRetryOpeningRemovesTheRegistrationAndRetiresTheRecord) {
  ASSERT_NO_FATAL_FAILURE(PrimaryTaken());
  port->retryOpenError = ErrScriptedOpen;
  auto prepared = Prepare(*postJoin);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().Message(), kStatus2RetryEndpointUnavailable);
  EXPECT_EQ(port->Stages(), std::vector<std::string>{"release_prepared"});
  EXPECT_EQ(Stage(), "none") << "retired";
  EXPECT_TRUE(port->RetriesClosed());
  EXPECT_RESULT_ERROR(postJoin->takePublishedStatus2Retry(Attachment()),
                      cspcompanionrecords::ErrStatus2RetryUnavailable);
  EXPECT_FALSE(postJoin->finishPostJoinLogin(Attachment(), false));
  EXPECT_FALSE(Registered());
}

TEST_F(PostJoinStatus2Test, CloseWhileTheRetryEndpointOpensLeavesTheRecordForTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(PrimaryTaken());
  port->afterRetryOpen = [this] { postJoin->Close(); };
  EXPECT_RESULT_ERROR(Prepare(*postJoin), ErrStatus2RetryPublicationRejected);
  ASSERT_EQ(port->RetriesOpened(), 1u);
  EXPECT_TRUE(port->RetriesClosed());
  EXPECT_EQ(port->retirements.load(), 0) << "the clean-up found no entry";
  EXPECT_EQ(Stage(), "endpoint_waiting");
}

// A clean-up that cannot take the time or retire the record closes the
// owner; the error names the preparation's failure first, then the
// clean-up's, in that order, and the record waits for the next start.
struct CleanUpRow {
  const char* name;
  base::Error sampledWallError;
  base::Error retireError;
  std::vector<std::string> texts;  // in the order they must appear
  int retirements;
};
void PrintTo(const CleanUpRow& row, std::ostream* os) { *os << row.name; }

class PostJoinStatus2CleanUpTest : public PostJoinStatus2Test,
                                   public ::testing::WithParamInterface<CleanUpRow> {};

TEST_P(PostJoinStatus2CleanUpTest, ClosesTheOwnerAndJoinsTheTextsInOrder) {
  const CleanUpRow& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(PrimaryTaken());
  port->retryOpenError = ErrScriptedOpen;
  port->sampledWallError = row.sampledWallError;
  port->retireError = row.retireError;
  auto prepared = Prepare(*postJoin);
  ASSERT_FALSE(prepared);
  const std::string text = prepared.error().Message();
  std::size_t at = 0;
  for (const std::string& want : row.texts) {
    const auto found = text.find(want, at);
    ASSERT_NE(found, std::string::npos) << want << " after " << at << " in " << text;
    at = found + want.size();
  }
  EXPECT_TRUE(base::Is(prepared.error(), row.sampledWallError ? ErrStatus2CleanupTimeUnavailable
                                                              : ErrStatus2CleanupFailed));
  if (row.retireError) {
    EXPECT_TRUE(base::Is(prepared.error(), row.retireError));
  }
  EXPECT_EQ(port->retirements.load(), row.retirements);
  // Closed: it opens nothing more.
  EXPECT_RESULT_ERROR(postJoin->enrollment(Attachment(), e->agent, e->companion),
                      cspcompanionrecords::ErrPostJoinEnrollmentUnavailable);
  EXPECT_EQ(Stage(), "release_prepared") << "left for the next start";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PostJoinStatus2CleanUpTest,
    ::testing::Values(CleanUpRow{"NoSampledTime",
                                 ErrScriptedSample,
                                 {},
                                 {std::string(kStatus2RetryEndpointUnavailable),
                                  ErrStatus2CleanupTimeUnavailable.Message()},
                                 0},
                      CleanUpRow{
                          "RetirementRefused",
                          {},
                          ErrScriptedRetirement,
                          {std::string(kStatus2RetryEndpointUnavailable),
                           ErrStatus2CleanupFailed.Message(), ErrScriptedRetirement.Message()},
                          1}),
    [](const ::testing::TestParamInfo<CleanUpRow>& info) { return std::string(info.param.name); });

TEST_F(PostJoinStatus2Test, TheMobileCoordinatorClaimsThePrimaryFirst) {
  ASSERT_NO_FATAL_FAILURE(Enrolled());
  mobilePostJoinStatus2Coordinator mobile(postJoin);
  ASSERT_TRUE(port->primary);
  auto prepared = ASSERT_VALUE(Prepare(mobile));
  EXPECT_EQ(port->primary->closes.load(), 1) << "the primary endpoint was retired";
  EXPECT_RESULT_ERROR(postJoin->takePrimaryWaiting(Attachment()),
                      cspcompanionrecords::ErrPrimaryWaitingUnavailable);
  ASSERT_FALSE(Publish(mobile, prepared, Message(prepared)));
  EXPECT_EQ(port->Stages(), kAllStages);
  EXPECT_TRUE(ASSERT_VALUE(postJoin->takePublishedStatus2Retry(Attachment())));
}

TEST_F(PostJoinStatus2Test, TheMobileCoordinatorRefusesOutsideState3AndWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(PrimaryTaken());
  mobilePostJoinStatus2Coordinator mobile(postJoin);
  EXPECT_RESULT_ERROR(Prepare(mobile), ErrMobileStatus2PreparationRejected);
  EXPECT_TRUE(port->Stages().empty());
  EXPECT_EQ(Stage(), "none");
  mobilePostJoinStatus2Coordinator none(nullptr);
  EXPECT_RESULT_ERROR(Prepare(none), ErrMobileStatus2PreparationRejected);
  EXPECT_ERROR(Publish(none, csppostjoin::PreparedStatus2Reconciliation(), base::Bytes(8, 1)),
               ErrMobileStatus2PublicationRejected);
}

TEST_F(PostJoinStatus2Test, AFailedPrimaryRetirementKeepsState4) {
  port->primaryCloseError = ErrScriptedOpen;
  ASSERT_NO_FATAL_FAILURE(Enrolled());
  EXPECT_ERROR(postJoin->claimMobilePrimary(Attachment()), ErrMobilePrimaryRetirementFailed);
  EXPECT_ERROR(postJoin->claimMobilePrimary(Attachment()), ErrMobilePrimaryRejected);
  // State 4: the owner's own preparation goes on.
  ASSERT_TRUE(Prepare(*postJoin));
  EXPECT_EQ(Stage(), "endpoint_waiting");
}

// Close racing a preparation and its publication once the retry endpoint is
// open (wherever it lands among the later steps): whatever wins, no retry
// endpoint stays open and a publication that lost leaves no record beyond
// "endpoint_waiting".
TEST_F(PostJoinStatus2Test, CloseRacingPreparationLeavesNoEndpointOpen) {
  ASSERT_NO_FATAL_FAILURE(PrimaryTaken());
  std::latch opening(1);
  port->afterRetryOpen = [&] { opening.count_down(); };
  base::Result<csppostjoin::PreparedStatus2Reconciliation> prepared =
      base::Fail(base::Error::Fixed("not run"));
  base::Error published = base::Error::Fixed("not run");
  std::jthread login([&] {
    prepared = Prepare(*postJoin);
    if (prepared) published = Publish(*postJoin, *prepared, Message(*prepared));
  });
  opening.wait();
  postJoin->Close();
  login.join();
  ASSERT_EQ(port->RetriesOpened(), 1u);
  EXPECT_TRUE(port->RetriesClosed());
  if (published) {
    EXPECT_NE(Stage(), "reconciliation_published");
  }
  EXPECT_RESULT_ERROR(postJoin->takePublishedStatus2Retry(Attachment()),
                      cspcompanionrecords::ErrStatus2RetryUnavailable);
}

}  // namespace
}  // namespace csplocalpackage
