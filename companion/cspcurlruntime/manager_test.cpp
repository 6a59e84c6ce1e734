// The attachment lifecycle across the broker and the real supervisor.
#include "companion/cspcurlruntime/manager.h"

#include <gtest/gtest.h>

#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/cspcurlruntime/identities.h"
#include "companion/cspcurlruntime/manager_testing.h"

namespace cspcurlruntime {
namespace {

using attachsupervisor::AttachmentState;
using cspcurl::testing::AtMS;
using namespace std::chrono_literals;
using testing_util::ManagerTest;

class ManagerLifecycleTest : public ManagerTest {};

TEST_F(ManagerLifecycleTest, NewNeedsBothSidesAndARunningBoot) {
  EXPECT_RESULT_ERROR(Manager::New(nullptr, supervisor), ErrSupervisorRuntime);
  EXPECT_RESULT_ERROR(Manager::New(broker, nullptr), ErrSupervisorRuntime);
  ASSERT_FALSE(supervisor->EmergencyStop("local_runtime_stop"));
  EXPECT_RESULT_ERROR(Manager::New(broker, supervisor), ErrSupervisorBoot);
}

TEST_F(ManagerLifecycleTest, EachStepMovesTheBrokerFirstAndThenTheSupervisor) {
  const std::uint64_t t = kStartMS + 1000;
  const cspcurl::Descriptor d = IssueAt(t);
  const AttachmentID id = testing_util::IDOf(d);
  EXPECT_EQ(RecordState(id), cspcurl::kIssued);
  auto a = SupervisorAttachment(id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), AttachmentState::kProposed);
  auto [record, found] = broker->StatusLocal(id);
  ASSERT_TRUE(found);
  EXPECT_EQ(a->Proposal.Profile, "raw_tls_pinned_v1");
  EXPECT_EQ(a->Proposal.ControllerName, "Field Laptop");
  EXPECT_EQ(a->Proposal.ControllerIdentity, descriptorBearerIdentity(record));
  EXPECT_EQ(a->Proposal.RequestedGrantHash,
            ASSERT_VALUE(requestedGrantHash(record.RequestedCapabilities)));
  EXPECT_EQ(a->Proposal.ReconnectWindow, 120s);
  EXPECT_EQ(a->Proposal.AuthorizationExpiry,
            base::WallTime::FromUnixMillis(static_cast<std::int64_t>(t + 8 * 3600 * 1000)));

  const AttachmentID redeemed = ASSERT_VALUE(manager->Redeem(d, Serving(), AtMS(t + 1)));
  EXPECT_EQ(redeemed, id);
  EXPECT_EQ(RecordState(id), cspcurl::kAwaitingLocal);
  EXPECT_EQ(a->State(), AttachmentState::kAwaitingLocalY);
  EXPECT_EQ(a->pendingTranscript(), descriptorTranscript(broker->StatusLocal(id).first));

  const auto bearer = ASSERT_VALUE(manager->AuthorizeLocal(id, Consent(id, t + 2), AtMS(t + 2)));
  EXPECT_EQ(RecordState(id), cspcurl::kAuthorizedAwaitingChannel);
  EXPECT_EQ(a->State(), AttachmentState::kAuthorizedAwaitingChannel);
  EXPECT_EQ(bearer.Capabilities, (std::vector<std::string>{"companion.exec", "companion.files"}));

  auto ctx = ASSERT_VALUE(manager->Authenticate(bearer, Serving(), AtMS(t + 3)));
  EXPECT_EQ(RecordState(id), cspcurl::kConnected);
  EXPECT_EQ(a->State(), AttachmentState::kConnected);
  EXPECT_EQ(ctx->AttachmentID(), id);

  ASSERT_FALSE(manager->Revoke(id, "local_revocation", AtMS(t + 4)));
  EXPECT_EQ(RecordState(id), cspcurl::kRevoked);
  EXPECT_EQ(a->State(), AttachmentState::kRevoked);
  EXPECT_EQ(ctx->AttachmentID(), AttachmentID{});
}

TEST_F(ManagerLifecycleTest, ARefusingReviewLeavesTheRecordRevokedAndNoSupervisorAttachment) {
  EXPECT_RESULT_ERROR(
      manager->IssueWithProposalReview(Request(kStartMS), Controller(), nullptr, AtMS(kStartMS)),
      ErrReviewRequired);
  AttachmentID shownID{};
  attachsupervisor::AttachmentProposal shown;
  const ProposalReview review = [&](const AttachmentID& id,
                                    const attachsupervisor::AttachmentProposal& p) {
    shownID = id;
    shown = p;
    return base::Error::New("the reviewer's own words");
  };
  auto d =
      manager->IssueWithProposalReview(Request(kStartMS), Controller(), review, AtMS(kStartMS));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "raw Curl proposal review rejected");
  EXPECT_TRUE(base::Is(d.error(), ErrReviewRejected));
  EXPECT_EQ(RecordState(shownID), cspcurl::kRevoked);
  EXPECT_EQ(SupervisorAttachment(shownID), nullptr);
  EXPECT_EQ(shown.Profile, "raw_tls_pinned_v1");

  // An accepting review lets the issue through.
  auto accepted = manager->IssueWithProposalReview(
      Request(kStartMS), Controller(),
      [](const AttachmentID&, const attachsupervisor::AttachmentProposal&) {
        return base::Error();
      },
      AtMS(kStartMS));
  ASSERT_TRUE(accepted) << testkit::ErrorOf(accepted);
  EXPECT_EQ(SupervisorAttachment(testing_util::IDOf(*accepted))->State(),
            AttachmentState::kProposed);
}

TEST_F(ManagerLifecycleTest, ASupervisorRefusalIsJoinedAndTheRecordRevoked) {
  const AttachmentID first = testing_util::IDOf(IssueAt(kStartMS));
  // One attachment is active and the limit is one.
  auto d = manager->Issue(Request(kStartMS), Controller(), AtMS(kStartMS));
  EXPECT_RESULT_ERROR(d, attachsupervisor::ErrAttachmentLimitReached);
  auto all = ASSERT_VALUE(curlVault->LoadAll());
  ASSERT_EQ(all.size(), 2u);
  for (const auto& r : all)
    EXPECT_EQ(r.State,
              cspcurl::first32(r.AttachmentID) == first ? cspcurl::kIssued : cspcurl::kRevoked);
}

TEST_F(ManagerLifecycleTest, IssueRefusals) {
  ControllerMetadata noName = Controller();
  noName.Name.clear();
  ControllerMetadata low = Controller();
  low.PublicID = cspidentity::PublicID(99999999);
  ControllerMetadata high = Controller();
  high.PublicID = cspidentity::PublicID(1000000000);
  ControllerMetadata realm = Controller();
  realm.Realm = cspidentity::Realm("");
  for (const auto& c : {noName, low, high, realm})
    EXPECT_RESULT_ERROR(manager->Issue(Request(kStartMS), c, AtMS(kStartMS)),
                        ErrControllerMetadata);
  EXPECT_RESULT_ERROR(manager->Issue(Request(kStartMS), Controller(), Instant{}),
                      ErrControllerMetadata);

  cspcurl::IssueRequest otherBoot = Request(kStartMS);
  otherBoot.Binding.BootGeneration[0] ^= 1;
  EXPECT_RESULT_ERROR(manager->Issue(otherBoot, Controller(), AtMS(kStartMS)), ErrDescriptorBoot);
  EXPECT_TRUE(ASSERT_VALUE(curlVault->LoadAll()).empty());
}

TEST_F(ManagerLifecycleTest, AWallClockPastTheRedeemTimeMakesTheCommitFail) {
  wall.Set(base::WallTime::FromUnixMillis(static_cast<std::int64_t>(kStartMS + 300000)));
  auto d = manager->Issue(Request(kStartMS), Controller(), AtMS(kStartMS));
  EXPECT_RESULT_ERROR(d, cspcurl::ErrNotPublishable);
  auto all = ASSERT_VALUE(curlVault->LoadAll());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].State, cspcurl::kRevoked);
  EXPECT_EQ(SupervisorAttachment(cspcurl::first32(all[0].AttachmentID)), nullptr);
}

TEST_F(ManagerLifecycleTest, RedeemOnAnotherBootIsRefusedBeforeTheBroker) {
  const cspcurl::Descriptor d = IssueAt(kStartMS);
  cspcurl::Binding other = Serving();
  other.BootGeneration[3] ^= 0x80;
  EXPECT_RESULT_ERROR(manager->Redeem(d, other, AtMS(kStartMS + 1)), ErrRuntimeUnavailable);
  EXPECT_EQ(RecordState(testing_util::IDOf(d)), cspcurl::kIssued);
}

TEST_F(ManagerLifecycleTest, ConsentMustNameTheRecordsExactExpiry) {
  const AttachmentID id = RedeemedAt(kStartMS);
  const std::uint64_t t = kStartMS + 2;
  auto request = [&](std::int64_t offsetMS) {
    auto r = Consent(id, t);
    auto moved = r.AuthorizationExpiry.Add(std::chrono::milliseconds(offsetMS));
    EXPECT_TRUE(moved);
    if (moved) r.AuthorizationExpiry = *moved;
    return r;
  };
  EXPECT_RESULT_ERROR(manager->AuthorizeLocal(id, request(1), AtMS(t)), ErrConsentBinding);
  EXPECT_RESULT_ERROR(manager->AuthorizeLocal(id, request(-1), AtMS(t)), ErrConsentBinding);
  // At the expiry instant itself.
  const std::uint64_t expiry = broker->StatusLocal(id).first.AbsoluteExpiresAtMS;
  EXPECT_RESULT_ERROR(manager->AuthorizeLocal(id, request(0), AtMS(expiry)), ErrConsentBinding);
  auto unbounded = request(0);
  unbounded.Lifetime = "until_local_revocation";
  EXPECT_RESULT_ERROR(manager->AuthorizeLocal(id, unbounded, AtMS(t)), ErrBoundedConsent);
  EXPECT_RESULT_ERROR(manager->AuthorizeLocal(id, request(0), Instant{}), ErrBoundedConsent);

  EXPECT_EQ(RecordState(id), cspcurl::kAwaitingLocal);
  EXPECT_EQ(SupervisorAttachment(id)->State(), AttachmentState::kAwaitingLocalY);
  EXPECT_TRUE(manager->AuthorizeLocal(id, request(0), AtMS(t)));
}

TEST_F(ManagerLifecycleTest, ABrokerRefusalAfterTheConsentRevokesBothSides) {
  const AttachmentID id = RedeemedAt(kStartMS);
  auto a = SupervisorAttachment(id);
  ASSERT_TRUE(a);
  auto request = Consent(id, kStartMS + 2);
  // Above the descriptor's capability ceiling: the supervisor consents, the
  // broker refuses.
  request.EffectiveCapabilities = {"companion.admin", "companion.exec"};
  EXPECT_RESULT_ERROR(manager->AuthorizeLocal(id, request, AtMS(kStartMS + 2)),
                      cspcurl::ErrLocalAuthorizationUnavailable);
  EXPECT_EQ(RecordState(id), cspcurl::kRevoked);
  EXPECT_EQ(a->State(), AttachmentState::kRevoked);
  EXPECT_EQ(attachsupervisor::AttachmentContextTestPeer::Fields(*a).TerminalReason,
            "curl_composition_failed");
}

TEST_F(ManagerLifecycleTest, DenialAndRevocationNeedAReason) {
  const AttachmentID id = RedeemedAt(kStartMS);
  auto a = SupervisorAttachment(id);
  ASSERT_TRUE(a);
  EXPECT_TRUE(base::Is(manager->DenyLocal(id, "", AtMS(kStartMS + 2)), ErrDenial));
  EXPECT_TRUE(base::Is(manager->Revoke(id, "", AtMS(kStartMS + 2)), ErrRevocation));
  EXPECT_EQ(RecordState(id), cspcurl::kAwaitingLocal);
  EXPECT_EQ(a->State(), AttachmentState::kAwaitingLocalY);

  ASSERT_FALSE(manager->DenyLocal(id, "local_curl_consent_denied", AtMS(kStartMS + 2)));
  EXPECT_EQ(RecordState(id), cspcurl::kDenied);
  EXPECT_EQ(a->State(), AttachmentState::kDenied);
}

TEST_F(ManagerLifecycleTest, RevokeSucceedsWhenTheSupervisorEndedTheAttachmentAlready) {
  const AttachmentID id = RedeemedAt(kStartMS);
  auto a = SupervisorAttachment(id);
  ASSERT_FALSE(supervisor->Revoke(attachsupervisor::AttachmentID(id), "elsewhere"));
  EXPECT_FALSE(manager->Revoke(id, "local_revocation", AtMS(kStartMS + 2)));
  EXPECT_EQ(RecordState(id), cspcurl::kRevoked);
  EXPECT_EQ(attachsupervisor::AttachmentContextTestPeer::Fields(*a).TerminalReason, "elsewhere");
}

TEST_F(ManagerLifecycleTest, ExpiryWithNothingDue) {
  (void)IssueAt(kStartMS);
  auto pass = manager->ExpireAttachments(AtMS(kStartMS + 1));
  EXPECT_TRUE(pass.Expired.empty());
  EXPECT_FALSE(pass.Err);
  EXPECT_EQ(manager->Expire(AtMS(kStartMS + 1)).first, 0u);
}

TEST_F(ManagerLifecycleTest, ExpiringOneAttachmentRevokesItInTheSupervisor) {
  const AttachmentID id = testing_util::IDOf(IssueAt(kStartMS));
  auto a = SupervisorAttachment(id);
  ASSERT_TRUE(a);
  auto early = manager->ExpireAttachment(id, AtMS(kStartMS + 1));
  EXPECT_FALSE(early.Expired);
  EXPECT_FALSE(early.Err);
  auto due = manager->ExpireAttachment(id, AtMS(kStartMS + 300000));
  EXPECT_TRUE(due.Expired);
  EXPECT_FALSE(due.Err) << due.Err;
  EXPECT_EQ(RecordState(id), cspcurl::kExpired);
  EXPECT_EQ(a->State(), AttachmentState::kRevoked);
  EXPECT_EQ(attachsupervisor::AttachmentContextTestPeer::Fields(*a).TerminalReason, "curl_expired");
}

}  // namespace
}  // namespace cspcurlruntime
