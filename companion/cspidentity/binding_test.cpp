#include "companion/cspidentity/binding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/ed25519.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/join.h"
#include "testkit/error_assert.h"

namespace cspidentity {
namespace {

class BindingTest : public testing::Test {
 protected:
  BindingTest() {
    key = ASSERT_VALUE(base::crypto::Ed25519FromSeed(base::Bytes(32, 0x11))).publicKey;
    binding = ASSERT_VALUE(NewBinding(Realm("example.test"), "companion", PublicID(123456789),
                                      "Front desk", 1, key,
                                      base::WallTime::FromUnixMillis(1700000000000)));
  }
  std::array<std::uint8_t, 32> key{};
  Binding binding;
};

TEST_F(BindingTest, NewBindingFillsEveryField) {
  EXPECT_EQ(binding.Domain, "QS public identity binding v1");
  EXPECT_EQ(binding.Realm.text(), "example.test");
  EXPECT_EQ(binding.Kind, "companion");
  EXPECT_EQ(binding.PublicID, PublicID(123456789));
  EXPECT_EQ(binding.DisplayName, "Front desk");
  EXPECT_EQ(binding.IdentityKey, base::NullableBytes(base::ByteView(key)));
  auto fingerprint = ASSERT_VALUE(cspwire::JoinFingerprint(key));
  EXPECT_EQ(binding.Fingerprint, base::NullableBytes(base::ByteView(fingerprint)));
  EXPECT_EQ(binding.Generation, 1u);
  EXPECT_EQ(binding.RegisteredAtMS, 1700000000000u);
  EXPECT_FALSE(binding.Validate());
}

TEST_F(BindingTest, RoundTripsThroughExactCBOR) {
  auto encoded = ASSERT_VALUE(cspwire::Marshal(binding));
  // A nine-entry map opening with key 1 and the 29-byte domain text.
  ASSERT_GT(encoded.size(), 33u);
  EXPECT_EQ(encoded[0], 0xA9);
  EXPECT_EQ(encoded[1], 0x01);
  EXPECT_EQ(encoded[2], 0x78);
  EXPECT_EQ(encoded[3], 29);
  Binding decoded;
  ASSERT_FALSE(cspwire::UnmarshalExact(encoded, decoded));
  EXPECT_TRUE(decoded.Equal(binding));
  EXPECT_FALSE(decoded.Validate());
  EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(decoded)), encoded);
}

TEST_F(BindingTest, ExactDecoderRefusesOtherShapes) {
  auto encoded = ASSERT_VALUE(cspwire::Marshal(binding));
  Binding decoded;
  // Trailing data.
  auto longer = encoded;
  longer.push_back(0x00);
  EXPECT_TRUE(cspwire::UnmarshalExact(longer, decoded));
  // A map announcing eight entries (the last one, key 9, left off).
  auto shorter = ASSERT_VALUE(cspwire::Marshal(binding));
  shorter[0] = 0xA8;
  std::size_t tail = 1 + 9;  // key 9 and its eight-byte time (1B + 8 bytes)
  ASSERT_GT(shorter.size(), tail);
  shorter.erase(shorter.end() - static_cast<std::ptrdiff_t>(tail), shorter.end());
  EXPECT_TRUE(cspwire::UnmarshalExact(shorter, decoded));
  // A public ID that does not fit 32 bits (key 4 with a 64-bit head).
  const std::uint8_t id32[] = {0x04, 0x1A, 0x07, 0x5B, 0xCD, 0x15};
  auto at = std::search(encoded.begin(), encoded.end(), std::begin(id32), std::end(id32));
  ASSERT_NE(at, encoded.end());
  base::Bytes big(encoded.begin(), at);
  const std::uint8_t id64[] = {0x04, 0x1B, 0, 0, 0, 1, 0, 0, 0, 0};
  big.insert(big.end(), std::begin(id64), std::end(id64));
  big.insert(big.end(), at + sizeof id32, encoded.end());
  EXPECT_TRUE(cspwire::UnmarshalExact(big, decoded));
}

TEST_F(BindingTest, EveryFieldFlawIsABindingError) {
  const std::pair<const char*, std::function<void(Binding&)>> flaws[] = {
      {"domain", [](Binding& b) { b.Domain = "QS public identity binding v2"; }},
      {"realm empty", [](Binding& b) { b.Realm = Realm(); }},
      {"realm 129 bytes", [](Binding& b) { b.Realm = Realm(std::string(129, 'r')); }},
      {"kind capital", [](Binding& b) { b.Kind = "Companion"; }},
      {"kind unknown", [](Binding& b) { b.Kind = "relay"; }},
      {"public ID low", [](Binding& b) { b.PublicID = PublicID(99999999); }},
      {"public ID high", [](Binding& b) { b.PublicID = PublicID(1000000000); }},
      {"display name leading space", [](Binding& b) { b.DisplayName = " Front desk"; }},
      {"display name trailing space", [](Binding& b) { b.DisplayName = "Front desk "; }},
      {"display name U+200B",
       [](Binding& b) {
         b.DisplayName =
             "Front\xE2\x80\x8B"
             "desk";
       }},
      {"display name decomposed", [](Binding& b) { b.DisplayName = "Cafe\xCC\x81"; }},
      {"display name empty", [](Binding& b) { b.DisplayName.clear(); }},
      {"display name 129 bytes", [](Binding& b) { b.DisplayName = std::string(129, 'd'); }},
      {"key short", [](Binding& b) { b.IdentityKey.mutable_bytes().pop_back(); }},
      {"key absent", [](Binding& b) { b.IdentityKey.reset(); }},
      {"fingerprint short", [](Binding& b) { b.Fingerprint.mutable_bytes().pop_back(); }},
      {"fingerprint absent", [](Binding& b) { b.Fingerprint.reset(); }},
      {"generation 0", [](Binding& b) { b.Generation = 0; }},
      {"registered above 2^63-1", [](Binding& b) { b.RegisteredAtMS = std::uint64_t(1) << 63; }},
  };
  for (const auto& [name, flaw] : flaws) {
    SCOPED_TRACE(name);
    Binding b = binding;
    flaw(b);
    base::Error err = b.Validate();
    EXPECT_TRUE(base::Is(err, ErrBinding)) << err;
    EXPECT_EQ(err.Message(), "public identity binding rejected");
  }
  Binding composed = binding;
  composed.DisplayName = "Caf\xC3\xA9";
  EXPECT_FALSE(composed.Validate());
  Binding edge = binding;
  edge.RegisteredAtMS = (std::uint64_t(1) << 63) - 1;
  edge.Generation = ~std::uint64_t(0);
  EXPECT_FALSE(edge.Validate());
}

TEST_F(BindingTest, FingerprintMismatchHasItsOwnError) {
  for (std::size_t bit : {0u, 7u, 255u}) {
    Binding b = binding;
    b.Fingerprint.mutable_bytes()[bit / 8] ^= std::uint8_t(1u << (bit % 8));
    base::Error err = b.Validate();
    EXPECT_TRUE(base::Is(err, ErrBindingFingerprint)) << err;
    EXPECT_EQ(err.Message(), "public identity fingerprint rejected");
  }
  // Another key under the old fingerprint.
  Binding swapped = binding;
  swapped.IdentityKey.mutable_bytes()[0] ^= 0x80;
  EXPECT_TRUE(base::Is(swapped.Validate(), ErrBindingFingerprint));
}

TEST_F(BindingTest, NewBindingRefusesInvalidValues) {
  auto at = base::WallTime::FromUnixMillis(1700000000000);
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(NewBinding(Realm("example.test"), "companion", PublicID(123456789),
                                           "Desk", 1, base::ByteView(key).first(31), at)),
               ErrBinding));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(NewBinding(Realm("example.test"), "companion",
                                                   PublicID(123456789), "Desk", 0, key, at)),
                       ErrBinding));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(NewBinding(Realm("example.test"), "companion", PublicID(123456789),
                                           "Desk", 1, key, base::WallTime::FromUnixMillis(-1))),
               ErrBinding));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(NewBinding(Realm("example.test"), "companion",
                                                   PublicID(123456789), "Desk", 1, key, {})),
                       ErrBinding));
  // The epoch itself is a valid registration time.
  EXPECT_TRUE(NewBinding(Realm("example.test"), "agent", PublicID(123456789), "Desk", 1, key,
                         base::WallTime::FromUnixMillis(0))
                  .has_value());
}

TEST_F(BindingTest, EqualComparesAllNineFields) {
  EXPECT_TRUE(binding.Equal(binding));
  const std::pair<const char*, std::function<void(Binding&)>> changes[] = {
      {"domain", [](Binding& b) { b.Domain += "x"; }},
      {"realm", [](Binding& b) { b.Realm = Realm("Example.test"); }},
      {"kind", [](Binding& b) { b.Kind = "agent"; }},
      {"public ID", [](Binding& b) { b.PublicID = PublicID(123456788); }},
      {"display name", [](Binding& b) { b.DisplayName = "Front Desk"; }},
      {"key", [](Binding& b) { b.IdentityKey.mutable_bytes()[31] ^= 1; }},
      {"key absent", [](Binding& b) { b.IdentityKey.reset(); }},
      {"fingerprint", [](Binding& b) { b.Fingerprint.mutable_bytes()[0] ^= 1; }},
      {"generation", [](Binding& b) { b.Generation = 2; }},
      {"registered", [](Binding& b) { b.RegisteredAtMS += 1; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    Binding b = binding;
    change(b);
    EXPECT_FALSE(b.Equal(binding));
    EXPECT_FALSE(binding.Equal(b));
  }
}

TEST_F(BindingTest, FingerprintTextIsUnpaddedBase32) {
  std::string text = binding.FingerprintText();
  EXPECT_EQ(text.size(), 52u);
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  // RFC 4648 section 10, without the padding.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [in, want] : vectors) {
    Binding b;
    b.Fingerprint = base::NullableBytes(base::AsBytes(in));
    EXPECT_EQ(b.FingerprintText(), want);
  }
  // All-ones bytes end with the padding bits cleared: 0xFF gives "74".
  Binding ones;
  ones.Fingerprint = base::NullableBytes{0xFF};
  EXPECT_EQ(ones.FingerprintText(), "74");
}

}  // namespace
}  // namespace cspidentity
