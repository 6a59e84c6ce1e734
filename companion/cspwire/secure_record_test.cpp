#include "companion/cspwire/secure_record.h"

#include <gtest/gtest.h>

#include <functional>

#include "companion/cspwire/frame.h"
#include "testkit/error_assert.h"

namespace cspwire {
namespace {

LoginSecureHeader ValidHeader() {
  LoginSecureHeader h;
  h.Version = 1;
  h.ChannelID.fill(0xC1);
  h.Direction = 1;
  h.Sequence = 7;
  h.CiphertextLength = 100;
  return h;
}

TEST(LoginSecureHeader, FieldRules) {
  struct Case {
    const char* what;
    std::function<void(LoginSecureHeader&)> change;
    bool valid;
  } cases[] = {
      {"as is", [](auto&) {}, true},
      {"version 2", [](auto& h) { h.Version = 2; }, false},
      {"version 0", [](auto& h) { h.Version = 0; }, false},
      {"direction 0", [](auto& h) { h.Direction = 0; }, true},
      {"direction 2", [](auto& h) { h.Direction = 2; }, false},
      {"nonce prefix 1", [](auto& h) { h.NoncePrefix = 1; }, false},
      {"sequence 2^32 - 1", [](auto& h) { h.Sequence = 0xFFFFFFFF; }, true},
      {"sequence 2^32", [](auto& h) { h.Sequence = 0x100000000; }, false},
      {"ciphertext 15", [](auto& h) { h.CiphertextLength = 15; }, false},
      {"ciphertext 16", [](auto& h) { h.CiphertextLength = 16; }, true},
      {"ciphertext 65486", [](auto& h) { h.CiphertextLength = 65486; }, true},
      {"ciphertext 65487", [](auto& h) { h.CiphertextLength = 65487; }, false},
  };
  for (const auto& c : cases) {
    LoginSecureHeader h = ValidHeader();
    c.change(h);
    base::Error err = h.Validate();
    if (c.valid) {
      EXPECT_TRUE(err.ok()) << c.what << ": " << err;
      EXPECT_TRUE(h.MarshalBinary()) << c.what;
    } else {
      EXPECT_EQ(err.Message(), "invalid link_login_v1 secure header") << c.what;
      EXPECT_EQ(testkit::ErrorOf(h.MarshalBinary()).Message(),
                "invalid link_login_v1 secure header");
      EXPECT_EQ(testkit::ErrorOf(h.Nonce()).Message(), "invalid link_login_v1 secure header");
    }
  }
}

TEST(LoginSecureHeader, WireFormNonceAndAD) {
  LoginSecureHeader h = ValidHeader();
  h.Sequence = 0x05060708;
  auto wire = ASSERT_VALUE(h.MarshalBinary());
  base::Bytes expected{0x01};
  expected.insert(expected.end(), 32, 0xC1);
  base::Bytes tail{0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x06, 0x07, 0x08, 0, 0, 0, 100};
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(base::Bytes(wire.begin(), wire.end()), expected);

  for (std::uint8_t direction : {0, 1}) {
    LoginSecureHeader one = ValidHeader();
    one.Direction = direction;
    one.Sequence = 1;
    auto nonce = ASSERT_VALUE(one.Nonce());
    EXPECT_EQ(base::ToHex(nonce), "000000000000000000000001");
  }

  base::Bytes hash(64, 0xAB);
  auto ad = ASSERT_VALUE(LoginSecureAD(hash, h));
  EXPECT_EQ(ad.size(), 119u);
  EXPECT_EQ(base::ToHex(base::ByteView(ad).first(5)), "3600000096");
  EXPECT_EQ(base::Bytes(ad.begin() + 5, ad.begin() + 55), expected);
  EXPECT_EQ(base::Bytes(ad.begin() + 55, ad.end()), hash);

  EXPECT_EQ(testkit::ErrorOf(LoginSecureAD(base::Bytes(32, 1), h)).Message(),
            "link_login_v1 transcript hash must be 64 bytes");
  LoginSecureHeader bad = h;
  bad.Version = 9;
  EXPECT_EQ(testkit::ErrorOf(LoginSecureAD(hash, bad)).Message(),
            "invalid link_login_v1 secure header");
}

TEST(LoginSecurePayload, EncodeSetsLengthAndDecodeCopies) {
  LoginSecureHeader h = ValidHeader();
  h.CiphertextLength = 99;
  base::Bytes ciphertext(20, 0x5C);
  auto payload = ASSERT_VALUE(EncodeLoginSecurePayload(h, ciphertext));
  EXPECT_EQ(h.CiphertextLength, 99u);  // the caller's header is not changed
  ASSERT_EQ(payload.size(), 70u);
  auto decoded = ASSERT_VALUE(DecodeLoginSecurePayload(payload));
  LoginSecureHeader want = h;
  want.CiphertextLength = 20;
  EXPECT_EQ(decoded.header, want);
  EXPECT_EQ(decoded.ciphertext, ciphertext);

  EXPECT_EQ(testkit::ErrorOf(EncodeLoginSecurePayload(h, base::Bytes(15))).Message(),
            "invalid link_login_v1 secure header");
  EXPECT_EQ(testkit::ErrorOf(EncodeLoginSecurePayload(h, base::Bytes(65487))).Message(),
            "invalid link_login_v1 secure header");

  // The largest record fills one frame 0x36 exactly.
  auto largest = ASSERT_VALUE(EncodeLoginSecurePayload(h, base::Bytes(65486)));
  EXPECT_EQ(largest.size(), 65536u);
  EXPECT_TRUE(cspwire::EncodeFrame(cspwire::KindLoginSecure, largest));
}

TEST(LoginSecurePayload, DecodeRefusals) {
  LoginSecureHeader h = ValidHeader();
  auto payload = ASSERT_VALUE(EncodeLoginSecurePayload(h, base::Bytes(100, 1)));
  struct Case {
    const char* what;
    base::Bytes data;
    const char* error;
  } cases[] = {
      {"49 bytes", base::Bytes(payload.begin(), payload.begin() + 49),
       "truncated link_login_v1 secure payload"},
      {"header only", base::Bytes(payload.begin(), payload.begin() + 50),
       "link_login_v1 secure payload length rejected"},
      {"one byte short", base::Bytes(payload.begin(), payload.end() - 1),
       "link_login_v1 secure payload length rejected"},
      {"one byte long",
       [&] {
         base::Bytes b = payload;
         b.push_back(0);
         return b;
       }(),
       "link_login_v1 secure payload length rejected"},
      {"direction 2",
       [&] {
         base::Bytes b = payload;
         b[33] = 2;
         return b;
       }(),
       "link_login_v1 secure payload length rejected"},
  };
  for (const auto& c : cases) {
    auto got = DecodeLoginSecurePayload(c.data);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Message(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace cspwire
