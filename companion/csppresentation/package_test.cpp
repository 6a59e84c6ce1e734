#include "companion/csppresentation/package.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hash.h"
#include "companion/cspwire/cbor.h"
#include "testkit/error_assert.h"

namespace csppresentation {
namespace {

// A compact presentation text of exactly `length` bytes (at least 5).
std::string Compact(std::size_t length) { return "a.b." + std::string(length - 4, 'c'); }

base::Bytes Hand(std::initializer_list<std::string_view> parts) {
  base::Bytes out;
  for (std::string_view p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(CompactShape, ThreeNonEmptyBase64urlParts) {
  const std::pair<std::string, bool> cases[] = {
      {"a.b.c", true},        {"eyJhbGciOiJFZERTQSJ9.e30.AbC-_09", true},
      {"a.b", false},         {"a.b.c.d", false},
      {"a..c", false},        {".b.c", false},
      {"a.b.", false},        {"a.b.c=", false},
      {"a.b c.d", false},     {"a.b.c ", false},
      {"a.b.c\n", false},     {"a.b.\xC3\xA9", false},
      {"a+b.c.d", false},     {"", false},
      {Compact(32768), true}, {Compact(32769), false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(compactShape(text), want);
    EXPECT_EQ(New(text, {}, {}).has_value(), want);
  }
}

TEST(Package, NewWritesTheExactLayout) {
  auto package = ASSERT_VALUE(New("a.b.c", {}, {}));
  EXPECT_EQ(package.Bytes(), Hand({"\xA3\x01\x01\x02\x65", "a.b.c", "\x03\xA2\x66", "avatar",
                                   "\xF6\x6C", "company_logo", "\xF6"}));
  auto withAvatar = ASSERT_VALUE(New("a.b.c", base::NullableBytes{0x89, 0x50}, {}));
  EXPECT_EQ(withAvatar.Bytes(), Hand({"\xA3\x01\x01\x02\x65", "a.b.c", "\x03\xA2\x66", "avatar",
                                      "\x42\x89\x50\x6C", "company_logo", "\xF6"}));
  auto parsed = ASSERT_VALUE(Parse(withAvatar.Bytes()));
  EXPECT_EQ(parsed.Bytes(), withAvatar.Bytes());
  EXPECT_EQ(parsed.SHA256(), base::crypto::Sha256(withAvatar.Bytes()));
}

TEST(Package, UnverifiedContentsAreCopies) {
  base::NullableBytes avatar(base::Bytes(300, 0xAA));
  auto package = ASSERT_VALUE(New("x.y.z", avatar, {}));
  auto contents = ASSERT_VALUE(package.UnverifiedContents());
  EXPECT_EQ(contents.presentation, "x.y.z");
  EXPECT_EQ(contents.avatar, avatar);
  EXPECT_TRUE(contents.companyLogo.IsNull());
  contents.avatar.mutable_bytes()[0] = 0;
  EXPECT_EQ(ASSERT_VALUE(package.UnverifiedContents()).avatar, avatar);

  Package empty;
  EXPECT_TRUE(base::Is(testkit::ErrorOf(empty.UnverifiedContents()), ErrPresentation));
  EXPECT_TRUE(empty.Bytes().empty());
  EXPECT_EQ(empty.SHA256(), base::crypto::Sha256(base::ByteView()));
}

TEST(Package, PictureBounds) {
  base::NullableBytes largest(base::Bytes(65536, 1));
  base::NullableBytes tooLarge(base::Bytes(65537, 1));
  auto presentEmpty = base::NullableBytes::Empty();
  EXPECT_TRUE(New("a.b.c", largest, largest).has_value());
  EXPECT_FALSE(New("a.b.c", tooLarge, {}).has_value());
  EXPECT_FALSE(New("a.b.c", {}, tooLarge).has_value());
  EXPECT_FALSE(New("a.b.c", presentEmpty, {}).has_value());
  EXPECT_FALSE(New("a.b.c", {}, presentEmpty).has_value());
  auto err = testkit::ErrorOf(New("a.b.c", tooLarge, {}));
  EXPECT_TRUE(base::Is(err, ErrPresentation));
  EXPECT_EQ(err.Message(), "Telvora presentation rejected");
}

TEST(Parse, RefusesAnythingButTheCanonicalPackage) {
  const std::pair<const char*, base::Bytes> cases[] = {
      {"empty", {}},
      {"company_logo missing",
       Hand({"\xA3\x01\x01\x02\x65", "a.b.c", "\x03\xA1\x66", "avatar", "\xF6"})},
      {"avatar present but empty", Hand({"\xA3\x01\x01\x02\x65", "a.b.c", "\x03\xA2\x66", "avatar",
                                         "\x40\x6C", "company_logo", "\xF6"})},
      {"version 2", Hand({"\xA3\x01\x02\x02\x65", "a.b.c", "\x03\xA2\x66", "avatar", "\xF6\x6C",
                          "company_logo", "\xF6"})},
      {"version not shortest", Hand({"\xA3\x01\x18\x01\x02\x65", "a.b.c", "\x03\xA2\x66", "avatar",
                                     "\xF6\x6C", "company_logo", "\xF6"})},
      {"key in capitals", Hand({"\xA3\x01\x01\x02\x65", "a.b.c", "\x03\xA2\x66", "AVATAR",
                                "\xF6\x6C", "company_logo", "\xF6"})},
      {"keys out of order", Hand({"\xA3\x01\x01\x02\x65", "a.b.c", "\x03\xA2\x6C", "company_logo",
                                  "\xF6\x66", "avatar", "\xF6"})},
      {"two parts", Hand({"\xA3\x01\x01\x02\x63", "a.b", "\x03\xA2\x66", "avatar", "\xF6\x6C",
                          "company_logo", "\xF6"})},
      {"trailing byte", Hand({"\xA3\x01\x01\x02\x65", "a.b.c", "\x03\xA2\x66", "avatar", "\xF6\x6C",
                              "company_logo", "\xF6", std::string_view("\0", 1)})},
      {"no images", Hand({"\xA2\x01\x01\x02\x65", "a.b.c"})},
      {"196609 bytes", base::Bytes(196609, 0xA3)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto parsed = Parse(bytes);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(base::Is(parsed.error(), ErrPresentation));
  }
}

TEST(Package, PrintsOnlyARedactedDescription) {
  auto package = ASSERT_VALUE(New("secret.token.here", base::NullableBytes{1, 2, 3}, {}));
  for (const Package& p : {Package(), package}) {
    EXPECT_EQ(p.String(), "Telvora presentation package [redacted]");
    EXPECT_EQ(testing::PrintToString(p), "Telvora presentation package [redacted]");
    std::ostringstream os;
    os << p;
    EXPECT_EQ(os.str(), "Telvora presentation package [redacted]");
  }
}

}  // namespace
}  // namespace csppresentation
