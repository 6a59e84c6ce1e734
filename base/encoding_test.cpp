#include "base/encoding.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base32, Rfc4648VectorsUnpadded) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EncodeBase32(AsBytes(in)), out) << in;
}

TEST(Base64url, StrictAndCanonical) {
  EXPECT_EQ(EncodeBase64url(AsBytes("foobar")), "Zm9vYmFy");
  EXPECT_EQ(EncodeBase64url(AsBytes("fooba")), "Zm9vYmE");
  EXPECT_EQ(EncodeBase64url(Bytes{0xFB, 0xFF}), "-_8");
  EXPECT_EQ(*DecodeBase64urlStrict("-_8", 10), (Bytes{0xFB, 0xFF}));
  EXPECT_EQ(*DecodeBase64urlStrict("Zm9vYg", 10), ToBytes(std::string_view("foob")));
  EXPECT_FALSE(DecodeBase64urlStrict("Zm9vYh", 10));  // unused bits set
  EXPECT_FALSE(DecodeBase64urlStrict("Zm9vY", 10));   // length 1 mod 4
  EXPECT_FALSE(DecodeBase64urlStrict("Zm9=", 10));
  EXPECT_FALSE(DecodeBase64urlStrict("Zm9vYmFy", 5));  // over the bound
  EXPECT_TRUE(DecodeBase64urlStrict("Zm9vYmFy", 6));
}

TEST(Base64, PaddedStrictAndCanonical) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : vectors) {
    EXPECT_EQ(EncodeBase64(AsBytes(in)), out) << in;
    EXPECT_EQ(DecodeBase64Strict(out, 6), ToBytes(in)) << out;
  }
  EXPECT_EQ(EncodeBase64(Bytes{0xFB, 0xFF}), "+/8=");
  EXPECT_EQ(*DecodeBase64Strict("+/8=", 10), (Bytes{0xFB, 0xFF}));
  for (std::string_view bad :
       {"Zm9vYg", "Zm9vYh==", "Zm9=Yg==", "Zg=", "Z===", "-_8=", "Zm9v\nYg==", "Zm8 "})
    EXPECT_FALSE(DecodeBase64Strict(bad, 10)) << bad;
  EXPECT_FALSE(DecodeBase64Strict("Zm9vYmFy", 5));
}

}  // namespace
}  // namespace base
