#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/encoding.h"
#include "companion/cspconnectioninfo/connection_body.h"
#include "companion/cspconnectioninfo/connection_copy.h"
#include "testkit/error_assert.h"
#include "testkit/named_values.h"
#include "testkit/trust_factory.h"

namespace cspconnectioninfo {
namespace {

constexpr std::uint64_t kT0 = 1767225600000;

const std::string kNotYetActive =
    "Connection blocked: the signed connection invitation is not yet active at the verified "
    "Registry time. Prepare a fresh connection.";
const std::string kExpired =
    "Connection blocked: the signed connection invitation has expired. Prepare a fresh connection.";

class ConnectionInfoTest : public testing::Test {
 protected:
  Body Valid() { return trust.ConnectionBody("companion-a", kT0); }
  testkit::TrustFactory trust;
};

TEST_F(ConnectionInfoTest, KnownAnswerAndCopyRoundTrip) {
  auto v = testkit::ReadNamedValues(std::string(QS_SOURCE_ROOT) +
                                    "/companion/cspconnectioninfo/testdata/connection_vectors.txt");
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(base::ToHex(trust.PublicKey("companion-a")), v["companion_public"]);
  auto signed_ = Sign(trust.Key("companion-a").privateKey.view(), Valid());
  ASSERT_TRUE(signed_) << signed_.error();
  EXPECT_EQ(base::ToHex(signed_->Body), v["body"]);
  EXPECT_EQ(base::ToHex(signed_->Signature), v["signature"]);
  EXPECT_EQ(
      base::ToHex(cspwire::signedBytes(base::AsBytes(kConnectionSignatureLabel), signed_->Body)),
      v["signed_message"]);
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(cspwire::Marshal(*signed_))), v["envelope"]);

  auto copy = EncodeCopy(signed_->Body, signed_->Signature);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(*copy, v["copy"]);
  auto decoded = DecodeCopy(*copy);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_TRUE(decoded->envelope == *signed_);
  EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(decoded->body)), base::ToBytes(signed_->Body.view()));
  EXPECT_TRUE(decoded->body.Companion.Equal(Valid().Companion));
  EXPECT_EQ(testing::PrintToString(*decoded), "QS phone-free connection information [redacted]");
}

TEST_F(ConnectionInfoTest, StructureTable) {
  struct Case {
    const char* name;
    std::function<void(Body&)> bend;
    base::Error want;
  };
  const Case cases[] = {
      {"lifetime 300000", [](Body& b) { b.ExpiresAtMS = b.IssuedAtMS + 300000; }, {}},
      {"lifetime 300001", [](Body& b) { b.ExpiresAtMS = b.IssuedAtMS + 300001; },
       ErrConnectionBody},
      {"expiry before issue", [](Body& b) { b.ExpiresAtMS = b.IssuedAtMS - 1; }, ErrConnectionBody},
      {"issued above 2^63-1",
       [](Body& b) { b.IssuedAtMS = b.ExpiresAtMS = std::uint64_t(1) << 63; }, ErrConnectionBody},
      {"media relay address", [](Body& b) { b.MediaRelay.Address = "relay.test:443"; },
       ErrConnectionBody},
      {"media relay status", [](Body& b) { b.MediaRelay.Status = "available"; }, ErrConnectionBody},
      {"agent kind",
       [this](Body& b) {
         b.Companion =
             trust.Identity("companion-a", "agent", "test.realm", 123456789, "Desk", 1, kT0);
       },
       ErrConnectionBody},
      {"broken binding", [](Body& b) { b.Companion.Fingerprint = base::Bytes(32, 0); },
       ErrConnectionBody},
      {"version 2", [](Body& b) { b.Version = 2; }, ErrConnectionBody},
      {"test channel", [](Body& b) { b.ProducerArtifactChannel = "test"; }, {}},
      {"other channel", [](Body& b) { b.ProducerArtifactChannel = "Test"; }, ErrConnectionBody},
      {"no release", [](Body& b) { b.ProducerProductRelease = {}; }, ErrConnectionBody},
      {"node statement 4096", [](Body& b) { b.SecurityNodeStatement = base::Bytes(4096, 1); }, {}},
      {"node statement 4097", [](Body& b) { b.SecurityNodeStatement = base::Bytes(4097, 1); },
       ErrConnectionBody},
      {"delegation 4097", [](Body& b) { b.PublicRegistryDelegation = std::string(4097, 'a'); },
       ErrConnectionBody},
      {"route handle 31", [](Body& b) { b.RouteHandle = base::Bytes(31, 1); }, ErrConnectionBody},
      {"manifest revision 0", [](Body& b) { b.ServiceManifest.ManifestRevision = 0; },
       ErrConnectionReferences},
      {"trust audience with space", [](Body& b) { b.RegistryTrust.Audience = " registry.test"; },
       ErrConnectionReferences},
      {"relay endpoint 31", [](Body& b) { b.RelayEndpoint.EndpointID = base::Bytes(31, 1); },
       ErrConnectionReferences},
      {"different epochs", [](Body& b) { b.ServiceManifest.RootEpoch = 2; },
       ErrConnectionRootsDisagree},
      {"different root key ids", [](Body& b) { b.RegistryTrust.RootKeyID = base::Bytes(32, 0xA0); },
       ErrConnectionRootsDisagree},
      {"different audiences", [](Body& b) { b.RegistryTrust.Audience = "registry.other"; },
       ErrConnectionRootsDisagree},
      {"manifest signature 63", [](Body& b) { b.ManifestEnvelope.Signature = base::Bytes(63, 1); },
       ErrConnectionSignedUpdate},
      {"bundle body 6145", [](Body& b) { b.RegistryBundleEnvelope.Body = base::Bytes(6145, 1); },
       ErrConnectionSignedUpdate},
      {"bundle body empty", [](Body& b) { b.RegistryBundleEnvelope.Body = {}; },
       ErrConnectionSignedUpdate},
      {"every part at its bound",  // each field fits, the whole does not
       [](Body& b) {
         b.ManifestEnvelope.Body = base::Bytes(6144, 1);
         b.RegistryBundleEnvelope.Body = base::Bytes(6144, 2);
         b.ProducerProductRelease = base::Bytes(4096, 3);
         b.SecurityNodeStatement = base::Bytes(4096, 4);
         b.PublicRegistryDelegation = std::string(4096, 'd');
       },
       ErrConnectionBodySize},
  };
  for (const Case& c : cases) {
    Body b = Valid();
    c.bend(b);
    EXPECT_ERROR(b.ValidateStructure(), c.want) << c.name;
  }
}

TEST_F(ConnectionInfoTest, EmptyAttachmentsLeftOutOfTheEncoding) {
  Body b = Valid();
  // 18 keys: keys 19 and 20 absent.
  EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(b))[0], 0xB2);
  b.SecurityNodeStatement = base::Bytes{1};
  EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(b))[0], 0xB3);
  b.PublicRegistryDelegation = "t";
  EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(b))[0], 0xB4);
}

TEST_F(ConnectionInfoTest, ReceiptTime) {
  const Body b = Valid();
  EXPECT_FALSE(b.ValidateReceipt(b.IssuedAtMS - 120000));
  EXPECT_FALSE(b.ValidateReceipt(b.ExpiresAtMS));

  base::Error early = b.ValidateReceipt(b.IssuedAtMS - 120001);
  const auto* e = base::As<ClockValidityError>(base::Wrap(early, "connection start failed"));
  ASSERT_NE(e, nullptr) << early;
  EXPECT_TRUE(e->NotYetValid);
  EXPECT_TRUE(e->ConnectionInfo);
  EXPECT_EQ(early.Message(), kNotYetActive);

  base::Error late = b.ValidateReceipt(b.ExpiresAtMS + 1);
  e = base::As<ClockValidityError>(late);
  ASSERT_NE(e, nullptr) << late;
  EXPECT_FALSE(e->NotYetValid);
  EXPECT_TRUE(e->ConnectionInfo);
  EXPECT_EQ(late.Message(), kExpired);

  EXPECT_ERROR(b.ValidateReceipt(std::uint64_t(1) << 63), ErrConnectionReceiptTime);
  Body broken = b;
  broken.Version = 0;
  EXPECT_ERROR(broken.ValidateReceipt(b.IssuedAtMS), ErrConnectionBody);
  EXPECT_EQ(base::As<ClockValidityError>(ErrConnectionBody), nullptr);
}

TEST(ClockValidityErrorTest, FourSentences) {
  EXPECT_EQ(ClockValidity(true, true).Message(), kNotYetActive);
  EXPECT_EQ(ClockValidity(false, true).Message(), kExpired);
  EXPECT_EQ(ClockValidity(true, false).Message(),
            "Connection blocked: the authenticated Relay proof is not yet active at the verified "
            "connection time. Prepare a fresh connection using Registry time; the device clock "
            "does not need to be synchronized.");
  EXPECT_EQ(ClockValidity(false, false).Message(),
            "Connection blocked: the signed Relay proof has expired. Prepare a fresh connection.");
}

TEST_F(ConnectionInfoTest, SignAndVerifyRefusals) {
  const Body b = Valid();
  EXPECT_RESULT_ERROR(Sign(trust.Key("other").privateKey.view(), b), ErrConnectionSigningKey);
  // Right public half, another seed: the seed's own public key is compared.
  base::Bytes mixed = base::ToBytes(trust.Key("other").privateKey.view());
  std::copy(b.Companion.IdentityKey.begin(), b.Companion.IdentityKey.end(), mixed.begin() + 32);
  EXPECT_RESULT_ERROR(Sign(mixed, b), ErrConnectionSigningKey);
  EXPECT_RESULT_ERROR(Sign(trust.Key("companion-a").privateKey.view().first(63), b),
                      ErrConnectionSigningKey);
  Body broken = b;
  broken.ServiceManifest.RootEpoch = 2;
  EXPECT_RESULT_ERROR(Sign(trust.Key("companion-a").privateKey.view(), broken),
                      ErrConnectionRootsDisagree);

  Envelope foreign = trust.SignConnection("other", b);
  EXPECT_RESULT_ERROR(Verify(foreign.Body, foreign.Signature), ErrConnectionSignature);
  EXPECT_RESULT_ERROR(EncodeCopy(foreign.Body, foreign.Signature), ErrConnectionSignature);

  Envelope good = trust.SignConnection("companion-a", b);
  EXPECT_TRUE(Verify(good.Body, good.Signature));
  EXPECT_RESULT_ERROR(Verify(good.Body, good.Signature.view().first(63)), ErrConnectionEnvelope);
  EXPECT_RESULT_ERROR(Verify({}, good.Signature), ErrConnectionEnvelope);
  EXPECT_RESULT_ERROR(Verify(base::Bytes(23553, 0xB2), good.Signature), ErrConnectionEnvelope);
  // A valid signature over bytes that are not the canonical encoding: the
  // exact decoder refuses them before the signature is looked at.
  base::Bytes trailing = base::ToBytes(good.Body.view());
  trailing.push_back(0x00);
  auto r = Verify(trailing, trust.Sign("companion-a", kConnectionSignatureLabel, trailing));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("deterministic CBOR rejected: ")) << r.error();
  // Keys 1 and 2 swapped, signed as they are: the exact decoder refuses the
  // order although the signature is valid.
  base::Bytes swapped = base::ToBytes(good.Body.view());
  ASSERT_EQ(swapped[1], 0x01);
  ASSERT_EQ(swapped[2], 0x78);
  const std::size_t keyTwo = 3 + 1 + swapped[3];  // head, key, text head, text
  ASSERT_EQ(swapped[keyTwo], 0x02);
  std::rotate(swapped.begin() + 1, swapped.begin() + keyTwo, swapped.begin() + keyTwo + 2);
  ASSERT_EQ(swapped[1], 0x02);
  r = Verify(swapped, trust.Sign("companion-a", kConnectionSignatureLabel, swapped));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().find("deterministic CBOR") != std::string::npos) << r.error();
  // A signed body that breaks a rule is refused with that rule's error.
  Envelope late = trust.SignConnection("companion-a", broken);
  EXPECT_RESULT_ERROR(Verify(late.Body, late.Signature), ErrConnectionRootsDisagree);
}

TEST_F(ConnectionInfoTest, DecodeCopyRefusals) {
  Envelope good = trust.SignConnection("companion-a", Valid());
  const std::string copy = ASSERT_VALUE(EncodeCopy(good.Body, good.Signature));
  ASSERT_TRUE(DecodeCopy(copy));

  // 23928 body bytes + 72 bytes of envelope = 24000 bytes, 32000 characters.
  Envelope big{base::Bytes(23928, 0xB2), base::Bytes(64, 1)};
  base::Bytes bigBytes = ASSERT_VALUE(cspwire::Marshal(big));
  ASSERT_EQ(bigBytes.size(), 24000u);
  const std::string bigCopy = "QS-LINK-JOIN-1:" + base::EncodeBase64url(bigBytes);

  struct Case {
    const char* name;
    std::string text;
    base::Error want;
  };
  const Case cases[] = {
      {"prefix only", "QS-LINK-JOIN-1:", ErrCopyPrefix},
      {"empty", "", ErrCopyPrefix},
      {"lower-case prefix", "qs-link-join-1:" + copy.substr(15), ErrCopyPrefix},
      {"leading space", " " + copy, ErrCopyPrefix},
      {"32769 characters", "QS-LINK-JOIN-1:" + std::string(32769, 'A'), ErrCopyPrefix},
      {"trailing line feed", copy + "\n", ErrCopyAlphabet},
      {"trailing space", copy + " ", ErrCopyAlphabet},
      {"padding", copy + "=", ErrCopyAlphabet},
      {"standard alphabet", "QS-LINK-JOIN-1:ab+/", ErrCopyAlphabet},
      {"final B where A encodes the same byte", "QS-LINK-JOIN-1:AB", ErrCopyEncoding},
      {"one character", "QS-LINK-JOIN-1:A", ErrCopyEncoding},
      {"32768 characters, 24576 zero bytes", "QS-LINK-JOIN-1:" + std::string(32768, 'A'),
       base::Error()},  // passes the copy checks, fails in the envelope decoder
      {"24000-byte envelope", bigCopy, ErrConnectionEnvelope},
  };
  for (const Case& c : cases) {
    auto r = DecodeCopy(c.text);
    ASSERT_FALSE(r) << c.name;
    if (c.want) {
      EXPECT_ERROR(r.error(), c.want) << c.name;
    } else {
      EXPECT_TRUE(r.error().Message().starts_with("deterministic CBOR rejected: "))
          << c.name << ": " << r.error();
    }
  }
  // "AA" is the one text of the byte 0x00: the copy checks pass and the
  // envelope decoder refuses it.
  auto zero = DecodeCopy("QS-LINK-JOIN-1:AA");
  ASSERT_FALSE(zero);
  EXPECT_FALSE(base::Is(zero.error(), ErrCopyEncoding)) << zero.error();
}

TEST_F(ConnectionInfoTest, LargeBodyRoundTrip) {
  Body b = Valid();
  b.SecurityNodeStatement = base::Bytes(4096, 0xFB);
  b.PublicRegistryDelegation = std::string(4096, '~');
  Envelope e = trust.SignConnection("companion-a", b);
  auto copy = EncodeCopy(e.Body, e.Signature);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->find_first_of("=+/ \n"), std::string::npos);
  auto back = DecodeCopy(*copy);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->body.PublicRegistryDelegation, b.PublicRegistryDelegation);
}

}  // namespace
}  // namespace cspconnectioninfo
