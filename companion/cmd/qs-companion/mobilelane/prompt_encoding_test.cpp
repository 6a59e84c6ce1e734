#include "companion/cmd/qs-companion/mobilelane/prompt_encoding.h"

#include <gtest/gtest.h>

namespace mobilelane {
namespace {

using cspwormhole::Time;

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
