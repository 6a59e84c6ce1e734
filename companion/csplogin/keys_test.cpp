#include "companion/csplogin/keys.h"

#include <gtest/gtest.h>

#include <numeric>
#include <sstream>

#include "testkit/error_assert.h"

namespace csplogin {
namespace {

base::Bytes Counting(std::uint8_t from, std::size_t n) {
  base::Bytes b(n);
  std::iota(b.begin(), b.end(), from);
  return b;
}

// Computed independently with Python's hmac and hashlib (RFC 5869 HKDF over
// SHA-512) for secret 00..3f and transcript hash 40..7f.
TEST(Derive, MatchesAnIndependentHKDF) {
  auto d = Derive(Counting(0, 64), Counting(64, 64));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(base::ToHex(d->ChannelID),
            "c807d062cd34e82a2e3b3d0057bb96031dd84a478eee4ab2b2aac740e907a450");
  EXPECT_EQ(base::ToHex(d->InitiatorToResponder.view()),
            "b3df82dff5553de96290bf8fcdaf19009ede8c6e6f8f25f2ef9f76c7867963c0");
  EXPECT_EQ(base::ToHex(d->ResponderToInitiator.view()),
            "4ed01fec2720180c261d4794243968d51c7358fc75b9222872f6e8dc8e019b27");
  EXPECT_EQ(base::ToHex(d->AgentConfirmation.view()),
            "e8c9e0908f1cb47460a172ed4b0d50cbfe0c8f1c07324e66ee87c0bfc464fff5"
            "7069302f29e4824e580cd1bef6e30d50c0e346f03834308f7a24d0dd57b5bd7d");
  EXPECT_EQ(base::ToHex(d->CompanionConfirmation.view()),
            "a940b9a11851a8362ca8d42e034bf9ad41d779cf66f93e3008da553aa79804df"
            "046cfa97307bf3bb223289793d1a76de685127f58ab8112db3b58caf85368c4a");
}

TEST(Derive, InputSizesDeterminismAndSensitivity) {
  EXPECT_EQ(testkit::ErrorOf(Derive(base::Bytes(63), base::Bytes(64))).Message(),
            "64-byte OPAQUE secret and login transcript required");
  EXPECT_EQ(testkit::ErrorOf(Derive(base::Bytes(64), base::Bytes(65))).Message(),
            "64-byte OPAQUE secret and login transcript required");

  base::Bytes secret = Counting(0, 64), hash = Counting(64, 64);
  auto a = ASSERT_VALUE(Derive(secret, hash));
  auto b = ASSERT_VALUE(Derive(secret, hash));
  EXPECT_EQ(a.ChannelID, b.ChannelID);
  EXPECT_EQ(base::ToBytes(a.CompanionConfirmation.view()),
            base::ToBytes(b.CompanionConfirmation.view()));

  hash[40] ^= 1;
  auto c = ASSERT_VALUE(Derive(secret, hash));
  EXPECT_NE(a.ChannelID, c.ChannelID);
  EXPECT_NE(base::ToBytes(a.InitiatorToResponder.view()),
            base::ToBytes(c.InitiatorToResponder.view()));
  EXPECT_NE(base::ToBytes(a.ResponderToInitiator.view()),
            base::ToBytes(c.ResponderToInitiator.view()));
  EXPECT_NE(base::ToBytes(a.AgentConfirmation.view()), base::ToBytes(c.AgentConfirmation.view()));
  EXPECT_NE(base::ToBytes(a.CompanionConfirmation.view()),
            base::ToBytes(c.CompanionConfirmation.view()));

  std::ostringstream printed;
  PrintTo(a, &printed);
  EXPECT_EQ(printed.str().find(base::ToHex(a.AgentConfirmation.view())), std::string::npos);
  EXPECT_NE(printed.str().find("[redacted]"), std::string::npos);
}

}  // namespace
}  // namespace csplogin
