#include "companion/cspsessionhosts/login_host_candidate.h"
#include "companion/cspsessionhosts/login_host_types.h"

#include <gtest/gtest.h>

#include <chrono>

#include "companion/cspwire/join.h"

namespace cspsessionhosts {
namespace {

using namespace std::chrono_literals;

std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a;
  a.fill(b);
  return a;
}

csploginflow::AdmissionCandidate candidate() {
  csploginflow::AdmissionCandidate c;
  c.AttachmentID = filled(1);
  c.ControllerIdentity = filled(2);
  c.Realm = "example.test";
  c.ControllerPublicID = cspidentity::PublicID(123456789);
  c.ControllerName = "Field Laptop";
  c.Profile = "link_login_v1";
  c.RequestedGrantHash = filled(3);
  c.ConsentRecordHash = filled(4);
  c.EffectiveGrantHash = filled(5);
  auto& a = c.Authorization;
  a.Profile = "link_join_v1";
  a.EffectiveCapabilities = {"files.read"};
  a.AllowedRoots = {"/srv"};
  a.Quota = {1, 2, 3, 4};
  a.Classifications = {{"files.read", "read"}};
  a.GrantVersion = 2;
  a.Lifetime = "bounded";
  a.AuthorizationExpiryMS = 1893456000000 + 3600000;
  a.AuthorizedAtMS = 1893456000000;
  a.IdleWindowMS = 60000;
  a.ReconnectWindowMS = 90000;
  a.ResumptionWindowMS = 30000;
  a.ConsentTranscriptHash = filled(6);
  return c;
}

attachsupervisor::BootGeneration boot() {
  std::array<std::uint8_t, 16> b;
  b.fill(9);
  return attachsupervisor::BootGeneration(b);
}

TEST(LoginHostCandidate, ProjectsTheStoredAuthorization) {
  auto c = candidate();
  auto projected = authenticatedLoginCandidateOverview(boot(), c);
  ASSERT_TRUE(projected.has_value()) << projected.error();
  auto fingerprint = *cspwire::JoinFingerprint(c.ControllerIdentity);
  EXPECT_EQ(projected->Proposal.ControllerIdentity, fingerprint);
  EXPECT_EQ(projected->Proposal.Profile, "link_join_v1");
  EXPECT_EQ(projected->Proposal.ReconnectWindow, 90s);
  EXPECT_EQ(projected->Proposal.AuthorizationExpiry,
            base::WallTime::FromUnixMillis(1893456000000 + 3600000));
  EXPECT_EQ(projected->Consent.ConsentRecordHash, filled(4));
  EXPECT_EQ(projected->Consent.GrantHash, filled(5));
  EXPECT_EQ(projected->Consent.TranscriptHash, filled(6));
  EXPECT_EQ(projected->Consent.IdleWindow, 60s);
  EXPECT_EQ(projected->Consent.ResumptionWindow, 30s);
  EXPECT_EQ(projected->Consent.Quota, (cspsupervisor::ResourceQuota{1, 2, 3, 4}));
  ASSERT_EQ(projected->Consent.Classifications.size(), 1u);
  EXPECT_EQ(projected->Consent.Classifications[0].Class, "read");
  EXPECT_EQ(projected->Overview.Profile, "link_login_v1");
  EXPECT_EQ(projected->Overview.ControllerFingerprint, fingerprint);
  EXPECT_EQ(projected->Overview.AttachmentID, filled(1));

  c.Authorization.AuthorizationExpiryMS = 0;
  auto open = supervisorAdmissionCandidate(c);
  ASSERT_TRUE(open.has_value());
  EXPECT_TRUE(std::get<0>(*open).AuthorizationExpiry.IsZero());
}

TEST(LoginHostCandidate, RefusesCandidatesThatCannotBeShown) {
  struct Case {
    const char* name;
    void (*spoil)(csploginflow::AdmissionCandidate&);
  } cases[] = {
      {"join profile", [](auto& c) { c.Profile = "link_join_v1"; }},
      {"zero attachment", [](auto& c) { c.AttachmentID = {}; }},
      {"zero controller", [](auto& c) { c.ControllerIdentity = {}; }},
      {"zero consent record", [](auto& c) { c.ConsentRecordHash = {}; }},
      {"zero effective grant", [](auto& c) { c.EffectiveGrantHash = {}; }},
      {"no authorization profile", [](auto& c) { c.Authorization.Profile.clear(); }},
      {"zero transcript", [](auto& c) { c.Authorization.ConsentTranscriptHash = {}; }},
  };
  for (const auto& c : cases) {
    auto bad = candidate();
    c.spoil(bad);
    auto r = supervisorAdmissionCandidate(bad);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrLoginCandidateRejected)) << c.name;
    auto overview = authenticatedLoginCandidateOverview(boot(), bad);
    ASSERT_FALSE(overview.has_value()) << c.name;
    EXPECT_TRUE(base::Is(overview.error(), ErrLoginConsentProjection)) << c.name;
  }
  auto zeroBoot =
      authenticatedLoginCandidateOverview(attachsupervisor::BootGeneration(), candidate());
  ASSERT_FALSE(zeroBoot.has_value());
  EXPECT_TRUE(base::Is(zeroBoot.error(), ErrLoginConsentProjection));
}

TEST(LoginHostCandidate, OverviewContainsOnlyItsActiveAttachments) {
  CooperativeAdmissionOverview o;
  o.ActiveAttachments.resize(2);
  o.ActiveAttachments[0].ID = attachsupervisor::AttachmentID(filled(1));
  o.ActiveAttachments[1].ID = attachsupervisor::AttachmentID(filled(2));
  EXPECT_TRUE(overviewContainsAttachment(o, attachsupervisor::AttachmentID(filled(2))));
  EXPECT_FALSE(overviewContainsAttachment(o, attachsupervisor::AttachmentID(filled(3))));
  EXPECT_FALSE(overviewContainsAttachment({}, attachsupervisor::AttachmentID(filled(1))));
}

}  // namespace
}  // namespace cspsessionhosts
