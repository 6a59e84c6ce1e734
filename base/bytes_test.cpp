#include "base/bytes.h"

#include <gtest/gtest.h>

#include <sstream>

namespace base {
namespace {

TEST(NullableBytes, AbsentAndEmptyStayApart) {
  NullableBytes absent;
  NullableBytes empty = NullableBytes::Empty();
  EXPECT_TRUE(absent.IsNull());
  EXPECT_FALSE(empty.IsNull());
  EXPECT_EQ(absent.size(), 0u);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_NE(absent, empty);
  EXPECT_EQ(NullableBytes({1, 2}), NullableBytes(Bytes{1, 2}));
}

TEST(SecretBytes, MovesAndPrintsRedacted) {
  SecretBytes a(AsBytes("key material"));
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(AsString(b.view()), "key material");
  std::ostringstream os;
  os << b;
  EXPECT_EQ(os.str(), "secret of 12 bytes [redacted]");
  b.Clear();
  EXPECT_TRUE(b.empty());
}

TEST(Hex, RoundTripAndRefusals) {
  EXPECT_EQ(ToHex(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(FromHex("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_FALSE(FromHex("abc"));
  EXPECT_FALSE(FromHex("zz"));
}

}  // namespace
}  // namespace base
