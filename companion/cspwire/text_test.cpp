#include "companion/cspwire/text.h"

#include <gtest/gtest.h>

#include <sodium.h>

namespace cspwire {
namespace {

TEST(CanonicalUUID, Table) {
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  } cases[] = {
      {"lower case", "0f8e2c1a-5b7d-4e3f-9a6b-1c2d3e4f5a6b", true},
      {"no version check", "00000000-0000-0000-0000-000000000000", true},
      {"upper case", "0F8E2C1A-5B7D-4E3F-9A6B-1C2D3E4F5A6B", false},
      {"35 bytes", "0f8e2c1a-5b7d-4e3f-9a6b-1c2d3e4f5a6", false},
      {"37 bytes", "0f8e2c1a-5b7d-4e3f-9a6b-1c2d3e4f5a6b0", false},
      {"dash moved", "0f8e2c1a5b7d-4e3f-9a6b-1c2d3e4f5a6b-", false},
      {"underscore", "0f8e2c1a_5b7d-4e3f-9a6b-1c2d3e4f5a6b", false},
      {"not hex", "0f8e2c1a-5b7d-4e3f-9a6b-1c2d3e4f5a6g", false},
      {"braces", "{f8e2c1a-5b7d-4e3f-9a6b-1c2d3e4f5a6}", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalUUID(c.text), c.valid) << c.what;
}

TEST(ValidText, Table) {
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  } cases[] = {
      {"plain", "Workstation 7", true},
      {"composed letter", "caf\xC3\xA9", true},
      {"decomposed letter (not NFC)", "cafe\xCC\x81", false},
      {"decomposed letter after ASCII", std::string(60, 'a') + "e\xCC\x81", false},
      {"tab", "a\tb", false},
      {"line break", "a\nb", false},
      {"DEL", "a\x7F", false},
      {"U+0085", "a\xC2\x85", false},
      {"U+00A0 is not Cc",
       "a\xC2\xA0"
       "b",
       true},
      {"invalid UTF-8", "a\xFF", false},
      {"empty", "", false},
      {"128 bytes", std::string(128, 'x'), true},
      {"129 bytes", std::string(129, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validText(c.text, 1, 128), c.valid) << c.what;
}

base::Bytes Hex(std::string_view h) { return base::FromHex(h).value(); }

TEST(CanonicalEd25519PublicKey, Table) {
  struct Case {
    const char* what;
    base::Bytes key;
    bool valid;
  } cases[] = {
      {"base point", Hex("5866666666666666666666666666666666666666666666666666666666666666"), true},
      {"all zero (order 4)", base::Bytes(32, 0), false},
      {"identity", Hex("0100000000000000000000000000000000000000000000000000000000000000"), false},
      {"order 2", Hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
      {"order 4, sign bit", Hex("0000000000000000000000000000000000000000000000000000000000000080"),
       false},
      {"order 8", Hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"), false},
      {"order 8, sign bit", Hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"),
       false},
      {"order 8", Hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"), false},
      {"order 8, sign bit", Hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"),
       false},
      {"31 bytes", base::Bytes(31, 0x58), false},
      {"33 bytes", base::Bytes(33, 0x58), false},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalEd25519PublicKey(c.key), c.valid) << c.what;
}

TEST(CanonicalEd25519PublicKey, RefusesUnreducedEncodingOfAValidPoint) {
  // y + p for small y: find one that is a valid point of large order when reduced.
  ASSERT_GE(sodium_init(), 0);
  int found = 0;
  for (int y = 2; y < 19; ++y) {
    base::Bytes reduced(32, 0);
    reduced[0] = static_cast<std::uint8_t>(y);
    if (!CanonicalEd25519PublicKey(reduced)) continue;
    // p = 2^255 - 19: little-endian ed ff .. ff 7f; p + y for y < 19 stays below 2^255.
    base::Bytes unreduced(32, 0xFF);
    unreduced[0] = static_cast<std::uint8_t>(0xED + y);
    unreduced[31] = 0x7F;
    EXPECT_FALSE(CanonicalEd25519PublicKey(unreduced)) << "y=" << y;
    ++found;
  }
  EXPECT_GT(found, 0);
}

}  // namespace
}  // namespace cspwire
