#include "companion/cspsessionhosts/cooperative_admission.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "base/testing/manual_clock.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/cspsessionhosts/cooperative_admission_authority.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_session_host_runtime.h"

namespace cspsessionhosts {
namespace {

using namespace std::chrono_literals;
using attachsupervisor::AttachmentOverview;
using attachsupervisor::AttachmentProposal;
using attachsupervisor::AttachmentState;
using attachsupervisor::BootGeneration;
using cspsupervisor::EffectiveConsent;
using cspsupervisor::testing_util::Filled;

std::string Hex(const Hash32& h) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto b : h) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

AttachmentProposal Proposal() {
  AttachmentProposal p = attachsupervisor::testing_util::SampleProposal();
  p.Profile = "link_join_v1";
  p.ReconnectWindow = 120000900us;
  return p;
}

// The consent of the reference script's FULL_CONSENT.
EffectiveConsent FullConsent() {
  EffectiveConsent c;
  c.ConsentRecordHash = Filled<32>(0xC1);
  c.GrantHash = Filled<32>(0xC2);
  c.GrantVersion = 3;
  c.TranscriptHash = Filled<32>(0x5A);
  c.AuthorizedAt = base::WallTime::FromUnixMillis(1750000000123);
  c.PrivilegeLevel = "standard";
  c.Capabilities = {"exec.run", "fs.read"};
  c.SupervisorRights = {"status"};
  c.RevocationRights = {"revoke.self"};
  c.Lifetime = "bounded";
  c.AuthorizationExpiry = base::WallTime::FromUnixMillis(1750003600000);
  c.EndpointIdentity = Filled<32>(0x44);
  c.CompanionIdentity = Filled<32>(0x55);
  c.CompanionPublicID = cspidentity::PublicID(987654321);
  c.CompanionName = "Workstation";
  c.Workspace = "default";
  c.AllowedRoots = {"/srv/data", "/var/log"};
  c.Quota = {4, 16, 1048576, 67108864};
  c.IdleWindow = 600000500us;
  c.ResumptionWindow = 899999999999ns;
  c.Classifications = {{"exec.run", "free_execution"}, {"fs.read", "workspace_structured"}};
  return c;
}

AttachmentOverview Active(std::uint8_t i, AttachmentState state, std::vector<std::string> caps,
                          std::string privilege = "standard") {
  AttachmentOverview o;
  o.ID = attachsupervisor::AttachmentID(Filled<32>(i));
  o.State = state;
  o.ControllerName = "Desk " + std::to_string(i);
  o.ControllerPublicID = cspidentity::PublicID(100000000 + i);
  o.Profile = "link_login_v1";
  o.PrivilegeLevel = std::move(privilege);
  o.Capabilities = std::move(caps);
  o.RevocationRights = {"revoke.self"};
  return o;
}

std::map<std::string, std::string> KnownAnswers() {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspsessionhosts/testdata/cooperative_digest.txt");
  std::map<std::string, std::string> out;
  std::string name, hex;
  while (in >> name >> hex) out[name] = hex;
  return out;
}

TEST(CooperativeAdmissionDigest, MatchesTheIndependentEncoding) {
  const auto want = KnownAnswers();
  ASSERT_EQ(want.size(), 2u);
  const BootGeneration boot = attachsupervisor::testing_util::SampleBoot();
  const EffectiveConsent consent = FullConsent();
  const std::vector<AttachmentOverview> two = {
      Active(0xA1, AttachmentState::kConnected, {"exec.run"}),
      Active(0xA2, AttachmentState::kAuthorizedAwaitingChannel, {}, "")};
  EXPECT_EQ(Hex(ASSERT_VALUE(cooperativeAdmissionDigest(7, &consent, two, boot, Proposal()))),
            want.at("full_two_active"));
  const std::vector<AttachmentOverview> one = {
      Active(0xA1, AttachmentState::kDetached, {"exec.run"})};
  EXPECT_EQ(Hex(ASSERT_VALUE(cooperativeAdmissionDigest(1, nullptr, one, boot, Proposal()))),
            want.at("no_consent_one_active"));
}

TEST(CooperativeAdmissionDigest, RefusesAnUnboundEnvelope) {
  const BootGeneration boot = attachsupervisor::testing_util::SampleBoot();
  const auto a = Active(0xA1, AttachmentState::kConnected, {});
  struct Case {
    const char* name;
    std::uint64_t revision;
    BootGeneration boot;
    std::vector<AttachmentOverview> active;
  } cases[] = {
      {"zero boot", 1, BootGeneration(), {a}},
      {"revision 0", 0, boot, {a}},
      {"no active", 1, boot, {}},
      {"three active", 1, boot, {a, a, a}},
  };
  for (const auto& c : cases)
    EXPECT_RESULT_ERROR(
        cooperativeAdmissionDigest(c.revision, nullptr, c.active, c.boot, Proposal()),
        ErrCooperativeBinding)
        << c.name;
}

TEST(CooperativeCandidateOverview, CopiesTheProposalAndConsentIntoItsOwnLists) {
  EffectiveConsent consent = FullConsent();
  const BootGeneration boot = attachsupervisor::testing_util::SampleBoot();
  const attachsupervisor::AttachmentID id(Filled<32>(0x77));
  AttachmentProposal proposal = Proposal();
  proposal.AuthorizationExpiry = base::WallTime::FromUnixMillis(1);
  auto o = cooperativeCandidateOverview(&consent, boot, id, proposal);
  EXPECT_EQ(o.AttachmentID, id.bytes());
  EXPECT_EQ(o.BootGeneration, boot.bytes());
  EXPECT_EQ(o.ControllerPublicID, 123456789u);
  EXPECT_EQ(o.ControllerFingerprint, Hash32{});
  EXPECT_EQ(o.ConsentTranscriptHash, consent.TranscriptHash);
  EXPECT_EQ(o.EffectiveGrantHash, consent.GrantHash);
  EXPECT_EQ(o.ReconnectWindow, proposal.ReconnectWindow);
  EXPECT_EQ(o.AuthorizationExpiry, consent.AuthorizationExpiry);  // never the proposal's
  EXPECT_EQ(o.Classifications, consent.Classifications);
  consent.Capabilities.push_back("zz.later");
  EXPECT_EQ(o.Capabilities, (std::vector<std::string>{"exec.run", "fs.read"}));

  auto bare = cooperativeCandidateOverview(nullptr, boot, id, proposal);
  EXPECT_EQ(bare.ControllerName, proposal.ControllerName);
  EXPECT_TRUE(bare.AuthorizationExpiry.IsZero());
  EXPECT_TRUE(bare.Capabilities.empty());
  EXPECT_EQ(bare.GrantVersion, 0u);

  auto copy = cloneCooperativeCandidateOverview(o);
  EXPECT_EQ(copy, o);
  copy.AllowedRoots.clear();
  EXPECT_EQ(o.AllowedRoots.size(), 2u);
}

// One authority on a manual continuous clock with one active attachment.
struct AuthorityWorld {
  base::Result<std::shared_ptr<const CooperativeAdmissionConfirmation>> Prepare(
      const std::vector<AttachmentOverview>& active) {
    return authority.prepare(&consent, active, boot, proposal);
  }
  base::Result<std::shared_ptr<const CooperativeAdmissionConfirmation>> Prepare() {
    return Prepare(active);
  }
  base::Error Authorize(const std::vector<AttachmentOverview>& seen) {
    return authority.AuthorizeAdditionalAttachment(boot, proposal, &consent, seen);
  }
  base::Error Authorize() { return Authorize(active); }

  base::ManualContinuousClock clock{base::ContinuousTime::FromNanos(1'000'000'000)};
  cooperativeAdmissionAuthority authority{5, clock};
  BootGeneration boot = attachsupervisor::testing_util::SampleBoot();
  AttachmentProposal proposal = Proposal();
  EffectiveConsent consent = FullConsent();
  std::vector<AttachmentOverview> active = {
      Active(0xA1, AttachmentState::kConnected, {"exec.run"})};
};

TEST(CooperativeAdmissionAuthority, EdgeCases) {
  struct Case {
    const char* name;
    std::function<base::Error(AuthorityWorld&)> run;
    base::Error want;
  };
  const auto confirmed = [](AuthorityWorld& t) {
    auto c = t.Prepare();
    if (!c) return c.error();
    return t.authority.confirm(*c);
  };
  const Case cases[] = {
      {"prepare, confirm, authorize",
       [&](AuthorityWorld& t) {
         if (auto err = confirmed(t)) return err;
         return t.Authorize();
       },
       base::Error()},
      {"a second authorize of one confirmation",
       [&](AuthorityWorld& t) {
         if (auto err = confirmed(t)) return err;
         if (auto err = t.Authorize()) return err;
         return t.Authorize();
       },
       ErrCooperativeNotConfirmed},
      {"two confirmed prompts admit twice",
       [&](AuthorityWorld& t) {
         if (auto err = confirmed(t)) return err;
         if (auto err = confirmed(t)) return err;
         if (auto err = t.Authorize()) return err;
         return t.Authorize();
       },
       base::Error()},
      {"another controller attached meanwhile",
       [&](AuthorityWorld& t) {
         if (auto err = confirmed(t)) return err;
         auto seen = t.active;
         seen.push_back(Active(0xA2, AttachmentState::kConnected, {}));
         return t.Authorize(seen);
       },
       ErrCooperativeNotConfirmed},
      {"an active controller's state word changed",
       [&](AuthorityWorld& t) {
         if (auto err = confirmed(t)) return err;
         auto seen = t.active;
         seen[0].State = AttachmentState::kDetached;
         return t.Authorize(seen);
       },
       ErrCooperativeNotConfirmed},
      {"an active controller's rights changed",
       [&](AuthorityWorld& t) {
         if (auto err = confirmed(t)) return err;
         auto seen = t.active;
         seen[0].GlobalResourceRights = {"display"};
         return t.Authorize(seen);
       },
       ErrCooperativeNotConfirmed},
      {"another consent",
       [&](AuthorityWorld& t) {
         if (auto err = confirmed(t)) return err;
         t.consent.GrantVersion = 4;
         return t.Authorize();
       },
       ErrCooperativeNotConfirmed},
      {"another boot",
       [&](AuthorityWorld& t) {
         if (auto err = confirmed(t)) return err;
         t.boot = BootGeneration(Filled<16>(0x99));
         return t.Authorize();
       },
       ErrCooperativeNotConfirmed},
      {"unconfirmed",
       [&](AuthorityWorld& t) {
         if (auto c = t.Prepare(); !c) return c.error();
         return t.Authorize();
       },
       ErrCooperativeNotConfirmed},
      {"a second confirm",
       [&](AuthorityWorld& t) {
         auto c = t.Prepare();
         if (!c) return c.error();
         if (auto err = t.authority.confirm(*c)) return err;
         return t.authority.confirm(*c);
       },
       ErrCooperativeConfirmationRejected},
      {"authorize after a second confirm",
       [&](AuthorityWorld& t) {
         auto c = t.Prepare();
         if (!c) return c.error();
         (void)t.authority.confirm(*c);
         (void)t.authority.confirm(*c);
         return t.Authorize();
       },
       ErrCooperativeNotConfirmed},
      {"confirm just before 120 s",
       [&](AuthorityWorld& t) {
         auto c = t.Prepare();
         if (!c) return c.error();
         t.clock.Advance(120s - 1ns);
         return t.authority.confirm(*c);
       },
       base::Error()},
      {"confirm at 120 s",
       [&](AuthorityWorld& t) {
         auto c = t.Prepare();
         if (!c) return c.error();
         t.clock.Advance(120s);
         return t.authority.confirm(*c);
       },
       ErrCooperativeConfirmationRejected},
      {"the expired entry is gone",
       [&](AuthorityWorld& t) {
         auto c = t.Prepare();
         if (!c) return c.error();
         t.clock.Advance(120s);
         (void)t.authority.confirm(*c);
         t.clock.Advance(-120s);
         return t.authority.confirm(*c);
       },
       ErrCooperativeConfirmationRejected},
      {"authorize at 120 s",
       [&](AuthorityWorld& t) {
         if (auto err = confirmed(t)) return err;
         t.clock.Advance(120s);
         return t.Authorize();
       },
       ErrCooperativeNotConfirmed},
      {"a ninth pending prompt",
       [&](AuthorityWorld& t) {
         for (int i = 0; i < 8; ++i)
           if (auto c = t.Prepare(); !c) return c.error();
         return testkit::ErrorOf(t.Prepare());
       },
       ErrCooperativeTooManyPrompts},
      {"a ninth once one expired",
       [&](AuthorityWorld& t) {
         if (auto c = t.Prepare(); !c) return c.error();
         t.clock.Advance(60s);
         for (int i = 0; i < 7; ++i)
           if (auto c = t.Prepare(); !c) return c.error();
         t.clock.Advance(60s);
         return testkit::ErrorOf(t.Prepare());
       },
       base::Error()},
      {"no active attachment", [&](AuthorityWorld& t) { return testkit::ErrorOf(t.Prepare({})); },
       ErrCooperativePromptNotCurrent},
      {"three active attachments",
       [&](AuthorityWorld& t) {
         auto a = t.active[0];
         return testkit::ErrorOf(t.Prepare({a, a, a}));
       },
       ErrCooperativePromptNotCurrent},
      {"a zero boot",
       [&](AuthorityWorld& t) {
         t.boot = BootGeneration();
         return testkit::ErrorOf(t.Prepare());
       },
       ErrCooperativeBinding},
      {"another authority's confirmation with the same nonce",
       [&](AuthorityWorld& t) {
         auto c = t.Prepare();
         if (!c) return c.error();
         cooperativeAdmissionAuthority other(5, t.clock);
         auto forged =
             std::make_shared<const CooperativeAdmissionConfirmation>(&other, (*c)->nonce());
         return t.authority.confirm(forged);
       },
       ErrCooperativeConfirmationRejected},
      {"a copy of the confirmation",
       [&](AuthorityWorld& t) {
         auto c = t.Prepare();
         if (!c) return c.error();
         return t.authority.confirm(std::make_shared<const CooperativeAdmissionConfirmation>(**c));
       },
       ErrCooperativeConfirmationRejected},
      {"no confirmation", [&](AuthorityWorld& t) { return t.authority.confirm(nullptr); },
       ErrCooperativeConfirmationRejected},
      {"an all-zero nonce",
       [&](AuthorityWorld& t) {
         return t.authority.confirm(
             std::make_shared<const CooperativeAdmissionConfirmation>(&t.authority, Hash32{}));
       },
       ErrCooperativeConfirmationRejected},
      {"after close",
       [&](AuthorityWorld& t) {
         if (auto err = confirmed(t)) return err;
         t.authority.close();
         return t.Authorize();
       },
       ErrCooperativeNotConfirmed},
  };
  for (const auto& c : cases) {
    AuthorityWorld fresh;
    EXPECT_ERROR(c.run(fresh), c.want) << c.name;
  }
}

// A runtime over a real supervisor on a temporary vault.
class CooperativeRuntimeTest : public cspsupervisor::testing_util::VaultTest {
 protected:
  void Start(int maximum) {
    runtime = ASSERT_VALUE(testkit::FakeSessionHostRuntime::New(
        {.MaximumAttachments = maximum, .CooperativePilot = true, .Revision = 7}, persistence.get(),
        clock, wall));
  }
  void TearDown() override {
    if (runtime) runtime->Close();
    runtime.reset();
    VaultTest::TearDown();
  }

  static AttachmentProposal Controller(std::uint8_t n) {
    AttachmentProposal p = Proposal();
    p.ControllerName = "Controller " + std::to_string(n);
    p.ControllerIdentity = Filled<32>(n);
    return p;
  }
  // Prepares and confirms the admission of `p` as a host would.
  base::Error PrepareAndConfirm(const AttachmentProposal& p) {
    auto prompt = runtime->PrepareCooperativeAdmission(&consent, p);
    if (!prompt) return prompt.error();
    return runtime->ConfirmCooperativeAdmission(prompt->Confirmation);
  }

  base::ManualContinuousClock clock{base::ContinuousTime::FromNanos(5'000'000'000)};
  base::ManualWallClock wall{base::WallTime::FromUnixMillis(1767225600000)};
  EffectiveConsent consent = FullConsent();
  std::shared_ptr<testkit::FakeSessionHostRuntime> runtime;
};

TEST_F(CooperativeRuntimeTest, ASecondControllerNeedsTheConfirmedPrompt) {
  ASSERT_NO_FATAL_FAILURE(Start(2));
  ASSERT_VALUE(runtime->proposeJoinAttachment(Controller(1), consent));
  auto overview = runtime->CooperativeAdmissionOverview();
  EXPECT_TRUE(overview.SecondControllerWarningRequired);
  EXPECT_EQ(overview.WarningCode, kCooperativeWarningCode);
  ASSERT_EQ(overview.ActiveAttachments.size(), 1u);

  EXPECT_RESULT_ERROR(runtime->proposeJoinAttachment(Controller(2), consent),
                      attachsupervisor::ErrCooperativeConfirmation);
  auto prompt = ASSERT_VALUE(runtime->PrepareCooperativeAdmission(&consent, Controller(2)));
  EXPECT_EQ(prompt.Candidate.ControllerName, "Controller 2");
  EXPECT_EQ(prompt.Candidate.AttachmentID, Hash32{});
  EXPECT_EQ(prompt.Candidate.BootGeneration, runtime->supervisor()->BootGeneration().bytes());
  EXPECT_FALSE(runtime->ConfirmCooperativeAdmission(prompt.Confirmation));
  ASSERT_VALUE(runtime->proposeJoinAttachment(Controller(2), consent));

  // Two active of two: no warning, and no prompt is current.
  EXPECT_FALSE(runtime->CooperativeAdmissionOverview().SecondControllerWarningRequired);
  EXPECT_RESULT_ERROR(runtime->PrepareCooperativeAdmission(&consent, Controller(3)),
                      ErrCooperativeWarningNotCurrent);
}

TEST_F(CooperativeRuntimeTest, AnotherArrivalBetweenPrepareAndProposeRefuses) {
  ASSERT_NO_FATAL_FAILURE(Start(3));
  ASSERT_VALUE(runtime->proposeJoinAttachment(Controller(1), consent));
  ASSERT_FALSE(PrepareAndConfirm(Controller(3)));
  ASSERT_FALSE(PrepareAndConfirm(Controller(2)));
  ASSERT_VALUE(runtime->proposeJoinAttachment(Controller(2), consent));
  // The person confirmed controller 3 beside controller 1 alone.
  EXPECT_RESULT_ERROR(runtime->proposeJoinAttachment(Controller(3), consent),
                      attachsupervisor::ErrCooperativeConfirmation);
}

TEST_F(CooperativeRuntimeTest, OnlyTheOneLimitHasNoAuthorityAndNoPrompt) {
  ASSERT_NO_FATAL_FAILURE(Start(1));
  ASSERT_VALUE(runtime->proposeJoinAttachment(Controller(1), consent));
  EXPECT_FALSE(runtime->CooperativeAdmissionOverview().SecondControllerWarningRequired);
  EXPECT_RESULT_ERROR(runtime->PrepareCooperativeAdmission(&consent, Controller(2)),
                      ErrCooperativeWarningNotCurrent);
  EXPECT_RESULT_ERROR(runtime->proposeJoinAttachment(Controller(2), consent),
                      attachsupervisor::ErrAttachmentLimitReached);
}

TEST_F(CooperativeRuntimeTest, AWallClockSetBackDoesNotKeepAPromptAlive) {
  ASSERT_NO_FATAL_FAILURE(Start(2));
  ASSERT_VALUE(runtime->proposeJoinAttachment(Controller(1), consent));
  auto prompt = ASSERT_VALUE(runtime->PrepareCooperativeAdmission(&consent, Controller(2)));
  // 120 s pass while the computer's clock is set back an hour.
  wall.Advance(-1h);
  clock.Advance(120s);
  EXPECT_ERROR(runtime->ConfirmCooperativeAdmission(prompt.Confirmation),
               ErrCooperativeConfirmationRejected);
  EXPECT_RESULT_ERROR(runtime->proposeJoinAttachment(Controller(2), consent),
                      attachsupervisor::ErrCooperativeConfirmation);
}

TEST_F(CooperativeRuntimeTest, WithoutThePilotNothingIsPrepared) {
  runtime = ASSERT_VALUE(testkit::FakeSessionHostRuntime::New(
      {.MaximumAttachments = 2, .CooperativePilot = false, .Revision = 7}, persistence.get(), clock,
      wall));
  ASSERT_VALUE(runtime->proposeJoinAttachment(Controller(1), consent));
  EXPECT_RESULT_ERROR(runtime->PrepareCooperativeAdmission(&consent, Controller(2)),
                      ErrCooperativeNotEnabled);
}

}  // namespace
}  // namespace cspsessionhosts
