#include "companion/cspproductrelease/release.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "testkit/error_assert.h"
#include "testkit/named_values.h"
#include "testkit/trust_factory.h"

namespace cspproductrelease {
namespace {

std::map<std::string, std::string> Vectors() {
  return testkit::ReadNamedValues(std::string(QS_SOURCE_ROOT) +
                                  "/companion/cspproductrelease/testdata/release_vectors.txt");
}

class ReleaseTest : public testing::Test {
 protected:
  base::ByteView Key() { return trust.PublicKey("manufacturer"); }
  Body Companion(std::vector<Requirement> r = {{"qs-link", 3}, {"qs-relay", 5}}) {
    return trust.ReleaseBody("manufacturer", "qs-companion", 7, std::move(r));
  }
  Verified Statement(const Body& body) {
    return ASSERT_VALUE(Verify(trust.SignRelease("manufacturer", body), Key()));
  }
  testkit::TrustFactory trust;
};

TEST_F(ReleaseTest, KnownAnswerFromAnIndependentEncoderAndSigner) {
  auto v = Vectors();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(SigningKeyID(Key()))), v["key_id"]);
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(cspwire::Marshal(Companion()))), v["body"]);
  EXPECT_EQ(base::ToHex(trust.SignRelease("manufacturer", Companion())), v["envelope"]);
  auto verified = Verify(*base::FromHex(v["envelope"]), *base::FromHex(v["manufacturer_public"]));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->Product(), "qs-companion");
  EXPECT_EQ(verified->Release(), 7u);
  EXPECT_EQ(verified->MinimumFor("qs-relay"), std::make_pair(std::uint64_t(5), true));
  EXPECT_EQ(verified->MinimumFor("qs-mobile"), std::make_pair(std::uint64_t(0), false));
  EXPECT_EQ(verified->EnvelopeBytes(), *base::FromHex(v["envelope"]));
  EXPECT_FALSE(Verified().EnvelopeBytes());
  EXPECT_EQ(testing::PrintToString(*verified), "product release statement [redacted]");
}

TEST_F(ReleaseTest, EnvelopeAndBodyRefusals) {
  base::Bytes good = trust.SignRelease("manufacturer", Companion());
  base::Bytes big(4225, 0);
  EXPECT_RESULT_ERROR(Verify(big, Key()), ErrEnvelope);
  EXPECT_RESULT_ERROR(Verify(good, Key().first(31)), ErrEnvelope);
  base::Bytes body4097(4097, 0);
  EXPECT_RESULT_ERROR(
      Verify(ASSERT_VALUE(cspwire::Marshal(cspwire::Envelope{body4097, base::Bytes(64, 1)})),
             Key()),
      ErrEnvelope);
  cspwire::Envelope env;
  ASSERT_FALSE(cspwire::UnmarshalExact(good, env));
  env.Signature.mutable_bytes().pop_back();
  EXPECT_RESULT_ERROR(Verify(ASSERT_VALUE(cspwire::Marshal(env)), Key()), ErrEnvelope);

  const std::pair<const char*, std::function<void(Body&)>> cases[] = {
      {"managed by qs-link", [](Body& b) { b.ManagedBy = "qs-link"; }},
      {"descending requirements",
       [](Body& b) { b.RequiresMinimum = {{"qs-link", 3}, {"qs-desktop", 2}}; }},
      {"own product", [](Body& b) { b.RequiresMinimum = {{"qs-companion", 3}}; }},
      {"minimum 0", [](Body& b) { b.RequiresMinimum = {{"qs-link", 0}}; }},
      {"nine requirements", [](Body& b) { b.RequiresMinimum.assign(9, {"qs-link", 1}); }},
      {"duplicate requirement",
       [](Body& b) { b.RequiresMinimum = {{"qs-link", 1}, {"qs-link", 2}}; }},
      {"unknown product", [](Body& b) { b.Product = "qs-other"; }},
      {"release 0", [](Body& b) { b.Release = 0; }},
      {"version 2", [](Body& b) { b.Version = 2; }},
  };
  for (const auto& [name, bend] : cases) {
    SCOPED_TRACE(name);
    Body b = Companion();
    bend(b);
    EXPECT_RESULT_ERROR(Verify(trust.SignRelease("manufacturer", b), Key()), ErrBody);
  }
  Body desktop = Companion();
  desktop.ManagedBy = "qs-desktop";
  EXPECT_TRUE(Verify(trust.SignRelease("manufacturer", desktop), Key()));
  // validateBody itself says which rule.
  Body own = Companion({{"qs-companion", 3}});
  EXPECT_ERROR(validateBody(own), ErrRequirements);
}

TEST_F(ReleaseTest, KeysAndArtifactBinding) {
  // Signed by the key but naming another key id: refused as the signing key.
  Body other = Companion();
  other.SigningKeyID = base::ByteView(ASSERT_VALUE(SigningKeyID(trust.PublicKey("other"))));
  EXPECT_RESULT_ERROR(Verify(trust.SignRelease("manufacturer", other), Key()), ErrSigningKey);
  // Naming the key but signed by another one.
  EXPECT_RESULT_ERROR(Verify(trust.SignRelease("other", Companion()), Key()), ErrSignature);

  base::Bytes env = trust.SignRelease("manufacturer", Companion());
  auto digest = Statement(Companion()).ArtifactManifestSHA256();
  EXPECT_TRUE(VerifyArtifact(env, Key(), "qs-companion", digest));
  EXPECT_RESULT_ERROR(VerifyArtifact(env, Key(), "qs-relay", digest), ErrArtifactBinding);
  auto wrong = digest;
  wrong[31] ^= 1;
  EXPECT_RESULT_ERROR(VerifyArtifact(env, Key(), "qs-companion", wrong), ErrArtifactBinding);
  EXPECT_RESULT_ERROR(VerifyArtifact(env, trust.PublicKey("other"), "qs-companion", digest),
                      ErrArtifactBinding);

  base::Bytes key = base::ToBytes(Key()), otherKey = base::ToBytes(trust.PublicKey("other"));
  std::vector<base::Bytes> one{otherKey, key}, twice{key, key}, none{otherKey};
  EXPECT_TRUE(VerifyArtifactWithKeys(env, one, "qs-companion", digest));
  EXPECT_RESULT_ERROR(VerifyArtifactWithKeys(env, twice, "qs-companion", digest),
                      ErrManufacturerKey);
  EXPECT_RESULT_ERROR(VerifyArtifactWithKeys(env, none, "qs-companion", digest),
                      ErrManufacturerKey);
}

TEST_F(ReleaseTest, PartnerRuleTexts) {
  Verified companion = Statement(Companion());
  Verified relay5 = Statement(trust.ReleaseBody("manufacturer", "qs-relay", 5));
  Verified relay4 = Statement(trust.ReleaseBody("manufacturer", "qs-relay", 4));
  Verified mobile = Statement(trust.ReleaseBody("manufacturer", "qs-mobile", 9));
  EXPECT_FALSE(companion.RequirePartner(relay5));

  base::Error tooOld = companion.RequirePartner(relay4);
  const PartnerError* detail = base::As<PartnerError>(base::Wrap(tooOld, "admission"));
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(tooOld.Message(), "qs-companion requires qs-relay release 5 or newer; received 4");
  EXPECT_EQ(detail->Minimum, 5u);
  EXPECT_EQ(detail->Actual, 4u);
  EXPECT_FALSE(detail->Missing);

  base::Error missing = companion.RequirePartner(mobile);
  EXPECT_EQ(missing.Message(), "qs-companion does not support partner qs-mobile");
  ASSERT_NE(base::As<PartnerError>(missing), nullptr);
  EXPECT_TRUE(base::As<PartnerError>(missing)->Missing);
  // The rule runs one way: the relay lists no requirement for the companion.
  EXPECT_EQ(relay5.RequirePartner(companion).Message(),
            "qs-relay does not support partner qs-companion");

  EXPECT_ERROR(companion.RequirePartner(companion), ErrPartnerUnavailable);
  EXPECT_ERROR(companion.RequirePartner(Verified()), ErrPartnerUnavailable);
  EXPECT_EQ(PartnerErrorText(nullptr), "product partner release rejected");
}

}  // namespace
}  // namespace cspproductrelease
