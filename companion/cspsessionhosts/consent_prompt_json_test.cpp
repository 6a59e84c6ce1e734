#include "companion/cspsessionhosts/consent_prompt_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace cspsessionhosts {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> Filled(std::uint8_t b) {
  std::array<std::uint8_t, N> a;
  a.fill(b);
  return a;
}

// The script's candidate (testdata/join_consent_prompt.py).
CooperativeCandidateOverview Candidate() {
  CooperativeCandidateOverview c;
  c.BootGeneration = Filled<16>(7);
  c.ControllerName = "Field Laptop";
  c.ControllerPublicID = 987654321;
  c.ControllerIdentity = Filled<32>(2);
  c.ControllerFingerprint = Filled<32>(2);
  c.Realm = "test.realm";
  c.Profile = "link_join_v1";
  c.RequestedGrantHash = Filled<32>(4);
  c.EffectiveGrantHash = Filled<32>(5);
  c.ConsentTranscriptHash = Filled<32>(8);
  c.GrantVersion = 3;
  c.PrivilegeLevel = "standard";
  c.EndpointIdentity = Filled<32>(0x44);
  c.CompanionIdentity = Filled<32>(3);
  c.CompanionPublicID = 123456789;
  c.CompanionName = "Workstation";
  c.Capabilities = {"exec.run", "fs.read"};
  c.Workspace = "default";
  c.Quota = {4, 16, 1048576, 67108864};
  c.IdleWindow = std::chrono::microseconds(600000500);
  c.ReconnectWindow = std::chrono::seconds(120);
  c.ResumptionWindow = std::chrono::seconds(900);
  c.SupervisorRights = {"status"};
  c.GlobalResourceRights = {"display"};
  c.Classifications = {{"exec.run", "free_execution"}, {"fs.read", "workspace_structured"}};
  c.Lifetime = "bounded";
  c.AuthorizationExpiry = base::WallTime::FromUnixMillis(1767254400000);
  c.AuthorizedAt = base::WallTime::FromUnixMillis(1767225600123);
  return c;
}

JoinConsentPrompt Plain() {
  JoinConsentPrompt p;
  p.Offer.OfferID = Filled<32>(1);
  p.Offer.AgentPublicID = cspidentity::PublicID(987654321);
  p.Offer.AgentDisplayName = "Field Laptop";
  p.Offer.AgentFingerprint = Filled<32>(2);
  p.Offer.CompanionPublicID = cspidentity::PublicID(123456789);
  p.Offer.CompanionDisplayName = "Workstation";
  p.Offer.CompanionFingerprint = Filled<32>(3);
  p.Offer.RequestedGrantDigest = Filled<32>(4);
  p.Offer.EffectiveGrantDigest = Filled<32>(5);
  p.Offer.ExpiresAt = cspjoinflow::Time::FromUnixNanos(1767225660500000000);
  p.Offer.Mode = "ENROLL";
  p.Offer.HasPresentation = true;
  p.Offer.PresentationSHA256 = Filled<32>(6);
  p.SAS = "AB12CD34";
  p.Transcript = Filled<32>(8);
  p.Candidate = Candidate();
  p.Reconciliation = true;
  return p;
}

JoinConsentPrompt Full() {
  JoinConsentPrompt p = Plain();
  csplocalaccess::PresentationCard card;
  card.Name = "Ada <Ops>";
  card.Company = "Example & Co";
  card.ContactEmail = "ada@example.test";
  card.Phone = "+1 555 0100";
  card.EmailConfirmed = true;
  card.IssuedAt = base::WallTime::FromUnixMillis(1767225600000);
  card.ValidUntil = base::WallTime::FromUnixMillis(1767312000000);
  p.Card = card;
  CooperativeAdmissionPrompt cooperative;
  cooperative.Overview.Enabled = true;
  cooperative.Overview.MaximumAttachments = 2;
  attachsupervisor::AttachmentOverview active;
  active.ID = attachsupervisor::AttachmentID(Filled<32>(9));
  active.State = attachsupervisor::AttachmentState::kConnected;
  active.ControllerName = "Desk";
  active.ControllerPublicID = cspidentity::PublicID(111222333);
  active.Profile = "link_login_v1";
  active.PrivilegeLevel = "standard";
  active.Capabilities = {"exec.run"};
  cooperative.Overview.ActiveAttachments = {active};
  cooperative.Overview.SecondControllerWarningRequired = true;
  cooperative.Overview.WarningCode = "cooperative_same_user_not_isolated";
  cooperative.Candidate = Candidate();
  cooperative.Confirmation =
      std::make_shared<const CooperativeAdmissionConfirmation>(nullptr, Hash32{});
  p.Cooperative = cooperative;
  p.Reconciliation = false;
  p.OtherConnections = 1;
  // The selection is never written.
  p.Access = std::shared_ptr<LocalAccessSelection>();
  return p;
}

std::vector<std::string> KnownAnswers() {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspsessionhosts/testdata/join_consent_prompt.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ConsentPromptJSON, JoinPromptMatchesTheIndependentEncoding) {
  auto want = KnownAnswers();
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(JoinConsentPromptJSON(Full()), want[0]);
  EXPECT_EQ(JoinConsentPromptJSON(Plain()), want[1]);
}

// A card image is left out when empty, whether the record holds no image or
// an empty one.
TEST(ConsentPromptJSON, EmptyCardImagesAreLeftOut) {
  JoinConsentPrompt absent = Full();
  JoinConsentPrompt empty = Full();
  empty.Card->AvatarPNG = base::Bytes();
  empty.Card->CompanyLogoPNG = base::Bytes();
  const std::string text = JoinConsentPromptJSON(empty);
  EXPECT_EQ(text, JoinConsentPromptJSON(absent));
  EXPECT_EQ(text.find("_png"), std::string::npos) << text;
}

template <std::size_t N>
std::array<std::uint8_t, N> Counting(std::uint8_t start) {
  std::array<std::uint8_t, N> a;
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(start + i);
  return a;
}

// The script's login candidate (testdata/login_consent_prompt.py).
CooperativeCandidateOverview LoginCandidate() {
  CooperativeCandidateOverview c;
  c.AttachmentID = Counting<32>(7);
  c.BootGeneration = Counting<16>(250);
  c.ControllerName = "Ann";
  c.ControllerPublicID = 18446744073709551615u;
  c.ControllerIdentity = Filled<32>(2);
  c.ControllerFingerprint = Filled<32>(2);
  c.Realm = "test.realm";
  c.Profile = "link_login_v1";
  c.RequestedGrantHash = Filled<32>(4);
  c.EffectiveGrantHash = Filled<32>(5);
  c.ConsentRecordHash = Filled<32>(6);
  c.GrantVersion = 2;
  c.PrivilegeLevel = "standard";
  c.EndpointIdentity = Filled<32>(0x44);
  c.CompanionIdentity = Filled<32>(3);
  c.CompanionPublicID = 4200;
  c.CompanionName = "Workstation";
  c.Capabilities = {"shell", "files"};
  c.Workspace = "default";
  c.Quota = {1, 2, 3, 4};
  c.IdleWindow = std::chrono::seconds(300);
  c.ReconnectWindow = std::chrono::nanoseconds(1);
  c.RevocationRights = {"revoke"};
  c.Lifetime = "session";
  c.AuthorizationExpiry = base::WallTime::FromUnixMillis(1798390600123);
  return c;
}

LoginConsentPrompt PlainLogin() {
  LoginConsentPrompt p;
  p.Offer.OfferID = Counting<32>(3);
  p.Offer.AttachmentID = Counting<32>(7);
  p.Offer.ChannelSlotID = Counting<32>(11);
  p.Offer.Generation = 9;
  p.Offer.LocalYRequired = true;
  p.Offer.ExpiresAt = base::WallTime::FromUnixMillis(1798390600250);
  p.Candidate = LoginCandidate();
  return p;
}

LoginConsentPrompt CooperativeLogin() {
  LoginConsentPrompt p = PlainLogin();
  CooperativeAdmissionPrompt cooperative;
  cooperative.Overview.Enabled = true;
  cooperative.Overview.MaximumAttachments = 3;
  cooperative.Candidate = LoginCandidate();
  p.Cooperative = cooperative;
  p.OtherConnections = 2;
  // The selection is never written.
  p.Access = std::shared_ptr<LocalAccessSelection>();
  return p;
}

std::vector<std::string> LoginKnownAnswers() {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspsessionhosts/testdata/login_consent_prompt.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ConsentPromptJSON, LoginPromptMatchesTheIndependentEncoding) {
  auto want = LoginKnownAnswers();
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(LoginConsentPromptJSON(CooperativeLogin()), want[0]);
  EXPECT_EQ(LoginConsentPromptJSON(PlainLogin()), want[1]);
}

}  // namespace
}  // namespace cspsessionhosts
