#include "companion/cspwire/join.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/ed25519.h"
#include "base/hash.h"
#include "base/random.h"
#include "testkit/error_assert.h"
#include "testkit/join_fixture.h"

namespace cspwire {
namespace {

using testkit::JoinFixture;

TEST(JoinIntent, FieldRules) {
  JoinFixture f;
  struct Case {
    const char* what;
    std::function<void(JoinIntentBody&)> change;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"lifetime of exactly 300000 ms", [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS + 300000; },
       nullptr},
      {"lifetime of 300001 ms", [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS + 300001; },
       "invalid link_join_v1 intent body"},
      {"expiry before issue", [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS - 1; },
       "invalid link_join_v1 intent body"},
      {"time of 2^63", [](auto& b) { b.IssuedAtMS = b.ExpiresAtMS = std::uint64_t(1) << 63; },
       "invalid link_join_v1 intent body"},
      {"public ID 000000001", [](auto& b) { b.AgentPublicID = "000000001"; }, nullptr},
      {"public ID of 8 digits", [](auto& b) { b.AgentPublicID = "12345678"; },
       "invalid link_join_v1 intent body"},
      {"public ID of 10 digits", [](auto& b) { b.CompanionPublicID = "1234567890"; },
       "invalid link_join_v1 intent body"},
      {"public ID with a letter", [](auto& b) { b.AgentPublicID = "12345678a"; },
       "invalid link_join_v1 intent body"},
      {"public ID with a full-width digit",
       [](auto& b) { b.AgentPublicID = "1234567\xEF\xBC\x91"; },  // U+FF11, 9 bytes in all
       "invalid link_join_v1 intent body"},
      {"display name of 129 bytes", [](auto& b) { b.AgentDisplayName = std::string(129, 'n'); },
       "invalid link_join_v1 intent body"},
      {"display name with a line break", [](auto& b) { b.AgentDisplayName = "a\nb"; },
       "invalid link_join_v1 intent body"},
      {"display name not in NFC", [](auto& b) { b.AgentDisplayName = "e\xCC\x81"; },
       "invalid link_join_v1 intent body"},
      {"wrong role", [](auto& b) { b.Role = "target"; }, "invalid link_join_v1 intent body"},
      {"unknown mode", [](auto& b) { b.Mode = "enroll"; }, "invalid link_join_v1 intent body"},
      {"generation 0", [](auto& b) { b.AgentGeneration = 0; }, "invalid link_join_v1 intent body"},
      {"short nonce", [](auto& b) { b.AgentNonce = base::Bytes(31, 1); },
       "invalid link_join_v1 intent body"},
      {"absent intent ID", [](auto& b) { b.IntentID = base::NullableBytes(); },
       "invalid link_join_v1 intent body"},
      {"release of 4096 bytes", [](auto& b) { b.AgentProductRelease = base::Bytes(4096, 1); },
       nullptr},
      {"release of 4097 bytes", [](auto& b) { b.AgentProductRelease = base::Bytes(4097, 1); },
       "invalid link_join_v1 intent body"},
      {"ENROLL with runtime 1 and presentation digest",
       [](auto& b) {
         b.CustomerRuntimeVersion = 1;
         b.PresentationSHA256 = base::Bytes(32, 5);
       },
       nullptr},
      {"RECONCILE_PREPARED with runtime 1",
       [](auto& b) {
         b.Mode = "RECONCILE_PREPARED";
         b.CustomerRuntimeVersion = 1;
       },
       "invalid link_join_v1 intent body"},
      {"RECONCILE_PREPARED with presentation digest",
       [](auto& b) {
         b.Mode = "RECONCILE_PREPARED";
         b.PresentationSHA256 = base::Bytes(32, 5);
       },
       "invalid link_join_v1 intent body"},
      {"RECONCILE_PREPARED plain", [](auto& b) { b.Mode = "RECONCILE_PREPARED"; }, nullptr},
      {"runtime version 2", [](auto& b) { b.CustomerRuntimeVersion = 2; },
       "invalid link_join_v1 intent body"},
      {"presentation digest of 31 bytes",
       [](auto& b) { b.PresentationSHA256 = base::Bytes(31, 5); },
       "invalid link_join_v1 intent body"},
      {"fingerprint off by one bit",
       [](auto& b) { b.AgentFingerprint.mutable_bytes()[17] ^= 0x04; },
       "agent fingerprint mismatch"},
      // The field rules come before the fingerprint.
      {"fingerprint off and release too long",
       [](auto& b) {
         b.AgentFingerprint.mutable_bytes()[0] ^= 1;
         b.AgentProductRelease = base::Bytes(4097, 1);
       },
       "invalid link_join_v1 intent body"},
  };
  for (const auto& c : cases) {
    JoinIntentBody body = f.intent;
    c.change(body);
    base::Error err = body.Validate();
    if (c.error)
      EXPECT_EQ(err.Message(), c.error) << c.what;
    else
      EXPECT_TRUE(err.ok()) << c.what << ": " << err;
  }
}

TEST(JoinIntent, EnvelopeDecoding) {
  JoinFixture f;
  auto good = DecodeJoinIntent(f.IntentEnvelope());
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->body, f.intent);

  auto envelopeWith = [&](base::Bytes body, base::Bytes sig) {
    return ASSERT_VALUE(Marshal(Envelope{std::move(body), std::move(sig)}));
  };
  base::Bytes body = ASSERT_VALUE(Marshal(f.intent));
  base::Bytes sig = f.SignIntentBody(body);
  struct Case {
    const char* what;
    base::Bytes data;
    const char* error;
  } cases[] = {
      {"63-byte signature", envelopeWith(body, base::Bytes(sig.begin(), sig.end() - 1)),
       "join intent envelope rejected"},
      {"8065-byte body", envelopeWith(base::Bytes(8065, 0xA0), sig),
       "join intent envelope rejected"},
      {"empty body", envelopeWith(base::Bytes{}, sig), "join intent envelope rejected"},
      {"not an envelope", base::Bytes{0x01}, "join intent envelope rejected"},
      {"key 21 present as 0",
       [&] {
         base::Bytes b = body;
         b[0] += 1;  // one more pair in the map head
         b.push_back(0x15);
         b.push_back(0x00);
         return envelopeWith(b, f.SignIntentBody(b));
       }(),
       "non-canonical deterministic CBOR encoding"},
      {"signed by another key", envelopeWith(body, f.SignWithOtherKey(body)),
       "join intent signature or body rejected"},
      {"valid signature over an invalid body",
       [&] {
         JoinIntentBody bad = f.intent;
         bad.Role = "target";
         base::Bytes b = ASSERT_VALUE(Marshal(bad));
         return envelopeWith(b, f.SignIntentBody(b));
       }(),
       "join intent signature or body rejected"},
  };
  for (const auto& c : cases) {
    auto got = DecodeJoinIntent(c.data);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Message(), c.error) << c.what;
  }
}

TEST(JoinOffer, EncodeDecodeAndBinding) {
  JoinFixture f;
  base::Bytes intentBody = ASSERT_VALUE(Marshal(f.intent));
  auto encoded = EncodeJoinOffer(f.offer, f.intent, intentBody, f.companionKey.privateKey.view());
  ASSERT_TRUE(encoded) << encoded.error();
  auto decoded = DecodeJoinOffer(*encoded, f.intent, intentBody);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->body, f.offer);

  struct Case {
    const char* what;
    std::function<void(JoinOfferBody&)> change;
    const char* error;
  } cases[] = {
      {"expiry one ms after the intent's",
       [&](auto& o) { o.ExpiresAtMS = f.intent.ExpiresAtMS + 1; },
       "join offer does not bind exact intent"},
      {"other mode", [](auto& o) { o.Mode = "RECONCILE_PREPARED"; },
       "join offer does not bind exact intent"},
      {"other intent ID", [](auto& o) { o.IntentID.mutable_bytes()[0] ^= 1; },
       "join offer does not bind exact intent"},
      {"boot generation of 32 bytes", [](auto& o) { o.BootGeneration = base::Bytes(32, 1); },
       "invalid link_join_v1 offer body"},
      {"wrong role", [](auto& o) { o.Role = "controller"; }, "invalid link_join_v1 offer body"},
      {"fingerprint off by one bit",
       [](auto& o) { o.CompanionFingerprint.mutable_bytes()[0] ^= 0x80; },
       "companion fingerprint mismatch"},
      // In order: field rules, binding, fingerprint, intent digest.
      {"binding broken and a field invalid",
       [](auto& o) {
         o.Mode = "RECONCILE_PREPARED";
         o.CompanionGeneration = 0;
       },
       "invalid link_join_v1 offer body"},
      {"fingerprint off and binding broken",
       [](auto& o) {
         o.CompanionFingerprint.mutable_bytes()[0] ^= 0x80;
         o.Realm = "other.realm";
       },
       "join offer does not bind exact intent"},
      {"digest off and fingerprint off",
       [](auto& o) {
         o.JoinIntentBodySHA256.mutable_bytes()[31] ^= 1;
         o.CompanionFingerprint.mutable_bytes()[0] ^= 0x80;
       },
       "companion fingerprint mismatch"},
      {"digest off", [](auto& o) { o.JoinIntentBodySHA256.mutable_bytes()[31] ^= 1; },
       "join intent body hash mismatch"},
  };
  for (const auto& c : cases) {
    JoinOfferBody offer = f.offer;
    c.change(offer);
    EXPECT_EQ(offer.Validate(f.intent, intentBody).Message(), c.error) << c.what;
    auto refused = EncodeJoinOffer(offer, f.intent, intentBody, f.companionKey.privateKey.view());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), c.error) << c.what;
  }

  // The same intent values in other bytes (a non-shortest head) do not match the digest.
  base::Bytes reencoded = intentBody;
  reencoded.insert(reencoded.begin() + 2, 0x18);  // Version 1 as 18 01
  JoinIntentBody same;
  ASSERT_EQ(UnmarshalExact(reencoded, same).Message(), "non-canonical deterministic CBOR encoding");
  EXPECT_EQ(f.offer.Validate(f.intent, reencoded).Message(), "join intent body hash mismatch");

  // An offer checked against another intent's bytes is refused as a whole.
  auto wrongIntent = DecodeJoinOffer(*encoded, f.intent, base::Bytes{1, 2, 3});
  ASSERT_FALSE(wrongIntent);
  EXPECT_EQ(wrongIntent.error().Message(), "join offer signature or body rejected");

  // A 32-byte key is no private key.
  auto shortKey = EncodeJoinOffer(f.offer, f.intent, intentBody, base::Bytes(32, 1));
  EXPECT_FALSE(shortKey);
}

TEST(JoinOffer, EnvelopeDecoding) {
  JoinFixture f;
  base::Bytes intentBody = ASSERT_VALUE(Marshal(f.intent));
  base::Bytes body = ASSERT_VALUE(Marshal(f.offer));
  auto sign = [&](const base::crypto::Ed25519KeyPair& key, base::ByteView b) {
    auto sig = ASSERT_VALUE(base::crypto::Ed25519Sign(
        key.privateKey.view(), signedBytes(base::AsBytes(kJoinOfferSigningLabel), b)));
    return base::Bytes(sig.begin(), sig.end());
  };
  auto envelopeWith = [](base::Bytes b, base::Bytes sig) {
    return ASSERT_VALUE(Marshal(Envelope{std::move(b), std::move(sig)}));
  };
  base::Bytes sig = sign(f.companionKey, body);
  ASSERT_TRUE(DecodeJoinOffer(envelopeWith(body, sig), f.intent, intentBody));

  struct Case {
    const char* what;
    base::Bytes data;
    const char* error;
  } cases[] = {
      {"63-byte signature", envelopeWith(body, base::Bytes(sig.begin(), sig.end() - 1)),
       "join offer envelope rejected"},
      {"8065-byte body", envelopeWith(base::Bytes(8065, 0xA0), sig),
       "join offer envelope rejected"},
      {"empty body", envelopeWith(base::Bytes{}, sig), "join offer envelope rejected"},
      {"null signature", ASSERT_VALUE(Marshal(Envelope{body, base::NullableBytes()})),
       "join offer envelope rejected"},
      {"trailing byte after the envelope",
       [&] {
         base::Bytes e = envelopeWith(body, sig);
         e.push_back(0x00);
         return e;
       }(),
       "join offer envelope rejected"},
      // 8064 bytes pass the envelope's bound; the body itself is then refused.
      {"8064-byte body of garbage", envelopeWith(base::Bytes(8064, 0xA0), sig),
       "deterministic CBOR rejected: data after the first item"},
      {"signed by the agent's key", envelopeWith(body, sign(f.agentKey, body)),
       "join offer signature or body rejected"},
      {"signed under the intent label", envelopeWith(body, f.SignIntentBody(body)),
       "join offer signature or body rejected"},
  };
  for (const auto& c : cases) {
    auto got = DecodeJoinOffer(c.data, f.intent, intentBody);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Message(), c.error) << c.what;
  }
}

TEST(JoinFingerprint, Lengths) {
  EXPECT_EQ(testkit::ErrorOf(JoinFingerprint(base::Bytes(31, 0))).Message(),
            "Ed25519 public key must be 32 bytes");
  auto zero = JoinFingerprint(base::Bytes(32, 0));
  ASSERT_TRUE(zero);
  base::Bytes input = base::ToBytes(kJoinFingerprintLabel);
  input.resize(input.size() + 32, 0);
  EXPECT_EQ(base::ToHex(*zero), base::ToHex(base::crypto::Sha256(input)));
  EXPECT_EQ(kJoinFingerprintLabel.size(), 33u);
  EXPECT_EQ(kJoinSuite.size(), 103u);
}

TEST(JoinT0, Bytes) {
  base::Bytes s1(64, 0x11), s2(64, 0x22);
  auto t0 = JoinT0(base::Bytes{0xB1}, s1, base::Bytes{0xB2}, s2);
  ASSERT_TRUE(t0);
  EXPECT_EQ(base::ToHex(*t0), "8441b15840" + base::ToHex(s1) + "41b25840" + base::ToHex(s2));
  auto bad = JoinT0(base::Bytes{0xB1}, s1, base::Bytes{0xB2}, base::Bytes(65, 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "signed join envelopes required");
}

}  // namespace
}  // namespace cspwire
