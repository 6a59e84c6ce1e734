#include "companion/cspsessionhosts/maintenance_join_admission.h"

#include <gtest/gtest.h>

#include "companion/cspsessionhosts/maintenance_continuation_testing.h"
#include "testkit/error_assert.h"

namespace cspsessionhosts {
namespace {

using testing::ContinuationScene;
using testing::kContinuationNowMS;
using namespace std::chrono_literals;

base::WallTime At(std::int64_t offsetMS) {
  return base::WallTime::FromUnixMillis(kContinuationNowMS + offsetMS);
}

struct AdmissionScene : ContinuationScene {
  maintenanceJoinAdmission admission{store, active};
  base::Error Authenticate(int i = 0) {
    return admission.authenticate(owner.ctx, Intent(i), now, join.AgentBinding());
  }
};

TEST(MaintenanceJoinAdmission, AnUnknownIntentIsAnOrdinaryJoin) {
  AdmissionScene s;
  ASSERT_TRUE(s.Prepare(0));
  EXPECT_FALSE(s.Authenticate(5));
  cspsupervisor::ConsentRequest request;
  request.AuthorizationExpiry = At(3600000);
  auto [continued, err] = s.admission.constrain(s.now, request);
  EXPECT_FALSE(continued);
  EXPECT_FALSE(err);
  EXPECT_EQ(request.AuthorizationExpiry, At(3600000));
  EXPECT_FALSE(s.admission.associate(ContinuationScene::Attachment(0), s.Consent()));
  EXPECT_FALSE(s.store.boundTo(ContinuationScene::Attachment(0)));
  s.admission.close();
  // The prepared continuation was not touched.
  EXPECT_TRUE(s.Reserve(0).continuation);
}

TEST(MaintenanceJoinAdmission, ATombstonedIntentFailsTheAdmissionForGood) {
  AdmissionScene s;
  ASSERT_TRUE(
      s.store.abortPrepared({ContinuationScene::Token(0), "source-0",
                             ContinuationScene::Generation(0), base::ToHex(s.IntentDigest(0))}));
  EXPECT_ERROR(s.Authenticate(0), ErrMaintenanceContinuationUnavailable);
  EXPECT_ERROR(s.Authenticate(5), ErrMaintenanceContinuationUnavailable);  // even an ordinary one
  cspsupervisor::ConsentRequest request;
  request.AuthorizationExpiry = At(60000);
  EXPECT_ERROR(s.admission.constrain(s.now, request).second, ErrMaintenanceContinuationUnavailable);
  EXPECT_ERROR(s.admission.associate(ContinuationScene::Attachment(0), s.Consent()),
               ErrMaintenanceContinuationUnavailable);
}

TEST(MaintenanceJoinAdmission, ARefusedEnrollmentGivesTheReservationBack) {
  AdmissionScene s;
  ASSERT_TRUE(s.Prepare(0));
  s.claimant->Refuse();
  EXPECT_ERROR(s.Authenticate(0), ErrMaintenanceContinuationUnavailable);
  s.claimant->Answer(1h);
  // Retired: the agent cannot try again with the same intent.
  maintenanceJoinAdmission again(s.store, s.active);
  EXPECT_ERROR(again.authenticate(s.owner.ctx, s.Intent(0), s.now, s.join.AgentBinding()),
               ErrMaintenanceContinuationUnavailable);
}

TEST(MaintenanceJoinAdmission, TheConsentIsCappedToWhatTheContinuationHasLeft) {
  struct Case {
    const char* name;
    base::WallTime requested;
    base::WallTime want;
  };
  const Case cases[] = {
      {"one hour is capped to the source's expiry", At(3600000), At(300000)},
      {"two minutes are kept", At(120000), At(120000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionScene s;
    auto r = s.Request(0);
    r.sourceExpiryMS = kContinuationNowMS + 300000;         // 5 minutes
    auto doc = testing::MaintenancePolicyDocument(600000);  // 10 minutes left
    r.policy = base::Bytes(doc.begin(), doc.end());
    ASSERT_TRUE(s.Prepare(r, ContinuationScene::RequestDigest(0)));
    ASSERT_FALSE(s.Authenticate(0));
    cspsupervisor::ConsentRequest request;
    request.AuthorizationExpiry = c.requested;
    auto [continued, err] = s.admission.constrain(s.now, request);
    EXPECT_TRUE(continued);
    EXPECT_FALSE(err) << err;
    EXPECT_EQ(request.AuthorizationExpiry, c.want);
  }
}

TEST(MaintenanceJoinAdmission, TheCapFollowsTheRemainingLifetimeInWholeMilliseconds) {
  AdmissionScene s;
  ASSERT_TRUE(s.Prepare(0));  // 100 s lifetime
  ASSERT_FALSE(s.Authenticate(0));
  s.clock->Advance(40s + 500us);
  cspsupervisor::ConsentRequest request;
  request.AuthorizationExpiry = At(3600000);
  auto [continued, err] = s.admission.constrain(s.now, request);
  EXPECT_TRUE(continued);
  EXPECT_FALSE(err);
  EXPECT_EQ(request.AuthorizationExpiry, At(59999));
}

TEST(MaintenanceJoinAdmission, ConstrainRefusals) {
  {
    AdmissionScene s;  // a zero request expiry
    ASSERT_TRUE(s.Prepare(0));
    ASSERT_FALSE(s.Authenticate(0));
    cspsupervisor::ConsentRequest request;
    auto [continued, err] = s.admission.constrain(s.now, request);
    EXPECT_TRUE(continued);
    EXPECT_ERROR(err, ErrMaintenanceContinuationUnavailable);
  }
  {
    AdmissionScene s;  // the lifetime runs out during the Join
    ASSERT_TRUE(s.Prepare(0));
    ASSERT_FALSE(s.Authenticate(0));
    s.clock->Advance(100s);
    cspsupervisor::ConsentRequest request;
    request.AuthorizationExpiry = At(60000);
    auto [continued, err] = s.admission.constrain(s.now, request);
    EXPECT_TRUE(continued);
    EXPECT_ERROR(err, ErrMaintenanceContinuationUnavailable);
    EXPECT_EQ(request.AuthorizationExpiry, At(60000));
  }
}

TEST(MaintenanceJoinAdmission, ARunEndingBeforeAdoptionRetiresTheContinuation) {
  AdmissionScene s;
  ASSERT_TRUE(s.Prepare(0));
  ASSERT_FALSE(s.Authenticate(0));
  EXPECT_ERROR(s.Authenticate(0), ErrMaintenanceContinuationUnavailable);  // one per run
  ASSERT_FALSE(s.admission.associate(ContinuationScene::Attachment(0), s.Consent()));
  auto bound = s.store.boundTo(ContinuationScene::Attachment(0));
  ASSERT_TRUE(bound);
  s.admission.close();
  EXPECT_TRUE(bound->retired);
}

}  // namespace
}  // namespace cspsessionhosts
