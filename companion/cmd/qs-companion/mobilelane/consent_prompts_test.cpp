#include "companion/cmd/qs-companion/mobilelane/consent_prompts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/classic_json.h"
#include "companion/cspsessionhosts/consent_prompt_json.h"

namespace mobilelane {
namespace {

// The lane forwards the runtime's records as the runtime writes them: the
// records of testdata/make_prompts.py ("join_record", "login_record",
// "handover_record").
template <std::size_t N>
std::array<std::uint8_t, N> Seq(int start) {
  std::array<std::uint8_t, N> a;
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>((start + i) % 256);
  return a;
}

csplocalaccess::PresentationCard Card() {
  const base::Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00};
  csplocalaccess::PresentationCard card;
  card.Name = "Ann Example";
  card.Company = "Example Works";
  card.ContactEmail = "ann@example.test";
  card.Phone = "+49 30 1234";
  card.EmailConfirmed = true;
  card.IssuedAt = base::WallTime::FromUnixMillis(1798390000123);
  card.ValidUntil = base::WallTime::FromUnixMillis(1798400000500);
  card.AvatarPNG = png;
  card.CompanyLogoPNG = base::Bytes(png.begin(), png.begin() + 4);
  return card;
}

cspsessionhosts::CooperativeCandidateOverview Candidate() {
  cspsessionhosts::CooperativeCandidateOverview c;
  c.AttachmentID = Seq<32>(7);
  c.BootGeneration = Seq<16>(250);
  c.ControllerName = "Ann";
  c.ControllerPublicID = 18446744073709551615u;
  c.ControllerIdentity = Seq<32>(20);
  c.ControllerFingerprint = Seq<32>(21);
  c.Realm = "example.realm";
  c.Profile = "link_login_v1";
  c.RequestedGrantHash = Seq<32>(30);
  c.EffectiveGrantHash = Seq<32>(31);
  c.ConsentRecordHash = Seq<32>(32);
  c.ConsentTranscriptHash = Seq<32>(33);
  c.GrantVersion = 5;
  c.PrivilegeLevel = "standard";
  c.EndpointIdentity = Seq<32>(34);
  c.CompanionIdentity = Seq<32>(35);
  c.CompanionPublicID = 4200;
  c.CompanionName = "companion";
  c.Capabilities = {"shell", "files"};
  c.Workspace = "default";
  c.Quota = {2, 8, 65536, 1048576};
  c.IdleWindow = std::chrono::seconds(300);
  c.ReconnectWindow = std::chrono::nanoseconds(1);
  c.Classifications = {{"shell", "free_execution"}};
  c.Lifetime = "bounded";
  c.AuthorizationExpiry = base::WallTime::FromUnixMillis(1798390600001);
  return c;
}

cspsessionhosts::JoinConsentPrompt JoinRecord() {
  cspsessionhosts::JoinConsentPrompt p;
  p.Card = Card();
  p.Offer.OfferID = Seq<32>(1);
  p.Offer.AgentPublicID = cspidentity::PublicID(4100);
  p.Offer.AgentDisplayName = "agent";
  p.Offer.AgentFingerprint = Seq<32>(40);
  p.Offer.CompanionPublicID = cspidentity::PublicID(4200);
  p.Offer.CompanionDisplayName = "companion";
  p.Offer.CompanionFingerprint = Seq<32>(80);
  p.Offer.RequestedGrantDigest = Seq<32>(120);
  p.Offer.EffectiveGrantDigest = Seq<32>(160);
  p.Offer.ExpiresAt = cspjoinflow::Time::FromUnixNanos(1798390600000000000);
  p.Offer.Mode = "interactive";
  p.Offer.HasPresentation = true;
  p.Offer.PresentationSHA256 = Seq<32>(200);
  p.SAS = "ABCD2345";
  p.Transcript = Seq<32>(99);
  p.Candidate = Candidate();
  cspsessionhosts::CooperativeAdmissionPrompt cooperative;
  cooperative.Overview.Enabled = true;
  cooperative.Overview.MaximumAttachments = 2;
  attachsupervisor::AttachmentOverview active;
  active.ID = attachsupervisor::AttachmentID(Seq<32>(60));
  active.State = attachsupervisor::AttachmentState::kConnected;
  active.ControllerName = "Desk";
  active.ControllerPublicID = cspidentity::PublicID(4300);
  active.Profile = "link_join_v1";
  active.PrivilegeLevel = "standard";
  active.SupervisorRights = {"status"};
  cooperative.Overview.ActiveAttachments = {active};
  cooperative.Overview.SecondControllerWarningRequired = true;
  cooperative.Overview.WarningCode = "cooperative_same_user_not_isolated";
  cooperative.Candidate = Candidate();
  cooperative.Confirmation =
      std::make_shared<const cspsessionhosts::CooperativeAdmissionConfirmation>(
          nullptr, cspsessionhosts::Hash32{});
  p.Cooperative = cooperative;
  p.OtherConnections = 1;
  return p;
}

cspsessionhosts::LoginConsentPrompt LoginRecord() {
  cspsessionhosts::LoginConsentPrompt p;
  p.Offer.OfferID = Seq<32>(3);
  p.Offer.AttachmentID = Seq<32>(7);
  p.Offer.RetiredAttachmentID = Seq<32>(0);
  p.Offer.ChannelSlotID = Seq<32>(11);
  p.Offer.Generation = 9;
  p.Offer.LocalYRequired = true;
  p.Offer.ExpiresAt = base::WallTime::FromUnixMillis(1798390600007);
  p.Candidate = Candidate();
  p.OtherConnections = 3;
  return p;
}

std::map<std::string, std::string> Golden() {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cmd/qs-companion/mobilelane/testdata/prompts.json");
  std::stringstream text;
  text << in.rdbuf();
  auto object = base::ReadClassicObject(text.str());
  EXPECT_TRUE(object.has_value());
  std::map<std::string, std::string> out;
  if (object)
    for (const auto& m : object->Members()) out[m.name] = m.value.StringOr();
  return out;
}

TEST(ConsentPrompts, RecordsEncodeToTheGoldenTexts) {
  auto golden = Golden();
  EXPECT_EQ(cspsessionhosts::JoinConsentPromptJSON(JoinRecord()), golden["join_record"]);
  const std::string login = cspsessionhosts::LoginConsentPromptJSON(LoginRecord());
  EXPECT_EQ(login, golden["login_record"]);
  auto handover = HandoverLoginPrompt(login, std::string(43, 'H'), "stream-1");
  ASSERT_TRUE(handover.has_value());
  EXPECT_EQ(*handover, golden["handover_record"]);
}

// The runtime's card JSON and the lane's card writer are one encoding.
TEST(ConsentPrompts, CardWritersAgreeAndTheCardSurvivesTheLane) {
  csplocalaccess::PresentationCard card = Card();
  card.IdentityVerifiedAt = base::WallTime::FromUnixMillis(1798390000999);
  std::string lane;
  cspwire::JSONWriter w(lane);
  WritePresentationCard(w, MobileCard(card));
  EXPECT_EQ(lane, csplocalaccess::CardJSON(card));
  EXPECT_EQ(LocalCard(MobileCard(card)), card);
}

}  // namespace
}  // namespace mobilelane
