#include "companion/cmd/qs-companion/mobilelane/prompt_encoding.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/classic_json.h"

namespace mobilelane {
namespace {

using cspwormhole::Time;

// The prompts of testdata/make_prompts.py, written with the helpers the way
// the join and login prompt records write themselves.
base::Bytes Seq(std::size_t n, int start) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((start + i) % 256);
  return out;
}

MobilePresentationCard FixtureCard() {
  const base::Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00};
  MobilePresentationCard card;
  card.Name = "Ann Example";
  card.Company = "Example Works";
  card.ContactEmail = "ann@example.test";
  card.Phone = "+49 30 1234";
  card.EmailConfirmed = true;
  card.IssuedAt = Time::FromUnixNanos(1798390000123456789);
  card.ValidUntil = Time::FromUnixNanos(1798400000500000000);
  card.AvatarPNG = png;
  card.CompanyLogoPNG = base::Bytes(png.begin(), png.begin() + 4);
  return card;
}

void WriteCandidate(cspwire::JSONWriter& w) {
  w.BeginObject();
  w.Key("AttachmentID");
  WriteByteArray(w, Seq(32, 7));
  w.Key("BootGeneration");
  WriteByteArray(w, Seq(16, 250));
  w.Key("ControllerName");
  w.String("Ann");
  w.Key("ControllerPublicID");
  w.Uint(18446744073709551615ull);
  w.Key("Capabilities");
  WriteTextList(w, std::vector<std::string>{"shell", "files"});
  w.Key("AllowedRoots");
  WriteTextList(w, std::nullopt);
  w.Key("IdleWindow");
  WriteDuration(w, std::chrono::seconds(300));
  w.Key("Classifications");
  w.Null();
  w.Key("AuthorizedAt");
  WriteTime(w, Time());
  w.EndObject();
}

std::string JoinPrompt() {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("card");
  WritePresentationCard(w, FixtureCard());
  w.Key("Offer");
  w.BeginObject();
  w.Key("OfferID");
  WriteByteArray(w, Seq(32, 1));
  w.Key("AgentPublicID");
  w.Uint(4100);
  w.Key("AgentDisplayName");
  w.String("agent");
  w.Key("AgentFingerprint");
  WriteByteArray(w, Seq(32, 40));
  w.Key("CompanionPublicID");
  w.Uint(4200);
  w.Key("CompanionDisplayName");
  w.String("companion");
  w.Key("CompanionFingerprint");
  WriteByteArray(w, Seq(32, 80));
  w.Key("RequestedGrantDigest");
  WriteByteArray(w, Seq(32, 120));
  w.Key("EffectiveGrantDigest");
  WriteByteArray(w, Seq(32, 160));
  w.Key("ExpiresAt");
  WriteTime(w, Time::FromUnixNanos(1798390600000000000));
  w.Key("Mode");
  w.String("interactive");
  w.Key("HasPresentation");
  w.Bool(true);
  w.Key("PresentationSHA256");
  WriteByteArray(w, Seq(32, 200));
  w.Key("HasCustomerRuntimePolicy");
  w.Bool(false);
  w.EndObject();
  w.Key("SAS");
  w.String("ABCD2345");
  w.Key("Transcript");
  WriteByteArray(w, Seq(32, 99));
  w.Key("Candidate");
  WriteCandidate(w);
  w.Key("Cooperative");
  w.Null();
  w.Key("Reconciliation");
  w.Bool(false);
  w.Key("OtherConnections");
  w.Int(1);
  w.EndObject();
  return out;
}

std::string LoginPrompt() {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("Offer");
  w.BeginObject();
  w.Key("OfferID");
  WriteByteArray(w, Seq(32, 3));
  w.Key("AttachmentID");
  WriteByteArray(w, Seq(32, 7));
  w.Key("RetiredAttachmentID");
  WriteByteArray(w, Seq(32, 0));
  w.Key("ChannelSlotID");
  WriteByteArray(w, Seq(32, 11));
  w.Key("Generation");
  w.Uint(9);
  w.Key("LocalYRequired");
  w.Bool(true);
  w.Key("ExpiresAt");
  WriteTime(w, Time::FromUnixNanos(1798390600000000001));
  w.EndObject();
  w.Key("Candidate");
  WriteCandidate(w);
  w.Key("Cooperative");
  w.Null();
  w.Key("OtherConnections");
  w.Int(0);
  w.EndObject();
  return out;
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

TEST(PromptEncoding, PromptsEqualTheGoldenTexts) {
  auto golden = Golden();
  EXPECT_EQ(JoinPrompt(), golden["join"]);
  EXPECT_EQ(LoginPrompt(), golden["login"]);
  auto handover = HandoverLoginPrompt(LoginPrompt(), std::string(43, 'H'), "stream-1");
  ASSERT_TRUE(handover.has_value());
  EXPECT_EQ(*handover, golden["handover"]);
}

TEST(PromptEncoding, NoticeAndCardForms) {
  MobilePresentationCard card;
  card.Name = "N";
  card.IssuedAt = Time::FromUnixNanos(1000000000);
  card.ValidUntil = Time::FromUnixNanos(2000000001);
  card.IdentityVerifiedAt = Time::FromUnixNanos(500000000);
  EXPECT_EQ(
      EncodePresentationNotice(1, "ABCDE-FGHIJ", card),
      R"({"version":1,"connection_label":"ABCDE-FGHIJ","card":{"name":"N","company":"","contact_email":"","phone":"","email_confirmed":false,"issued_at":"1970-01-01T00:00:01Z","valid_until":"1970-01-01T00:00:02.000000001Z","identity_verified_at":"1970-01-01T00:00:00.5Z"}})");
  EXPECT_EQ(EncodePresentationNotice(1, "ABCDE-FGHIJ", std::nullopt),
            R"({"version":1,"connection_label":"ABCDE-FGHIJ","card":null})");
  EXPECT_FALSE(HandoverLoginPrompt("[1]", std::string(43, 'H'), "s").has_value());
}

}  // namespace
}  // namespace mobilelane
