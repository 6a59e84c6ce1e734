// The Mobile relay attempt, its guard steps, and the controller's channel check.
#include "companion/cspproductadmission/admission.h"
#include "companion/cspregistryv2/mobile_claim_testing.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {
namespace {

TEST_F(MobileClaimTest, ClaimedAttemptYieldsAnOpenChannelOnce) {
  for (auto how : {Script::Claim::kClaim, Script::Claim::kClaimAdmitted}) {
    auto party = PhoneClaimant();
    auto authorization = Authorize(party, PhoneKey());
    lastProof = authorization.proof;
    calls = effects = 0;
    auto channel = party->RunCurrentMobileRelayAuthorizationAttempt(Bounded(), authorization,
                                                                    Attempt({.claim = how}));
    ASSERT_TRUE(channel) << channel.error();
    EXPECT_FALSE(claimResult);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(effects, 1);
    EXPECT_TRUE(channel->openForWriting());
    EXPECT_EQ(channel->owner(), party);
    EXPECT_EQ(channel->prepared(), authorization.prepared);
    EXPECT_EQ(ASSERT_VALUE(channel->proposal().Encode()), Proposal());
    // A copy of the spent authorization is refused without calling the function.
    MobileRelayAuthorization copy = authorization;
    EXPECT_RESULT_ERROR(
        party->RunCurrentMobileRelayAuthorizationAttempt(Bounded(), copy, Attempt({})),
        ErrMobileAuthorizationUnavailable);
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(MobileClaimTest, ConcurrentAttemptsOfOnePreparedTicketRunTheFunctionOnce) {
  auto party = PhoneClaimant();
  auto authorization = Authorize(party, PhoneKey());
  std::atomic<int> called{0};
  auto attempt = [&](const base::Context&, const MobileAdmissionProposal&,
                     const cspidentity::RegistryMobileRelayTicketBody&, base::ByteView,
                     base::ByteView, const MobileGuardStep&, const MobileGuardStep&,
                     const MobileClaimStep& claim, const MobileClaimStep&) {
    ++called;
    base::Error err = claim([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return base::Error();
    });
    return MobileRelayAttemptResult{std::make_unique<countingStream>(), err};
  };
  std::atomic<int> channels{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 4; ++i)
    racers.emplace_back([&, copy = authorization] {
      auto bounded = base::WithTimeout(ctx, std::chrono::seconds(5), base::SystemContinuousClock());
      if (party->RunCurrentMobileRelayAuthorizationAttempt(bounded.ctx, copy, attempt)) ++channels;
      bounded.cancel();
    });
  for (auto& t : racers) t.join();
  EXPECT_EQ(called.load(), 1);
  EXPECT_EQ(channels.load(), 1);
}

TEST_F(MobileClaimTest, WithoutAClaimTheAuthorizationStaysUsable) {
  auto party = PhoneClaimant();
  auto authorization = Authorize(party, PhoneKey());
  lastProof = authorization.proof;
  EXPECT_RESULT_ERROR(party->RunCurrentMobileRelayAuthorizationAttempt(
                          Bounded(), authorization, Attempt({.claim = Script::Claim::kNone})),
                      ErrMobileAuthorizationUnavailable);
  ASSERT_TRUE(lastStream);
  EXPECT_EQ(lastStream->closes.load(), 1);
  EXPECT_TRUE(
      party->RunCurrentMobileRelayAuthorizationAttempt(Bounded(), authorization, Attempt({})));
  EXPECT_EQ(calls, 2);
}

TEST_F(MobileClaimTest, ClaimThenErrorSpendsTheAuthorizationAndJoinsBothMessages) {
  auto party = PhoneClaimant();
  auto authorization = Authorize(party, PhoneKey());
  lastProof = authorization.proof;
  const base::Error relayRefused = base::Error::Fixed("relay refused the registration");
  auto failed = party->RunCurrentMobileRelayAuthorizationAttempt(
      Bounded(), authorization, Attempt({.returned = relayRefused}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), ErrMobileAuthorizationUnavailable));
  EXPECT_TRUE(base::Is(failed.error(), relayRefused));
  EXPECT_EQ(failed.error().Message(),
            "Vazeva Rudaz authorization unavailable\nrelay refused the registration");
  EXPECT_EQ(lastStream->closes.load(), 1);
  EXPECT_RESULT_ERROR(
      party->RunCurrentMobileRelayAuthorizationAttempt(Bounded(), authorization, Attempt({})),
      ErrMobileAuthorizationUnavailable);
  EXPECT_EQ(calls, 1);
}

TEST_F(MobileClaimTest, ClaimRefusedByTheBoundedAttemptLeavesTheMarkerUnclaimed) {
  auto party = PhoneClaimant();
  auto authorization = Authorize(party, PhoneKey());
  lastProof = authorization.proof;
  // No deadline at all, then one more than 10 s ahead.
  auto far = base::WithDeadline(ctx, base::SystemContinuousClock().Now() + std::chrono::seconds(11),
                                base::SystemContinuousClock(), base::Error());
  for (const base::Context& c : {ctx, far.ctx}) {
    EXPECT_FALSE(party->RunCurrentMobileRelayAuthorizationAttempt(c, authorization, Attempt({})));
    EXPECT_TRUE(claimResult);
    EXPECT_EQ(effects, 0);
  }
  EXPECT_FALSE(authorization.use->claimed);
  EXPECT_TRUE(
      party->RunCurrentMobileRelayAuthorizationAttempt(Bounded(), authorization, Attempt({})));
}

TEST_F(MobileClaimTest, GuardStepsKeptPastTheAttemptAreRefused) {
  auto party = PhoneClaimant();
  auto authorization = Authorize(party, PhoneKey());
  MobileGuardStep keptRecheck, keptWindow;
  MobileClaimStep keptClaim, keptAdmitted;
  base::ByteView keptProof, keptTicket;
  auto keeper = [&](const base::Context&, const MobileAdmissionProposal&,
                    const cspidentity::RegistryMobileRelayTicketBody&, base::ByteView proof,
                    base::ByteView ticket, const MobileGuardStep& recheck,
                    const MobileGuardStep& requireWindow, const MobileClaimStep& claim,
                    const MobileClaimStep& claimAdmitted) {
    keptRecheck = recheck;
    keptWindow = requireWindow;
    keptClaim = claim;
    keptAdmitted = claimAdmitted;
    keptProof = proof;
    keptTicket = ticket;
    EXPECT_FALSE(base::crypto::IsAllZero(proof));
    // Returns a stream without claiming: the attempt fails, nothing is spent.
    return MobileRelayAttemptResult{std::make_unique<countingStream>(), {}};
  };
  EXPECT_FALSE(party->RunCurrentMobileRelayAuthorizationAttempt(Bounded(), authorization, keeper));
  // The kept steps hold the attempt's frame (and its wiped copies) alive.
  EXPECT_TRUE(base::crypto::IsAllZero(keptProof));
  EXPECT_TRUE(base::crypto::IsAllZero(keptTicket));
  EXPECT_ERROR(keptRecheck(), ErrMobileAuthorizationUnavailable);
  EXPECT_ERROR(keptWindow(), ErrMobileAuthorizationUnavailable);
  int late = 0;
  auto effect = [&late] {
    ++late;
    return base::Error();
  };
  EXPECT_ERROR(keptClaim(effect), ErrMobileAuthorizationUnavailable);
  EXPECT_ERROR(keptAdmitted(effect), ErrMobileAuthorizationUnavailable);
  EXPECT_EQ(late, 0);
  EXPECT_FALSE(authorization.use->claimed);
}

TEST_F(MobileClaimTest, PreparedLifetimeEndsTheWindowBeforeTheTicket) {
  auto party = PhoneClaimant();
  auto authorization = Authorize(party, PhoneKey());
  EXPECT_FALSE(party->validateFreshMobileRelayAuthorization(authorization));
  base::Error window;
  auto attempt = [&](const base::Context&, const MobileAdmissionProposal&,
                     const cspidentity::RegistryMobileRelayTicketBody&, base::ByteView,
                     base::ByteView, const MobileGuardStep&, const MobileGuardStep& requireWindow,
                     const MobileClaimStep&, const MobileClaimStep&) {
    // 30 s of continuous time pass; the ticket (30 s from its issue, which
    // the fake stamps at the request's issue) is not over on the wall clock
    // before the prepared request's continuous lifetime is.
    mono->Advance(std::chrono::seconds(30) + std::chrono::milliseconds(1));
    window = requireWindow();
    return MobileRelayAttemptResult{};
  };
  EXPECT_FALSE(party->RunCurrentMobileRelayAuthorizationAttempt(Bounded(), authorization, attempt));
  EXPECT_ERROR(window, ErrMobileAuthorizationUnavailable);
  EXPECT_ERROR(party->validateFreshMobileRelayAuthorization(authorization),
               ErrMobileAuthorizationUnavailable);
}

class MobileControllerChannelTest : public MobileClaimTest {
 protected:
  cspproductadmission::Admission AdmissionOf(std::string_view product) {
    auto envelope = trust.SignRelease(
        "manufacturer", trust.ReleaseBody("manufacturer", product, 2, {{"qs-mobile", 1}}));
    auto verified =
        ASSERT_VALUE(cspproductrelease::Verify(envelope, trust.PublicKey("manufacturer")));
    std::vector<base::Bytes> keys{base::ToBytes(trust.PublicKey("manufacturer"))};
    return ASSERT_VALUE(cspproductadmission::New(verified, keys));
  }
  MobileRelayChannel Claimed(const std::shared_ptr<MobileRendezvousClient>& party) {
    auto authorization = Authorize(party, AgentKey());
    lastProof = authorization.proof;
    return ASSERT_VALUE(
        party->RunCurrentMobileRelayAuthorizationAttempt(Bounded(), authorization, Attempt({})));
  }
};

TEST_F(MobileControllerChannelTest, ChecksItsOwnOpenChannelAndThePhoneRelease) {
  auto controller = Claimant(Parts(kRoleController, agent, "qs-link"));
  ASSERT_FALSE(controller->RegisterControllerIdentity(ctx, AgentKey()));
  auto channel = Claimed(controller);
  auto link = AdmissionOf("qs-link");
  EXPECT_FALSE(controller->RequireMobileControllerChannel(channel, proposal, release, link));

  // A proposal differing in one encoded byte, another release, an admission
  // of another product.
  auto other = proposal;
  other.ExpectedRouteRevision += 1;
  EXPECT_ERROR(controller->RequireMobileControllerChannel(channel, other, release, link),
               ErrMobileAuthorizationUnavailable);
  auto desktopRelease = trust.SignRelease(
      "manufacturer", trust.ReleaseBody("manufacturer", "qs-desktop", 3, {{"qs-link", 1}}));
  EXPECT_ERROR(controller->RequireMobileControllerChannel(channel, proposal, desktopRelease, link),
               ErrMobileAuthorizationUnavailable);
  EXPECT_ERROR(controller->RequireMobileControllerChannel(channel, proposal, release,
                                                          AdmissionOf("qs-desktop")),
               ErrMobileAuthorizationUnavailable);
  // Claimed by another party object of the same admission.
  auto twin = Party(controller->authority()->parts());
  EXPECT_ERROR(twin->RequireMobileControllerChannel(channel, proposal, release, link),
               ErrMobileAuthorizationUnavailable);
  // Write-ended.
  EXPECT_FALSE(channel.CloseWrite());
  EXPECT_ERROR(controller->RequireMobileControllerChannel(channel, proposal, release, link),
               ErrMobileAuthorizationUnavailable);
}

TEST_F(MobileControllerChannelTest, ReleaseOfAnotherProductIsRefusedEvenWhenAdmitted) {
  // The party carries a desktop release as its target release: it verifies,
  // but not as the phone product.
  release = trust.SignRelease("manufacturer",
                              trust.ReleaseBody("manufacturer", "qs-desktop", 3, {{"qs-link", 1}}));
  proposal = trust.MobileProposal(kAudience, phone, release);
  auto controller = Claimant(Parts(kRoleController, agent, "qs-link"));
  ASSERT_FALSE(controller->RegisterControllerIdentity(ctx, AgentKey()));
  auto channel = Claimed(controller);
  EXPECT_ERROR(controller->RequireMobileControllerChannel(channel, proposal, release,
                                                          AdmissionOf("qs-link")),
               ErrMobileAuthorizationUnavailable);
}

}  // namespace
}  // namespace cspregistryv2
