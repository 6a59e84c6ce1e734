#include "companion/csppresentation/response.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "testkit/error_assert.h"
#include "testkit/freedmemory/freed_memory.h"

namespace csppresentation {
namespace {

constexpr std::string_view kRequestID = "0f8e2a3c-51b7-4d29-9e6a-3b1c7d5e9f20";

std::string Reply(std::string_view version, std::string_view requestID,
                  std::string_view presentation, std::string_view images,
                  std::string_view extra = "") {
  return std::string("{\"version\":") + std::string(version) +
         ",\"request_id\":" + std::string(requestID) +
         ",\"presentation\":" + std::string(presentation) + ",\"images\":" + std::string(images) +
         std::string(extra) + "}";
}

std::string Quoted(std::string_view s) { return std::string("\"").append(s).append("\""); }

std::string Images(std::string_view avatar, std::string_view logo) {
  return "{\"avatar\":" + std::string(avatar) + ",\"company_logo\":" + std::string(logo) + "}";
}

const std::string kID = Quoted(kRequestID);
const std::string kJWS = Quoted("eyJhbGciOiJFZERTQSJ9.e30.c2ln");
const std::string kNoImages = Images("null", "null");

base::Result<Package> ParseText(const std::string& body, std::string_view requestID = kRequestID) {
  return ParseResponse(base::AsBytes(body), requestID);
}

TEST(CanonicalUUID, LowerCaseHexWithHyphensInPlace) {
  EXPECT_TRUE(canonicalUUID(kRequestID));
  EXPECT_FALSE(canonicalUUID("0F8E2A3C-51B7-4D29-9E6A-3B1C7D5E9F20"));
  EXPECT_FALSE(canonicalUUID(kRequestID.substr(0, 35)));
  EXPECT_FALSE(canonicalUUID(std::string(kRequestID) + "0"));
  EXPECT_FALSE(canonicalUUID("0f8e2a3c_51b7-4d29-9e6a-3b1c7d5e9f20"));
  EXPECT_FALSE(canonicalUUID("0f8e2a3c-51b7-4d29-9e6a-3b1c7d5e9fg0"));
  EXPECT_FALSE(canonicalUUID("0f8e2a3c51b7-4d29-9e6a-3b1c7d5e9f20-"));
}

TEST(ParseResponse, ReplyWithoutPictures) {
  auto package = ASSERT_VALUE(ParseText(Reply("1", kID, kJWS, kNoImages)));
  auto contents = ASSERT_VALUE(package.UnverifiedContents());
  EXPECT_EQ(contents.presentation, "eyJhbGciOiJFZERTQSJ9.e30.c2ln");
  EXPECT_TRUE(contents.avatar.IsNull());
  EXPECT_TRUE(contents.companyLogo.IsNull());
  // White space around members and a null is allowed.
  auto spaced =
      ParseText(" { \"version\" : 1 , \"request_id\" : " + kID + " , \"presentation\" : " + kJWS +
                " , \"images\" : { \"avatar\" : null , \"company_logo\" :\tnull } } ");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->Bytes(), package.Bytes());
}

TEST(ParseResponse, ReplyWithPictures) {
  base::Bytes avatar(65536);
  for (std::size_t i = 0; i < avatar.size(); ++i) avatar[i] = std::uint8_t(i * 7);
  base::Bytes logo = {0x89, 'P', 'N', 'G', 0xFF};
  std::string avatarText = base::EncodeBase64url(avatar);
  ASSERT_EQ(avatarText.size(), 87382u);
  auto package = ASSERT_VALUE(ParseText(
      Reply("1", kID, kJWS, Images(Quoted(avatarText), Quoted(base::EncodeBase64url(logo))))));
  auto contents = ASSERT_VALUE(package.UnverifiedContents());
  EXPECT_EQ(contents.avatar, base::NullableBytes(avatar));
  EXPECT_EQ(contents.companyLogo, base::NullableBytes(logo));
  // The same picture with an escaped character reads the same.
  auto escaped = ParseText(Reply("1", kID, kJWS, Images("\"\\u0069VBORw\"", "null")));
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(ASSERT_VALUE(escaped->UnverifiedContents()).avatar,
            base::NullableBytes(*base::DecodeBase64urlStrict("iVBORw", 100)));
}

TEST(ParseResponse, RefusesTheRequestIdentifierBeforeTheBody) {
  std::string good = Reply("1", kID, kJWS, kNoImages);
  ASSERT_TRUE(ParseText(good).has_value());
  std::string upper = "0F8E2A3C-51B7-4D29-9E6A-3B1C7D5E9F20";
  EXPECT_FALSE(ParseText(Reply("1", Quoted(upper), kJWS, kNoImages), upper).has_value());
  EXPECT_FALSE(ParseText(good, kRequestID.substr(0, 35)).has_value());
}

TEST(ParseResponse, RefusesMalformedReplies) {
  base::Bytes big(65537, 0x11);
  const std::pair<const char*, std::string> cases[] = {
      {"fifth member", Reply("1", kID, kJWS, kNoImages, ",\"extra\":1")},
      {"version 2", Reply("1", kID, kJWS, kNoImages).replace(11, 1, 1, '2')},
      {"version as text", Reply("\"1\"", kID, kJWS, kNoImages)},
      {"version 1.0", Reply("1.0", kID, kJWS, kNoImages)},
      {"version null", Reply("null", kID, kJWS, kNoImages)},
      {"presentation null", Reply("1", kID, "null", kNoImages)},
      {"presentation not compact", Reply("1", kID, Quoted("a.b"), kNoImages)},
      {"presentation a number", Reply("1", kID, "12", kNoImages)},
      {"request_id differs",
       Reply("1", Quoted("0f8e2a3c-51b7-4d29-9e6a-3b1c7d5e9f21"), kJWS, kNoImages)},
      {"request_id null", Reply("1", "null", kJWS, kNoImages)},
      {"images null", Reply("1", kID, kJWS, "null")},
      {"images an array", Reply("1", kID, kJWS, "[]")},
      {"images missing logo", Reply("1", kID, kJWS, "{\"avatar\":null}")},
      {"images third member",
       Reply("1", kID, kJWS, "{\"avatar\":null,\"company_logo\":null,\"banner\":null}")},
      {"images name in capitals", Reply("1", kID, kJWS, "{\"Avatar\":null,\"company_logo\":null}")},
      {"member name in capitals", "{\"Version\":1,\"request_id\":" + kID + ",\"presentation\":" +
                                      kJWS + ",\"images\":" + kNoImages + "}"},
      {"duplicate member", Reply("1", kID, kJWS, kNoImages, ",\"version\":1")},
      {"picture empty string", Reply("1", kID, kJWS, Images("\"\"", "null"))},
      {"picture padded", Reply("1", kID, kJWS, Images("\"AAA=\"", "null"))},
      {"picture unused bits set", Reply("1", kID, kJWS, Images("null", "\"AAB\""))},
      {"picture one char too many", Reply("1", kID, kJWS, Images("\"AAAAA\"", "null"))},
      {"picture standard alphabet", Reply("1", kID, kJWS, Images("\"A+/A\"", "null"))},
      {"picture with a space", Reply("1", kID, kJWS, Images("\"AA AA\"", "null"))},
      {"picture a number", Reply("1", kID, kJWS, Images("12", "null"))},
      {"picture 65537 bytes",
       Reply("1", kID, kJWS, Images(Quoted(base::EncodeBase64url(big)), "null"))},
      {"not an object", "[1]"},
      {"trailing data", Reply("1", kID, kJWS, kNoImages) + "x"},
      {"empty", ""},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    auto r = ParseText(body);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrPresentation));
    EXPECT_EQ(r.error().Message(), "Telvora presentation rejected");
  }
  // A body over 196608 bytes, padded with white space that would otherwise do.
  std::string padded = Reply("1", kID, kJWS, kNoImages);
  padded += std::string(196608 - padded.size(), ' ');
  EXPECT_TRUE(ParseText(padded).has_value());
  padded += ' ';
  EXPECT_FALSE(ParseText(padded).has_value());
}

// An accepted or refused reply leaves no unwiped copy of the presentation or
// of a picture, neither in ParseResponse's own values nor inside the JSON
// reader (an escape makes a string the reader decodes grow). The package a
// call returns is kept until the watch ends.
TEST(ParseResponse, FreesNoCopyOfThePresentationOrAPicture) {
  const std::string watchedPart = "d2F0Y2hlZC1wcmVzZW50YXRpb24tcGFydA";
  // Decodes to "eyJhbGciOiJFZERTQSJ9.<watchedPart>A<40 B>.c2ln".
  const std::string presentation =
      Quoted("eyJhbGciOiJFZERTQSJ9." + watchedPart + "\\u0041" + std::string(40, 'B') + ".c2ln");
  base::Bytes avatar(4096);
  for (std::size_t i = 0; i < avatar.size(); ++i) avatar[i] = std::uint8_t(i * 13 + i / 256);
  const std::string avatarText = base::EncodeBase64url(avatar);
  // The same picture with one character escaped after the watched text.
  std::string escapedAvatar = avatarText;
  escapedAvatar.replace(300, 1, "\\u00" + base::ToHex(base::AsBytes(escapedAvatar.substr(300, 1))));
  const std::string pictures = Images(Quoted(avatarText), "null");

  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"accepted", Reply("1", kID, presentation, pictures)},
      {"accepted, picture escaped",
       Reply("1", kID, presentation, Images(Quoted(escapedAvatar), "null"))},
      {"version 2", Reply("2", kID, presentation, pictures)},
      {"another request id",
       Reply("1", Quoted("1f8e2a3c-51b7-4d29-9e6a-3b1c7d5e9f20"), presentation, pictures)},
      {"a fifth member", Reply("1", kID, presentation, pictures, ",\"x\":1")},
      {"second picture padded",
       Reply("1", kID, presentation, Images(Quoted(avatarText), "\"AAA=\""))},
  };
  const std::vector<std::pair<const char*, base::Bytes>> markers = {
      {"presentation", base::ToBytes(base::AsBytes(watchedPart))},
      {"picture text", base::ToBytes(base::AsBytes(avatarText.substr(200, 48)))},
      {"picture bytes", base::Bytes(avatar.begin() + 1000, avatar.begin() + 1048)},
  };
  for (const auto& [markerName, marker] : markers) {
    for (const auto& [name, body] : bodies) {
      std::optional<base::Result<Package>> kept;
      testkit::FreedMemoryWatch watch(marker);
      kept = ParseText(body);
      watch.Stop();
      EXPECT_EQ(kept->has_value(), std::string_view(name).starts_with("accepted")) << name;
      EXPECT_EQ(watch.Unwiped(), 0u) << name << ": " << markerName;
    }
  }
}

}  // namespace
}  // namespace csppresentation
