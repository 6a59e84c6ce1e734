#include "companion/csplocalaccess/presentation_card.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "companion/csplocalaccess/presentation_card_format.h"
#include "companion/csplocalaccess/testdata_testing.h"
#include "testkit/error_assert.h"

namespace csplocalaccess {
namespace {

using testing::ReadTestData;

constexpr std::int64_t kIssuedMs = 1767323045123;  // 2026-01-02T03:04:05.123Z

base::WallTime At(std::int64_t ms) { return base::WallTime::FromUnixMillis(ms); }

PresentationCard ValidCard() {
  PresentationCard c;
  c.Name = "Ada Admin";
  c.Company = "Quorvel GmbH";
  c.ContactEmail = "ada@example.test";
  c.Phone = "+49 30 1234";
  c.EmailConfirmed = true;
  c.IssuedAt = At(kIssuedMs);
  c.ValidUntil = At(kIssuedMs + 7 * 86400000LL);
  c.AvatarPNG = ReadTestData("avatar_8x8.png");
  c.CompanyLogoPNG = ReadTestData("logo_128x128.png");
  c.IdentityVerifiedAt = At(kIssuedMs - 1000);
  return c;
}

TEST(PresentationCard, RulesOfTheCard) {
  struct Case {
    const char* name;
    void (*change)(PresentationCard&);
    bool valid;
  };
  const Case cases[] = {
      {"valid", [](PresentationCard&) {}, true},
      {"no images, no verification",
       [](PresentationCard& c) {
         c.AvatarPNG.reset();
         c.CompanyLogoPNG.reset();
         c.IdentityVerifiedAt.reset();
       },
       true},
      {"logo without company", [](PresentationCard& c) { c.Company.clear(); }, false},
      {"avatar 129 pixels wide",
       [](PresentationCard& c) { c.AvatarPNG = ReadTestData("wide_129x1.png"); }, false},
      {"truncated avatar", [](PresentationCard& c) { c.AvatarPNG = ReadTestData("truncated.png"); },
       false},
      {"empty avatar", [](PresentationCard& c) { c.AvatarPNG = base::Bytes{}; }, false},
      {"avatar of 71680 bytes",
       [](PresentationCard& c) { c.AvatarPNG = ReadTestData("image_71680.png"); }, true},
      {"avatar of 71681 bytes",
       [](PresentationCard& c) { c.AvatarPNG = ReadTestData("image_71681.png"); }, false},
      {"logo of 71681 bytes",
       [](PresentationCard& c) { c.CompanyLogoPNG = ReadTestData("image_71681.png"); }, false},
      {"name of 321 bytes",
       [](PresentationCard& c) { c.Name = std::string(319, 'a') + "\xC3\xA9"; }, true},
      {"name of 322 bytes", [](PresentationCard& c) { c.Name = std::string(322, 'a'); }, false},
      {"empty name", [](PresentationCard& c) { c.Name.clear(); }, false},
      {"name ending in U+2028", [](PresentationCard& c) { c.Name += "\xE2\x80\xA8"; }, false},
      {"name with U+2029", [](PresentationCard& c) { c.Name += "\xE2\x80\xA9"; }, false},
      {"name with a soft hyphen",
       [](PresentationCard& c) {
         c.Name =
             "Ada\xC2\xAD"
             "Admin";
       },
       false},
      {"name with U+0085", [](PresentationCard& c) { c.Name += "\xC2\x85"; }, false},
      {"phone with a tab", [](PresentationCard& c) { c.Phone = "+49\t30"; }, false},
      {"company with DEL", [](PresentationCard& c) { c.Company += "\x7F"; }, false},
      {"invalid UTF-8", [](PresentationCard& c) { c.ContactEmail = "a\xC3"; }, false},
      {"company of 141 bytes", [](PresentationCard& c) { c.Company = std::string(141, 'c'); },
       false},
      {"e-mail of 255 bytes", [](PresentationCard& c) { c.ContactEmail = std::string(255, 'e'); },
       false},
      {"phone of 61 bytes", [](PresentationCard& c) { c.Phone = std::string(61, '1'); }, false},
      {"phone of 60 bytes", [](PresentationCard& c) { c.Phone = std::string(60, '1'); }, true},
      {"no issue time", [](PresentationCard& c) { c.IssuedAt = {}; }, false},
      {"issued in 1999",
       [](PresentationCard& c) {
         c.IssuedAt = At(946684799999);
         c.ValidUntil = At(946684800000 + 1000);
         c.IdentityVerifiedAt.reset();
       },
       false},
      {"valid until the last instant of 9999",
       [](PresentationCard& c) {
         c.IssuedAt = At(253402300799999 - 86400000);
         c.ValidUntil = At(253402300799999);
         c.IdentityVerifiedAt.reset();
       },
       true},
      {"valid until the year 10000",
       [](PresentationCard& c) {
         c.IssuedAt = At(253402300800000 - 86400000);
         c.ValidUntil = At(253402300800000);
         c.IdentityVerifiedAt.reset();
       },
       false},
      {"valid until issue", [](PresentationCard& c) { c.ValidUntil = c.IssuedAt; }, false},
      {"31 days", [](PresentationCard& c) { c.ValidUntil = At(kIssuedMs + 2678400000LL); }, true},
      {"31 days and 1 ms", [](PresentationCard& c) { c.ValidUntil = At(kIssuedMs + 2678400001LL); },
       false},
      {"verified after issue",
       [](PresentationCard& c) { c.IdentityVerifiedAt = At(kIssuedMs + 1); }, false},
      {"verified at issue", [](PresentationCard& c) { c.IdentityVerifiedAt = c.IssuedAt; }, true},
      {"verified at the epoch", [](PresentationCard& c) { c.IdentityVerifiedAt = At(999); }, false},
      {"verified one second after the epoch",
       [](PresentationCard& c) { c.IdentityVerifiedAt = At(1000); }, true},
      {"verification time zero",
       [](PresentationCard& c) { c.IdentityVerifiedAt = base::WallTime(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PresentationCard card = ValidCard();
    c.change(card);
    if (c.valid) {
      EXPECT_FALSE(card.Validate());
    } else {
      EXPECT_ERROR(card.Validate(), ErrDialogDataRejected);
    }
    EXPECT_EQ(card.Images().has_value(), c.valid);
  }
  EXPECT_FALSE(Validate(std::nullopt));
}

TEST(PresentationCard, CloneCopiesImagesAndImagesDecodeThem) {
  const PresentationCard card = ValidCard();
  PresentationCard copy = card.Clone();
  EXPECT_EQ(copy, card);
  EXPECT_NE(copy.AvatarPNG->data(), card.AvatarPNG->data());
  EXPECT_NE(copy.CompanyLogoPNG->data(), card.CompanyLogoPNG->data());
  (*copy.AvatarPNG)[0] ^= 1;
  EXPECT_NE(copy.AvatarPNG, card.AvatarPNG);
  PresentationCard bare = card;
  bare.AvatarPNG.reset();
  bare.CompanyLogoPNG = base::Bytes{};
  const PresentationCard bareCopy = bare.Clone();
  EXPECT_FALSE(bareCopy.AvatarPNG.has_value());
  ASSERT_TRUE(bareCopy.CompanyLogoPNG.has_value());
  EXPECT_TRUE(bareCopy.CompanyLogoPNG->empty());
  EXPECT_FALSE(Clone(std::nullopt).has_value());

  const CardImages images = ASSERT_VALUE(card.Images());
  EXPECT_EQ(*images.Avatar, ASSERT_VALUE(rasterimage::DecodePNG(*card.AvatarPNG)));
  EXPECT_EQ(images.CompanyLogo->Width, 128u);
  PresentationCard noLogo = card;
  noLogo.CompanyLogoPNG.reset();
  EXPECT_FALSE(ASSERT_VALUE(noLogo.Images()).CompanyLogo.has_value());
  const CardImages none = ASSERT_VALUE(Images(std::nullopt));
  EXPECT_FALSE(none.Avatar.has_value() || none.CompanyLogo.has_value());
  // The card's bound, not the picture decoder's own 65 536 bytes.
  PresentationCard large = card;
  large.AvatarPNG = ReadTestData("image_71680.png");
  EXPECT_EQ(ASSERT_VALUE(large.Images()).Avatar->Width, 128u);
}

TEST(PresentationCard, AtATimeWithinItsValidity) {
  const PresentationCard card = ValidCard();
  const struct {
    std::optional<PresentationCard> card;
    base::WallTime at;
    bool shown;
  } cases[] = {
      {card, card.IssuedAt, true},
      {card, At(kIssuedMs - 1), false},
      {card, At(*card.ValidUntil.UnixMillis() - 1), true},
      {card, card.ValidUntil, false},
      {card, base::WallTime(), false},
      {std::nullopt, card.IssuedAt, false},
      {[&] {
         PresentationCard bad = card;
         bad.Company.clear();
         return bad;
       }(),
       card.IssuedAt, false},
  };
  for (const auto& c : cases) {
    auto got = presentationCardAt(c.card, c.at);
    ASSERT_EQ(got.has_value(), c.shown);
    if (got) {
      EXPECT_EQ(*got, card);
      EXPECT_NE(got->AvatarPNG->data(), c.card->AvatarPNG->data());
    }
  }
}

TEST(PresentationCard, PrintsRedactedInEveryForm) {
  const PresentationCard card = ValidCard();
  const std::optional<PresentationCard> optional = card;
  const PresentationNotice notice{1, "ABCDE-23456", card};
  const std::string cardText = "Telvora local dated card [redacted]";
  const std::string noticeText = "Telvora local profile notice [redacted]";
  std::ostringstream os;
  os << card << "|" << notice;
  EXPECT_EQ(os.str(), cardText + "|" + noticeText);
  EXPECT_EQ(::testing::PrintToString(card), cardText);
  EXPECT_EQ(::testing::PrintToString(optional), "(" + cardText + ")");
  EXPECT_EQ(::testing::PrintToString(notice), noticeText);
  EXPECT_EQ(::testing::PrintToString(&card), cardText);
  EXPECT_EQ(fmt::format("{}", card), cardText);
  EXPECT_EQ(fmt::format("{}", optional), cardText);
  EXPECT_EQ(fmt::format("{}", notice), noticeText);
  EXPECT_EQ(card.String(), cardText);
  EXPECT_EQ(notice.String(), noticeText);
}

TEST(PresentationCard, NoticeRulesAndKnownAnswer) {
  const PresentationNotice valid{1, "ABCDE-23456", ValidCard()};
  EXPECT_FALSE(valid.Validate());
  EXPECT_FALSE((PresentationNotice{1, "ABCDE-23456", std::nullopt}.Validate()));
  EXPECT_ERROR((PresentationNotice{2, "ABCDE-23456", std::nullopt}.Validate()),
               ErrDialogDataRejected);
  EXPECT_ERROR((PresentationNotice{1, "ABCDE-2345", std::nullopt}.Validate()),
               ErrDialogDataRejected);
  PresentationNotice badCard = valid;
  badCard.Card->Name.clear();
  EXPECT_ERROR(badCard.Validate(), ErrDialogDataRejected);

  const auto vectors = testing::Vectors();
  PresentationCard known = ValidCard();
  known.Name = "Ada <Admin> & Co\xC3\xA9";
  known.ValidUntil = At(1767927845000);          // 2026-01-09T03:04:05Z
  known.IdentityVerifiedAt = At(1767225599000);  // 2025-12-31T23:59:59Z
  EXPECT_EQ(CardJSON(known), vectors.at("card.json"));
  const PresentationNotice notice{1, "ABCDE-23456", known};
  const std::string text = NoticeJSON(notice);
  EXPECT_EQ(text, R"({"version":1,"connection_label":"ABCDE-23456","card":)" +
                      vectors.at("card.json") + "}");
  EXPECT_EQ(ASSERT_VALUE(DecodePresentationNotice(text)), notice);
  EXPECT_EQ(NoticeJSON(PresentationNotice{1, "ABCDE-23456", std::nullopt}),
            R"({"version":1,"connection_label":"ABCDE-23456","card":null})");
  EXPECT_RESULT_ERROR(DecodePresentationNotice(
                          R"({"version":1,"connection_label":"ABCDE-23456","card":null,"x":1})"),
                      ErrDialogDataRejected);
}

}  // namespace
}  // namespace csplocalaccess
