#include "companion/cspsessionhosts/maintenance_login_access.h"

#include <gtest/gtest.h>

#include "base/testing/manual_clock.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/cspcompanionruntime/host_runtime_testing.h"
#include "companion/cspcompanionruntime/login_host_bindings.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsessionhosts/local_access_table.h"
#include "companion/cspsessionhosts/maintenance_continuation_testing.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"

namespace cspsessionhosts {
namespace {

using Peer = attachsupervisor::CompanionSupervisorTestPeer;

// A real runtime whose continuations hold one continuation bound to an
// authorised attachment (id 1) of the supervisor's current boot.
class ContinuedLoginTest : public cspsupervisor::testing_util::VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    auto started = ASSERT_VALUE(cspcompanionruntime::testing::StartHostRuntime(
        cspcompanionruntime::testing::HostRuntimeKind::kReal,
        {.MaximumAttachments = 2, .CooperativePilot = true, .Revision = 3}, store,
        persistence.get(), clock, wall));
    close = started.close;
    runtime = std::dynamic_pointer_cast<cspcompanionruntime::Runtime>(started.runtime);
    ASSERT_NE(runtime, nullptr);
    sup = runtime->supervisor();
    scene.target = &runtime->continuations();
    runtime->continuations().installClaimant(scene.claimant);
    attachment = Peer::File(*sup, 1, &consent);
    ASSERT_TRUE(attachment);
    continuation = scene.Enrolled(0);
    ASSERT_TRUE(continuation);
    ASSERT_FALSE(
        runtime->continuations().bindAttachment(continuation, attachment->ID.bytes(), consent));
  }
  void TearDown() override {
    if (close) close();
    runtime.reset();
    VaultTest::TearDown();
  }

  csploginflow::OfferSummary Summary() const {
    csploginflow::OfferSummary s;
    s.AttachmentID = attachment->ID.bytes();
    s.ChannelSlotID.fill(0x5e);
    s.Generation = 1;
    s.ExpiresAt = base::WallTime::FromUnixMillis(testing::kContinuationNowMS + 60000);
    return s;
  }
  CooperativeCandidateOverview Candidate() const {
    auto c = cooperativeCandidateOverview(&consent, attachment->BootGeneration, attachment->ID,
                                          attachment->Proposal);
    c.ControllerFingerprint = c.ControllerIdentity;
    c.Profile = "link_login_v1";
    return c;
  }
  continuedLogin Login(const csploginflow::OfferSummary& s, const CooperativeCandidateOverview& c) {
    return continuedLoginAccess(runtime->continuations(), *sup, scene.now, s, c);
  }
  // Adopts the continuation through a channel of the attachment.
  bool Adopt() {
    auto b = Channel();
    auto policy = runtime->continuations().policyForBinding(
        scene.owner.ctx, policyCtx.ctx,
        [] { return base::WallTime::FromUnixMillis(1750000100000); }, nullptr, b);
    return policy && *policy;
  }
  // Remembers the login's local access as the Login host would.
  base::Error Remember(bool agent, const char* media) {
    auto s = Summary();
    s.ExpiresAt = base::WallTime::FromUnixMillis(1750000200000);
    csplocalaccess::Session session;
    session.Policy.Agent = agent;
    session.Policy.Media = media;
    session.ConnectionLabel = *localLoginLabel(s, Candidate());
    return runtime->localAccess().rememberLocalAccess(session, s, Candidate(), wall.Now());
  }
  attachsupervisor::CommittedApplicationBinding Channel() const {
    attachsupervisor::CommittedApplicationBinding b;
    b.AttachmentID = attachment->ID;
    attachsupervisor::ChannelID::Array channel{};
    channel.fill(0x31);
    b.ChannelID = attachsupervisor::ChannelID(channel);
    auto& s = b.Snapshot;
    s.AttachmentID = attachment->ID;
    s.GrantVersion = consent.GrantVersion;
    s.ConsentRecordHash = consent.ConsentRecordHash;
    s.EffectiveGrantHash = consent.GrantHash;
    s.BootGeneration = attachment->BootGeneration;
    attachsupervisor::ChannelSlotID::Array slot{};
    slot.fill(0x5e);
    s.ChannelSlotID = attachsupervisor::ChannelSlotID(slot);
    s.ChannelGeneration = 1;
    s.AuthorizationExpiry = consent.AuthorizationExpiry;
    return b;
  }

  base::ManualContinuousClock clock{base::ContinuousTime::FromNanos(9'000'000'000)};
  // The runtime's own time lies inside the attachment's consent.
  base::ManualWallClock wall{base::WallTime::FromUnixMillis(1750000100000)};
  std::function<void()> close;
  std::shared_ptr<cspcompanionruntime::Runtime> runtime;
  std::shared_ptr<attachsupervisor::CompanionSupervisor> sup;
  testing::ContinuationScene scene;
  const cspsupervisor::EffectiveConsent consent = attachsupervisor::testing_util::CompleteConsent();
  std::shared_ptr<attachsupervisor::AttachmentContext> attachment;
  std::shared_ptr<maintenanceContinuation> continuation;
  base::CancelableContext policyCtx = base::WithCancel(base::Context::Background());

 public:
  void Expect(bool agent, const char* media, bool withConfirmer, bool built);
};

TEST_F(ContinuedLoginTest, ALoginOfAnotherAttachmentIsNotContinued) {
  auto s = Summary();
  s.AttachmentID.fill(0x02);
  auto got = Login(s, Candidate());
  EXPECT_FALSE(got.continued);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.session, csplocalaccess::Session{});
}

TEST_F(ContinuedLoginTest, TheContinuationGrantsTheAgentWithoutMedia) {
  auto got = Login(Summary(), Candidate());
  ASSERT_FALSE(got.error) << got.error;
  EXPECT_TRUE(got.continued);
  EXPECT_TRUE(got.session.Policy.Agent);
  EXPECT_EQ(got.session.Policy.Media, "none");
  EXPECT_FALSE(got.session.ConnectionReceipt);
  EXPECT_EQ(got.session.ConnectionLabel, *localLoginLabel(Summary(), Candidate()));
}

TEST_F(ContinuedLoginTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(csploginflow::OfferSummary&, CooperativeCandidateOverview&)> change;
  };
  const Case cases[] = {
      {"retires another attachment", [](auto& s, auto&) { s.RetiredAttachmentID.fill(0x03); }},
      {"another candidate", [](auto&, auto& c) { c.Profile = "other"; }},
      {"another consent record", [](auto&, auto& c) { c.ConsentRecordHash[0] ^= 1; }},
      {"no generation", [](auto& s, auto&) { s.Generation = 0; }},
      {"offer expired",
       [](auto& s, auto&) {
         s.ExpiresAt = base::WallTime::FromUnixMillis(testing::kContinuationNowMS);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Summary();
    auto candidate = Candidate();
    c.change(s, candidate);
    auto got = Login(s, candidate);
    EXPECT_TRUE(got.continued);
    EXPECT_ERROR(got.error, ErrMaintenanceContinuationUnavailable);
    EXPECT_EQ(got.session, csplocalaccess::Session{});
  }
}

TEST_F(ContinuedLoginTest, AfterTheConnectionWasMarkedReadyOnlyAnAdoptedContinuationGrants) {
  scene.current = false;  // the publication is no longer current
  EXPECT_ERROR(Login(Summary(), Candidate()).error, ErrMaintenanceContinuationUnavailable);
  scene.current = true;
  ASSERT_TRUE(Adopt());
  scene.current = false;
  auto got = Login(Summary(), Candidate());
  EXPECT_FALSE(got.error) << got.error;
  EXPECT_TRUE(got.session.Policy.Agent);
  // Closing the runtime's continuations ends the adopted state, and the grant.
  runtime->continuations().close();
  EXPECT_ERROR(Login(Summary(), Candidate()).error, ErrMaintenanceContinuationUnavailable);
}

class RecordingConfirmer final : public maintenanceActionConfirmer {
 public:
  base::Result<cspactionpolicy::Choice> ConfirmMaintenanceAction(
      const base::Context&, const std::string&,
      const cspactionpolicy::LocalActionPrompt&) override {
    return cspactionpolicy::Choice("ONCE");
  }
};

TEST_F(ContinuedLoginTest, AChannelOfAnotherAttachmentGetsNoMaintenancePolicy) {
  auto b = Channel();
  b.AttachmentID = attachsupervisor::AttachmentID(testing::ContinuationScene::Attachment(9));
  auto got = maintenanceActionPolicy(*runtime, runtime->continuations(), scene.owner.ctx,
                                     policyCtx.ctx, std::make_shared<RecordingConfirmer>(), b);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(*got);
}

// The Login hosts of a package ask the runtime's own continuations: the
// same answers as the runtime gives, none for a channel of another
// attachment, and refusals once its continuations closed.
TEST_F(ContinuedLoginTest, TheRuntimesLoginHostMaintenanceAsksItsContinuations) {
  auto maintenance = cspcompanionruntime::NewRuntimeLoginHostMaintenance(runtime);
  auto got = maintenance->continuedLoginAccess(scene.now, Summary(), Candidate());
  ASSERT_FALSE(got.error) << got.error;
  EXPECT_TRUE(got.continued);
  EXPECT_EQ(got.session, Login(Summary(), Candidate()).session);

  auto other = Channel();
  other.AttachmentID = attachsupervisor::AttachmentID(testing::ContinuationScene::Attachment(9));
  auto none = maintenance->maintenanceActionPolicy(scene.owner.ctx, policyCtx.ctx, nullptr, other);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  auto policy =
      maintenance->maintenanceActionPolicy(scene.owner.ctx, policyCtx.ctx, nullptr, Channel());
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_TRUE(*policy);

  runtime->continuations().close();
  EXPECT_ERROR(maintenance->continuedLoginAccess(scene.now, Summary(), Candidate()).error,
               ErrMaintenanceContinuationUnavailable);
  EXPECT_RESULT_ERROR(
      maintenance->maintenanceActionPolicy(scene.owner.ctx, policyCtx.ctx, nullptr, Channel()),
      ErrMaintenanceContinuationUnavailable);
}

// Each row on a fresh runtime: the first channel adopts or is refused.
void ContinuedLoginTest::Expect(bool agent, const char* media, bool withConfirmer, bool built) {
  ASSERT_FALSE(Remember(agent, media));
  std::shared_ptr<maintenanceActionConfirmer> confirmer;
  if (withConfirmer) confirmer = std::make_shared<RecordingConfirmer>();
  auto got = maintenanceActionPolicy(*runtime, runtime->continuations(), scene.owner.ctx,
                                     policyCtx.ctx, confirmer, Channel());
  if (built) {
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got);
    EXPECT_TRUE(continuation->adopted);
  } else {
    EXPECT_RESULT_ERROR(got, ErrMaintenanceContinuationUnavailable);
    EXPECT_FALSE(continuation->adopted);
  }
}
void ExpectPolicy(ContinuedLoginTest& t, bool agent, const char* media, bool withConfirmer,
                  bool built) {
  t.Expect(agent, media, withConfirmer, built);
}

TEST_F(ContinuedLoginTest, ViewWithTheAgentAllowedGetsLocalConfirmation) {
  ExpectPolicy(*this, true, "view", true, true);
}
TEST_F(ContinuedLoginTest, AnAgentNotAllowedIsRefusedWhenAConfirmerIsPresent) {
  ExpectPolicy(*this, false, "view", true, false);
}
TEST_F(ContinuedLoginTest, WithoutAConfirmerTheLocalAccessIsNotAsked) {
  ExpectPolicy(*this, false, "view", false, true);
}

}  // namespace
}  // namespace cspsessionhosts
