#include "companion/csplogin/login.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/hash.h"
#include "testkit/error_assert.h"
#include "testkit/login_fixture.h"

namespace csplogin {
namespace {

using testkit::LoginFixture;

const base::Bytes k32(32, 0x11);
const base::Bytes k32b(32, 0x22);

TEST(LoginIntent, FieldAndCombinationRules) {
  LoginFixture f;
  struct Case {
    const char* what;
    std::function<void(LoginIntentBody&)> change;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"fixture as is", [](auto&) {}, nullptr},
      {"all three recovery fields, no hints",
       [](auto& b) {
         b.RecoveryEnrollmentID = k32;
         b.RecoveryCommitNonce = k32;
         b.RecoveryReceiptHash = k32;
       },
       nullptr},
      {"recovery without the receipt hash",
       [](auto& b) {
         b.RecoveryEnrollmentID = k32;
         b.RecoveryCommitNonce = k32;
       },
       "partial login recovery reference rejected"},
      {"recovery receipt hash alone", [](auto& b) { b.RecoveryReceiptHash = k32; },
       "partial login recovery reference rejected"},
      {"recovery with an attachment hint",
       [](auto& b) {
         b.RecoveryEnrollmentID = k32;
         b.RecoveryCommitNonce = k32;
         b.RecoveryReceiptHash = k32;
         b.AttachmentHint = k32b;
       },
       "recovery cannot carry attachment or channel-slot hints"},
      {"recovery with both hints",
       [](auto& b) {
         b.RecoveryEnrollmentID = k32;
         b.RecoveryCommitNonce = k32;
         b.RecoveryReceiptHash = k32;
         b.AttachmentHint = k32b;
         b.ChannelSlotHint = k32b;
       },
       "recovery cannot carry attachment or channel-slot hints"},
      {"slot hint with an empty attachment hint", [](auto& b) { b.ChannelSlotHint = k32; },
       "channel slot without attachment rejected"},
      {"slot hint with a null attachment hint",
       [](auto& b) {
         b.AttachmentHint = base::NullableBytes();
         b.ChannelSlotHint = k32;
       },
       "channel slot without attachment rejected"},
      {"both hints",
       [](auto& b) {
         b.AttachmentHint = k32;
         b.ChannelSlotHint = k32b;
       },
       nullptr},
      {"attachment hint alone", [](auto& b) { b.AttachmentHint = k32; }, nullptr},
      {"hints written as null",
       [](auto& b) {
         b.AttachmentHint = base::NullableBytes();
         b.ChannelSlotHint = base::NullableBytes();
         b.RecoveryEnrollmentID = base::NullableBytes();
       },
       nullptr},
      {"hint of 16 bytes", [](auto& b) { b.AttachmentHint = base::Bytes(16, 1); },
       "invalid link_login_v1 intent body"},
      {"recovery field of 33 bytes", [](auto& b) { b.RecoveryCommitNonce = base::Bytes(33, 1); },
       "invalid link_login_v1 intent body"},
      {"version 2", [](auto& b) { b.Version = 2; }, "invalid link_login_v1 intent body"},
      {"join profile", [](auto& b) { b.Profile = "link_join_v1"; },
       "invalid link_login_v1 intent body"},
      {"suite one byte short", [](auto& b) { b.Suite.pop_back(); },
       "invalid link_login_v1 intent body"},
      {"lifetime of 300001 ms", [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS + 300001; },
       "invalid link_login_v1 intent body"},
      {"public ID of 8 digits", [](auto& b) { b.AgentPublicID = "12345678"; },
       "invalid link_login_v1 intent body"},
      {"empty realm", [](auto& b) { b.Realm = ""; }, "invalid link_login_v1 intent body"},
      {"null login handle", [](auto& b) { b.LoginHandle = base::NullableBytes(); },
       "invalid link_login_v1 intent body"},
      {"fingerprint off by one bit", [](auto& b) { b.AgentFingerprint.mutable_bytes()[3] ^= 0x10; },
       "login agent fingerprint mismatch"},
  };
  for (const auto& c : cases) {
    LoginIntentBody body = f.intent;
    c.change(body);
    base::Error err = body.Validate();
    if (c.error)
      EXPECT_EQ(err.Message(), c.error) << c.what;
    else
      EXPECT_TRUE(err.ok()) << c.what << ": " << err;
  }
}

TEST(LoginIntent, NullAndEmptyHintsStayApartOnTheWire) {
  LoginFixture f;
  LoginIntentBody withNull = f.intent;
  withNull.AttachmentHint = base::NullableBytes();
  base::Bytes a = ASSERT_VALUE(cspwire::Marshal(f.intent));
  base::Bytes b = ASSERT_VALUE(cspwire::Marshal(withNull));
  EXPECT_NE(a, b);
  LoginIntentBody back;
  ASSERT_FALSE(cspwire::UnmarshalExact(b, back));
  EXPECT_TRUE(back.AttachmentHint.IsNull());
  EXPECT_TRUE(back.Validate().ok());
}

TEST(LoginIntent, EnvelopeDecoding) {
  LoginFixture f;
  auto good = DecodeLoginIntent(f.IntentEnvelope());
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->body, f.intent);

  auto envelopeWith = [&](base::Bytes body, base::Bytes sig) {
    return ASSERT_VALUE(cspwire::Marshal(cspwire::Envelope{std::move(body), std::move(sig)}));
  };
  base::Bytes body = f.IntentBody();
  base::Bytes sig = f.SignIntentBody(body);
  LoginIntentBody partial = f.intent;
  partial.RecoveryEnrollmentID = k32;
  base::Bytes partialBody = ASSERT_VALUE(cspwire::Marshal(partial));
  struct Case {
    const char* what;
    base::Bytes data;
    const char* error;
  } cases[] = {
      {"63-byte signature", envelopeWith(body, base::Bytes(sig.begin(), sig.end() - 1)),
       "login intent envelope rejected"},
      {"8065-byte body", envelopeWith(base::Bytes(8065, 0xA0), sig),
       "login intent envelope rejected"},
      {"empty body", envelopeWith(base::Bytes{}, sig), "login intent envelope rejected"},
      {"not an envelope", base::Bytes{0x01}, "login intent envelope rejected"},
      {"body with an unknown key", envelopeWith(base::Bytes{0xA1, 0x18, 0x63, 0x00}, sig),
       "deterministic CBOR rejected: unknown map key"},
      {"body of defaults", envelopeWith(base::Bytes{0xA0}, sig),
       "non-canonical deterministic CBOR encoding"},
      {"signed with the offer label",
       envelopeWith(body,
                    [&] {
                      auto s = ASSERT_VALUE(base::crypto::Ed25519Sign(
                          f.agentKey.privateKey.view(),
                          cspwire::signedBytes(base::AsBytes(kLoginOfferSigningLabel), body)));
                      return base::Bytes(s.begin(), s.end());
                    }()),
       "login intent signature or body rejected"},
      {"signed by another key",
       envelopeWith(body, f.SignWithOtherKey(body, kLoginIntentSigningLabel)),
       "login intent signature or body rejected"},
      {"valid signature over a partial recovery reference",
       envelopeWith(partialBody, f.SignIntentBody(partialBody)),
       "login intent signature or body rejected"},
  };
  for (const auto& c : cases) {
    auto got = DecodeLoginIntent(c.data);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Message().substr(0, std::string_view(c.error).size()), c.error)
        << c.what << ": " << got.error();
  }
}

TEST(LoginOffer, Rules) {
  LoginFixture f;
  const std::uint64_t kTooLarge = std::uint64_t(1) << 63;
  struct Case {
    const char* what;
    std::function<void(LoginIntentBody&)> changeIntent;
    std::function<void(LoginOfferBody&)> changeOffer;
    const char* error;
  } cases[] = {
      {"fixture", nullptr, nullptr, nullptr},
      {"local confirmation required", nullptr, [](auto& o) { o.LocalYRequired = true; }, nullptr},
      {"credential generation 0", nullptr, [](auto& o) { o.CredentialGeneration = 0; },
       "invalid link_login_v1 offer body"},
      {"credential generation 2^63", nullptr, [&](auto& o) { o.CredentialGeneration = kTooLarge; },
       "invalid link_login_v1 offer body"},
      {"setup generation 0", nullptr, [](auto& o) { o.ServerSetupGeneration = 0; },
       "invalid link_login_v1 offer body"},
      {"setup generation 2^63", nullptr, [&](auto& o) { o.ServerSetupGeneration = kTooLarge; },
       "invalid link_login_v1 offer body"},
      {"channel generation 0", nullptr, [](auto& o) { o.ChannelGeneration = 0; },
       "invalid link_login_v1 offer body"},
      {"channel generation 2^63 - 1", nullptr,
       [&](auto& o) { o.ChannelGeneration = kTooLarge - 1; }, nullptr},
      {"channel generation 2^63", nullptr, [&](auto& o) { o.ChannelGeneration = kTooLarge; },
       "invalid link_login_v1 offer body"},
      {"boot generation of 32 bytes", nullptr, [](auto& o) { o.BootGeneration = k32; },
       "invalid link_login_v1 offer body"},
      {"expires 1 ms after the intent", nullptr,
       [&](auto& o) { o.ExpiresAtMS = f.intent.ExpiresAtMS + 1; },
       "login offer does not bind exact intent"},
      {"other realm", nullptr, [](auto& o) { o.Realm = "other.realm"; },
       "login offer does not bind exact intent"},
      {"other intent ID", nullptr, [](auto& o) { o.LoginIntentID = k32; },
       "login offer does not bind exact intent"},
      {"companion fingerprint of another key", nullptr,
       [&](auto& o) { o.CompanionFingerprint = f.intent.AgentFingerprint; },
       "login companion fingerprint mismatch"},
      {"intent body hash off", nullptr, [](auto& o) { o.LoginIntentBodySHA256 = k32; },
       "login intent body hash mismatch"},
      {"attachment hint honoured", [](auto& i) { i.AttachmentHint = k32; },
       [](auto& o) { o.AttachmentID = k32; }, nullptr},
      {"attachment hint not honoured", [](auto& i) { i.AttachmentHint = k32; }, nullptr,
       "login attachment hint mismatch"},
      {"slot hint honoured",
       [](auto& i) {
         i.AttachmentHint = k32;
         i.ChannelSlotHint = k32b;
       },
       [](auto& o) {
         o.AttachmentID = k32;
         o.ChannelSlotID = k32b;
       },
       nullptr},
      {"slot hint not honoured",
       [](auto& i) {
         i.AttachmentHint = k32;
         i.ChannelSlotHint = k32b;
       },
       [](auto& o) { o.AttachmentID = k32; }, "login channel-slot hint mismatch"},
  };
  for (const auto& c : cases) {
    LoginFixture g;
    if (c.changeIntent) {
      c.changeIntent(g.intent);
      g.RebindOffer();
    }
    if (c.changeOffer) c.changeOffer(g.offer);
    base::Error err = g.offer.Validate(g.intent, g.IntentBody());
    if (c.error)
      EXPECT_EQ(err.Message(), c.error) << c.what;
    else
      EXPECT_TRUE(err.ok()) << c.what << ": " << err;
  }
}

TEST(LoginOffer, EncodeDecodeRoundTripAndRefusals) {
  LoginFixture f;
  base::Bytes intentBody = f.IntentBody();
  auto envelope = EncodeLoginOffer(f.offer, f.intent, intentBody, f.companionKey.privateKey.view());
  ASSERT_TRUE(envelope) << envelope.error();
  auto decoded = DecodeLoginOffer(*envelope, f.intent, intentBody);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->body, f.offer);

  // Signed by a key other than CompanionPublicKey: the same text as a body rule.
  auto wrongKey = EncodeLoginOffer(f.offer, f.intent, intentBody, f.otherKey.privateKey.view());
  ASSERT_TRUE(wrongKey);
  EXPECT_EQ(testkit::ErrorOf(DecodeLoginOffer(*wrongKey, f.intent, intentBody)).Message(),
            "login offer signature or body rejected");

  // Another intent body: the offer no longer binds it.
  LoginIntentBody other = f.intent;
  other.AgentNonce = k32;
  EXPECT_EQ(
      testkit::ErrorOf(DecodeLoginOffer(*envelope, other, ASSERT_VALUE(cspwire::Marshal(other))))
          .Message(),
      "login offer signature or body rejected");

  EXPECT_EQ(testkit::ErrorOf(DecodeLoginOffer(base::Bytes{0xA0}, f.intent, intentBody)).Message(),
            "login offer envelope rejected");

  LoginOfferBody bad = f.offer;
  bad.ChannelGeneration = 0;
  EXPECT_EQ(testkit::ErrorOf(
                EncodeLoginOffer(bad, f.intent, intentBody, f.companionKey.privateKey.view()))
                .Message(),
            "invalid link_login_v1 offer body");
  EXPECT_FALSE(EncodeLoginOffer(f.offer, f.intent, intentBody, base::Bytes(32, 1)));
}

struct TranscriptInputs {
  base::Bytes intentBody = base::Bytes(40, 0x01), intentSig = base::Bytes(64, 0x02),
              ke1 = base::Bytes(96, 0x03), offerBody = base::Bytes(50, 0x04),
              offerSig = base::Bytes(64, 0x05), ke2 = base::Bytes(320, 0x06),
              ke3 = base::Bytes(64, 0x07), client = base::Bytes(20, 0x08),
              server = base::Bytes(20, 0x09), context = base::Bytes(30, 0x0A);
  base::Result<LoginTranscriptResult> Run() const {
    return LoginTranscript(intentBody, intentSig, ke1, offerBody, offerSig, ke2, ke3, client,
                           server, context);
  }
};

TEST(LoginTranscript, EncodingOrderAndHash) {
  TranscriptInputs in;
  auto t = in.Run();
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(t->encoding[0], 0x8A);  // an array of ten
  // Element order: intent body, intent signature, offer body, offer signature,
  // KE1, ... although KE1 is the third argument.
  std::vector<base::NullableBytes> expected{in.intentBody, in.intentSig, in.offerBody, in.offerSig,
                                            in.ke1,        in.ke2,       in.ke3,       in.client,
                                            in.server,     in.context};
  EXPECT_EQ(t->encoding, ASSERT_VALUE(cspwire::Marshal(expected)));
  EXPECT_EQ(t->hash, base::crypto::Sha512({base::AsBytes(kLoginTranscriptLabel), t->encoding}));
  // Computed independently with Python's hashlib over a hand-built CBOR array
  // (8A, then each element as a definite-length byte string) after the label.
  EXPECT_EQ(t->encoding.size(), 788u);
  EXPECT_EQ(base::ToHex(t->hash),
            "02e498e7b4eef4ff9168c2f081d271da6672fbabd654d903838431d0e1f5017e"
            "7bac1d4d8edd7d71bb3cc19c070161703c7a1aadd7995abbefa1f908170d0051");

  // Swapping the KE1 and offer-body arguments (same sizes here) changes the hash.
  TranscriptInputs swapped = in;
  swapped.offerBody = base::Bytes(96, 0x03);
  swapped.ke1 = base::Bytes(96, 0x04);
  TranscriptInputs plain = in;
  plain.offerBody = base::Bytes(96, 0x04);
  EXPECT_NE(ASSERT_VALUE(swapped.Run()).hash, ASSERT_VALUE(plain.Run()).hash);
}

TEST(LoginTranscript, SizeRules) {
  struct Case {
    const char* what;
    std::function<void(TranscriptInputs&)> change;
  } cases[] = {
      {"95-byte KE1", [](auto& i) { i.ke1.pop_back(); }},
      {"321-byte KE2", [](auto& i) { i.ke2.push_back(0); }},
      {"63-byte KE3", [](auto& i) { i.ke3.pop_back(); }},
      {"empty context", [](auto& i) { i.context.clear(); }},
      {"empty intent body", [](auto& i) { i.intentBody.clear(); }},
      {"65-byte offer signature", [](auto& i) { i.offerSig.push_back(0); }},
      {"empty client identity", [](auto& i) { i.client.clear(); }},
  };
  for (const auto& c : cases) {
    TranscriptInputs in;
    c.change(in);
    auto t = in.Run();
    ASSERT_FALSE(t) << c.what;
    EXPECT_EQ(t.error().Message(), "complete link_login_v1 transcript inputs required") << c.what;
  }
}

}  // namespace
}  // namespace csplogin
