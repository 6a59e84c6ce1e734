#include "companion/cspsessionhosts/maintenance_matchers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "companion/cspcompanionruntime/testing/maintenance_candidates.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "testkit/fake_native_caller.h"

namespace cspsessionhosts {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const cspcompanionrecords::MaintenanceInstant kStart{milliseconds(1798372800000)};
// A window whose ends carry sub-millisecond parts.
const cspcompanionrecords::MaintenanceInstant kAt = kStart + 700us;
const cspcompanionrecords::MaintenanceInstant kUntil = kStart + 2h + 999us;

Hash32 Filled(std::uint8_t b) { return cspcompanionruntime::testing::filledHash(b); }

// A Join candidate as the Join host shows it for this run's grant: built from
// the constructed run's consent, so it carries the reduced times.
CooperativeCandidateOverview JoinCandidate() {
  return cspcompanionruntime::testing::maintenanceJoinCandidate(kAt, kUntil);
}

CooperativeCandidateOverview LoginCandidate() {
  return cspcompanionruntime::testing::maintenanceLoginCandidate(kAt, kUntil);
}

using Mutation = std::function<void(CooperativeCandidateOverview&)>;
struct CandidateCase {
  const char* name;
  Mutation mutate;
};

// Each breaks one condition that both the Join and the Login share.
const CandidateCase kSharedBreaks[] = {
    {"zero boot generation", [](auto& c) { c.BootGeneration.fill(0); }},
    {"no controller name", [](auto& c) { c.ControllerName.clear(); }},
    {"controller public ID 0", [](auto& c) { c.ControllerPublicID = 0; }},
    {"zero controller identity",
     [](auto& c) { c.ControllerIdentity = c.ControllerFingerprint = {}; }},
    {"fingerprint not the identity", [](auto& c) { c.ControllerFingerprint = Filled(0x22); }},
    {"no realm", [](auto& c) { c.Realm.clear(); }},
    {"other requested grant", [](auto& c) { c.RequestedGrantHash = Filled(1); }},
    {"other effective grant", [](auto& c) { c.EffectiveGrantHash = Filled(1); }},
    {"zero transcript", [](auto& c) { c.ConsentTranscriptHash = {}; }},
    {"zero endpoint", [](auto& c) { c.EndpointIdentity = {}; }},
    {"zero companion", [](auto& c) { c.CompanionIdentity = {}; }},
    {"companion public ID 0", [](auto& c) { c.CompanionPublicID = 0; }},
    {"no companion name", [](auto& c) { c.CompanionName.clear(); }},
    {"grant version 3", [](auto& c) { c.GrantVersion = 3; }},
    {"privileged", [](auto& c) { c.PrivilegeLevel = "admin"; }},
    {"other workspace", [](auto& c) { c.Workspace = "agent"; }},
    {"capabilities reordered", [](auto& c) { std::swap(c.Capabilities[0], c.Capabilities[1]); }},
    {"capabilities empty", [](auto& c) { c.Capabilities.clear(); }},
    {"capability missing", [](auto& c) { c.Capabilities.pop_back(); }},
    {"a second root", [](auto& c) { c.AllowedRoots.push_back("other"); }},
    {"no roots", [](auto& c) { c.AllowedRoots.clear(); }},
    {"not bounded", [](auto& c) { c.Lifetime = "persistent"; }},
    {"other quota", [](auto& c) { c.Quota.MaximumProcesses = 3; }},
    {"idle window", [](auto& c) { c.IdleWindow = 121s; }},
    {"reconnect window", [](auto& c) { c.ReconnectWindow = 0s; }},
    {"resumption window", [](auto& c) { c.ResumptionWindow = 1ms; }},
    {"supervisor rights", [](auto& c) { c.SupervisorRights = {"x"}; }},
    {"revocation rights", [](auto& c) { c.RevocationRights = {"x"}; }},
    {"global rights", [](auto& c) { c.GlobalResourceRights = {"x"}; }},
    {"classification changed", [](auto& c) { c.Classifications[4].Class = "host_mutating"; }},
    {"classifications empty", [](auto& c) { c.Classifications.clear(); }},
    {"expiry a millisecond later",
     [](auto& c) { c.AuthorizationExpiry = *c.AuthorizationExpiry.Add(1ms); }},
    {"authorised a millisecond later", [](auto& c) { c.AuthorizedAt = *c.AuthorizedAt.Add(1ms); }},
    {"no expiry", [](auto& c) { c.AuthorizationExpiry = {}; }},
};

TEST(MaintenanceMatchers, JoinCandidateWithTheGrantMatchesWithUnreducedWindowTimes) {
  EXPECT_TRUE(MaintenanceProductJoinCandidateMatches(kAt, kUntil, JoinCandidate()));
  EXPECT_TRUE(MaintenanceProductJoinCandidateMatches(kStart, kStart + 2h, JoinCandidate()));
  EXPECT_TRUE(MaintenanceProductLoginCandidateMatches(kAt, kUntil, LoginCandidate()));
  // Another window does not.
  EXPECT_FALSE(MaintenanceProductJoinCandidateMatches(kAt, kUntil + 1ms, JoinCandidate()));
}

TEST(MaintenanceMatchers, CandidateBreaksAreRefused) {
  for (const auto& c : kSharedBreaks) {
    auto join = JoinCandidate();
    c.mutate(join);
    EXPECT_FALSE(MaintenanceProductJoinCandidateMatches(kAt, kUntil, join)) << c.name;
    auto login = LoginCandidate();
    c.mutate(login);
    EXPECT_FALSE(MaintenanceProductLoginCandidateMatches(kAt, kUntil, login)) << c.name;
  }
}

TEST(MaintenanceMatchers, JoinAndLoginDifferInAttachmentConsentRecordAndProfile) {
  const CandidateCase joinBreaks[] = {
      {"a consent record hash", [](auto& c) { c.ConsentRecordHash = Filled(0x52); }},
      {"an attachment", [](auto& c) { c.AttachmentID = Filled(0x51); }},
      {"the Login profile", [](auto& c) { c.Profile = "link_login_v1"; }},
  };
  for (const auto& c : joinBreaks) {
    auto join = JoinCandidate();
    c.mutate(join);
    EXPECT_FALSE(MaintenanceProductJoinCandidateMatches(kAt, kUntil, join)) << c.name;
  }
  const CandidateCase loginBreaks[] = {
      {"an all-zero attachment", [](auto& c) { c.AttachmentID = {}; }},
      {"an all-zero consent record hash", [](auto& c) { c.ConsentRecordHash = {}; }},
      {"the Join profile", [](auto& c) { c.Profile = "link_join_v1"; }},
  };
  for (const auto& c : loginBreaks) {
    auto login = LoginCandidate();
    c.mutate(login);
    EXPECT_FALSE(MaintenanceProductLoginCandidateMatches(kAt, kUntil, login)) << c.name;
  }
}

// A Login carries the window granted at its Join. After a restart the
// current run's window starts later, yet the stored window still holds.
TEST(MaintenanceMatchers, ALoginFromAnEarlierWindowMatchesWhileThatWindowHolds) {
  const cspcompanionrecords::MaintenanceInstant joinAt = kStart + 700us;
  const cspcompanionrecords::MaintenanceInstant joinUntil = kStart + 2h + 999us;
  const struct {
    const char* name;
    cspcompanionrecords::MaintenanceInstant at;
    cspcompanionrecords::MaintenanceInstant until;
    bool matches;
  } cases[] = {
      {"the same window", joinAt, joinUntil, true},
      {"a later run inside the stored window", kStart + 10min, kStart + 2h + 10min, true},
      {"a later run ending with the stored window", kStart + 10min, joinUntil, true},
      {"a run starting at the stored expiry", kStart + 2h, kStart + 4h, false},
      {"a run after the stored expiry", kStart + 3h, kStart + 5h, false},
      {"a run ending before the stored expiry", kStart + 10min, kStart + 1h, false},
      {"a run before the stored authorisation", kStart - 1ms, kStart + 2h, false},
  };
  const auto login = LoginCandidate();
  const auto join = JoinCandidate();
  for (const auto& c : cases) {
    EXPECT_EQ(MaintenanceProductLoginCandidateMatches(c.at, c.until, login), c.matches) << c.name;
    // A Join is always exactly this run's window.
    EXPECT_EQ(MaintenanceProductJoinCandidateMatches(c.at, c.until, join),
              c.at == joinAt && c.until == joinUntil)
        << c.name;
  }
  // A Login whose stored window lacks a time never matches another window.
  auto noStart = login;
  noStart.AuthorizedAt = {};
  EXPECT_FALSE(
      MaintenanceProductLoginCandidateMatches(kStart + 10min, kStart + 2h + 10min, noStart));
}

cspjoinflow::OfferSummary ReconciliationOffer() {
  return cspcompanionruntime::testing::maintenanceReconciliationOffer(kStart);
}

TEST(MaintenanceMatchers, ReconciliationOffer) {
  const auto atMS = 1798372800000;
  const auto expiryNS = (atMS + 7200000) * 1000000LL;
  using Offer = cspjoinflow::OfferSummary;
  const struct {
    const char* name;
    std::function<void(Offer&)> mutate;
    bool matches;
  } cases[] = {
      {"within the window", [](Offer&) {}, true},
      {"expiring exactly at the expiry",
       [&](Offer& o) { o.ExpiresAt = cspjoinflow::Time::FromUnixNanos(expiryNS); }, true},
      {"expiring a nanosecond after the expiry",
       [&](Offer& o) { o.ExpiresAt = cspjoinflow::Time::FromUnixNanos(expiryNS + 1); }, false},
      {"expiring exactly at the authorisation time",
       [&](Offer& o) { o.ExpiresAt = cspjoinflow::Time::FromUnixNanos(atMS * 1000000LL); }, false},
      {"expiring a nanosecond after the authorisation time",
       [&](Offer& o) { o.ExpiresAt = cspjoinflow::Time::FromUnixNanos(atMS * 1000000LL + 1); },
       true},
      {"no expiry", [](Offer& o) { o.ExpiresAt = {}; }, false},
      {"an ordinary Join", [](Offer& o) { o.Mode = "JOIN"; }, false},
      {"zero offer", [](Offer& o) { o.OfferID = {}; }, false},
      {"agent public ID too small",
       [](Offer& o) { o.AgentPublicID = cspidentity::PublicID(99999999); }, false},
      {"agent public ID too large",
       [](Offer& o) { o.AgentPublicID = cspidentity::PublicID(1000000000); }, false},
      {"no agent name", [](Offer& o) { o.AgentDisplayName.clear(); }, false},
      {"zero agent fingerprint", [](Offer& o) { o.AgentFingerprint = {}; }, false},
      {"companion public ID 0", [](Offer& o) { o.CompanionPublicID = {}; }, false},
      {"no companion name", [](Offer& o) { o.CompanionDisplayName.clear(); }, false},
      {"zero companion fingerprint", [](Offer& o) { o.CompanionFingerprint = {}; }, false},
      {"other requested grant", [](Offer& o) { o.RequestedGrantDigest = Filled(1); }, false},
      {"other effective grant", [](Offer& o) { o.EffectiveGrantDigest = Filled(1); }, false},
  };
  for (const auto& c : cases) {
    auto offer = ReconciliationOffer();
    c.mutate(offer);
    // The window's ends carry sub-millisecond parts that the reduction drops.
    EXPECT_EQ(MaintenanceProductReconciliationOfferMatches(kAt, kUntil, offer), c.matches)
        << c.name;
  }
  EXPECT_FALSE(MaintenanceProductReconciliationOfferMatches(
      cspcompanionrecords::MaintenanceInstant{}, kUntil, ReconciliationOffer()));
}

attachsupervisor::AttachmentOverview Active(attachsupervisor::AttachmentState state) {
  return cspcompanionruntime::testing::maintenanceActiveAttachment(state);
}

CooperativeAdmissionPrompt CooperativePrompt() {
  return cspcompanionruntime::testing::maintenanceCooperativePrompt(JoinCandidate());
}

TEST(MaintenanceMatchers, CooperativePrompt) {
  using attachsupervisor::AttachmentState;
  using P = CooperativeAdmissionPrompt;
  const struct {
    const char* name;
    std::function<void(P&)> mutate;
    bool matches;
  } cases[] = {
      {"one of two", [](P&) {}, true},
      {"two of three",
       [](P& p) {
         p.Overview.MaximumAttachments = 3;
         p.Overview.ActiveAttachments.push_back(Active(AttachmentState::kDetached));
       },
       true},
      {"maximum 1", [](P& p) { p.Overview.MaximumAttachments = 1; }, false},
      {"maximum 4", [](P& p) { p.Overview.MaximumAttachments = 4; }, false},
      {"no active attachment", [](P& p) { p.Overview.ActiveAttachments.clear(); }, false},
      {"as many as the maximum",
       [](P& p) { p.Overview.ActiveAttachments.push_back(Active(AttachmentState::kConnected)); },
       false},
      {"an ended attachment",
       [](P& p) { p.Overview.ActiveAttachments[0].State = AttachmentState::kEnded; }, false},
      {"a revoked attachment",
       [](P& p) { p.Overview.ActiveAttachments[0].State = AttachmentState::kRevoked; }, false},
      {"awaiting local Y",
       [](P& p) { p.Overview.ActiveAttachments[0].State = AttachmentState::kAwaitingLocalY; },
       true},
      {"zero attachment ID", [](P& p) { p.Overview.ActiveAttachments[0].ID = {}; }, false},
      {"unnamed attachment", [](P& p) { p.Overview.ActiveAttachments[0].ControllerName.clear(); },
       false},
      {"attachment public ID 0",
       [](P& p) { p.Overview.ActiveAttachments[0].ControllerPublicID = {}; }, false},
      {"attachment without profile", [](P& p) { p.Overview.ActiveAttachments[0].Profile.clear(); },
       false},
      {"pilot disabled", [](P& p) { p.Overview.Enabled = false; }, false},
      {"no warning", [](P& p) { p.Overview.SecondControllerWarningRequired = false; }, false},
      {"other warning code", [](P& p) { p.Overview.WarningCode = "other"; }, false},
      {"no confirmation", [](P& p) { p.Confirmation.reset(); }, false},
      {"another candidate", [](P& p) { p.Candidate.ControllerName = "Other"; }, false},
      {"a candidate with one list entry less", [](P& p) { p.Candidate.Classifications.pop_back(); },
       false},
  };
  for (const auto& c : cases) {
    auto prompt = CooperativePrompt();
    c.mutate(prompt);
    EXPECT_EQ(MaintenanceProductCooperativePromptMatches(&prompt, JoinCandidate()), c.matches)
        << c.name;
  }
  EXPECT_FALSE(MaintenanceProductCooperativePromptMatches(nullptr, JoinCandidate()));
  EXPECT_TRUE(MaintenanceProductCooperativePromptMatches(std::optional(CooperativePrompt()),
                                                         JoinCandidate()));
  EXPECT_FALSE(MaintenanceProductCooperativePromptMatches(
      std::optional<CooperativeAdmissionPrompt>(), JoinCandidate()));
}

TEST(MaintenanceMatchers, ConstructedRunMatchesCandidatesOfItsOwnGrant) {
  // A run constructed from unreduced times: its grant and the candidate that
  // carries it match under the run's unreduced times too.
  auto run = NewMaintenanceProductRunConfig(
      kAt, kUntil,
      [](const base::Context&, const JoinConsentPrompt&) {
        return std::tuple<std::string, std::string, bool, base::Error>{};
      },
      [](const base::Context&, const LoginConsentPrompt&) {
        return std::tuple<bool, base::Error>{};
      },
      std::make_shared<testkit::FakeNativeCaller>("session"));
  ASSERT_TRUE(run) << run.error();
  auto candidate = JoinCandidate();
  candidate.AuthorizedAt = run->Consent.AuthorizedAt;
  candidate.AuthorizationExpiry = run->Consent.AuthorizationExpiry;
  EXPECT_TRUE(MaintenanceProductJoinCandidateMatches(kAt, kUntil, candidate));
}

}  // namespace
}  // namespace cspsessionhosts
