#include "companion/cspconnectioninfo/artifact_profile.h"

#include <gtest/gtest.h>

#include "testkit/error_assert.h"
#include "testkit/named_values.h"
#include "testkit/trust_factory.h"

namespace cspconnectioninfo {
namespace {

constexpr std::uint64_t kT0 = 1767225600000;
constexpr std::uint64_t kDay = 86400000;

class ArtifactProfileTest : public testing::Test {
 protected:
  ArtifactRootEntry Root(std::string_view key, std::string_view audience,
                         std::uint64_t notAfter = kT0 + kDay) {
    return trust.ArtifactRoot(key, audience, kT0, notAfter);
  }
  base::Bytes Encode(const ArtifactTrustProfile& p) { return ASSERT_VALUE(cspwire::Marshal(p)); }
  testkit::TrustFactory trust;
};

TEST_F(ArtifactProfileTest, KnownAnswerAndParse) {
  auto v = testkit::ReadNamedValues(std::string(QS_SOURCE_ROOT) +
                                    "/companion/cspconnectioninfo/testdata/vectors.txt");
  ASSERT_FALSE(v.empty());
  ArtifactTrustProfile p = trust.ArtifactProfile("qs-companion", {Root("root-a", "registry.test")});
  EXPECT_EQ(base::ToHex(p.Roots[0].RootKeyID), v["root_key_id"]);
  EXPECT_EQ(base::ToHex(Encode(p)), v["profile"]);
  auto parsed = ParseArtifactTrustProfile(*base::FromHex(v["profile"]));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->ProductRole(), "qs-companion");
  EXPECT_TRUE(ASSERT_VALUE(parsed->decode()) == p);
  // No account authorities: no account policy.
  EXPECT_FALSE(parsed->AccountPolicy());
  EXPECT_EQ(VerifiedArtifactProfile().ProductRole(), "");
}

TEST_F(ArtifactProfileTest, ParseRefusals) {
  EXPECT_RESULT_ERROR(ParseArtifactTrustProfile({}), ErrProfileEncoding);
  EXPECT_RESULT_ERROR(ParseArtifactTrustProfile(base::Bytes(65537, 0xA0)), ErrProfileEncoding);
  EXPECT_RESULT_ERROR(ParseArtifactTrustProfile(base::Bytes(65536, 0xA0)), ErrProfileEncoding);
  // A well-formed profile of exactly 65536 bytes passes the length test and
  // decodes (its oversized authority issuer is refused later); one byte more
  // does not.
  auto ofSize = [&](std::size_t size) {
    auto authority = trust.AccountAuthority("acct", "https://accounts.test", kT0, kT0 + kDay,
                                            {"qs-companion"}, {"account_presentation"});
    auto p = trust.ArtifactProfile("qs-companion", {Root("root-a", "r")}, {authority});
    p.AccountAuthorities[0].Issuer.resize(1000, 'a');  // the text head's size is now fixed
    const std::size_t base = Encode(p).size() - 1000;
    p.AccountAuthorities[0].Issuer.resize(size - base, 'a');
    return Encode(p);
  };
  ASSERT_EQ(ofSize(65536).size(), 65536u);
  EXPECT_RESULT_ERROR(ParseArtifactTrustProfile(ofSize(65536)), ErrProfileAccountAuthority);
  EXPECT_RESULT_ERROR(ParseArtifactTrustProfile(ofSize(65537)), ErrProfileEncoding);

  std::vector<ArtifactRootEntry> roots;
  for (int i = 0; i < 17; ++i)
    roots.push_back(Root("root-" + std::to_string(i), "registry-" + std::to_string(i)));
  EXPECT_TRUE(ParseArtifactTrustProfile(Encode(
      trust.ArtifactProfile("qs-companion", std::vector(roots.begin(), roots.begin() + 16)))));
  EXPECT_RESULT_ERROR(
      ParseArtifactTrustProfile(Encode(trust.ArtifactProfile("qs-companion", roots))),
      ErrProfileEncoding);

  // Key 7 present as an empty array is not the canonical encoding.
  base::Bytes withEmpty = Encode(trust.ArtifactProfile("qs-companion", {Root("root-a", "r")}));
  withEmpty[0] += 1;  // one more map pair
  withEmpty.push_back(0x07);
  withEmpty.push_back(0x80);
  EXPECT_RESULT_ERROR(ParseArtifactTrustProfile(withEmpty), ErrProfileEncoding);

  auto authority = [&](std::string_view key) {
    return trust.AccountAuthority(key, "https://accounts.test", kT0, kT0 + kDay, {"qs-companion"},
                                  {"account_presentation"});
  };
  auto withAuthority =
      trust.ArtifactProfile("qs-companion", {Root("root-a", "r")}, {authority("acct")});
  auto ok = ParseArtifactTrustProfile(Encode(withAuthority));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->AccountPolicy());
  EXPECT_RESULT_ERROR(ParseArtifactTrustProfile(Encode(trust.ArtifactProfile(
                          "qs-companion", {Root("root-a", "r")}, {authority("root-a")}))),
                      ErrAccountKeysNotSeparate);
  auto badAuthority = authority("acct");
  badAuthority.KeyEpoch = 2;
  EXPECT_RESULT_ERROR(ParseArtifactTrustProfile(Encode(trust.ArtifactProfile(
                          "qs-companion", {Root("root-a", "r")}, {badAuthority}))),
                      ErrProfileAccountAuthority);
}

TEST_F(ArtifactProfileTest, RootValidityBothEndsInclusive) {
  ArtifactRootEntry root = Root("root-a", "registry.test");
  EXPECT_FALSE(root.validateAt(kT0));
  EXPECT_FALSE(root.validateAt(kT0 + kDay));
  EXPECT_ERROR(root.validateAt(kT0 + kDay + 1), ErrUpdateRoot);
  EXPECT_ERROR(root.validateAt(kT0 - 1), ErrUpdateRoot);
  root.RootKeyID.mutable_bytes()[5] ^= 1;
  EXPECT_ERROR(root.validateAt(kT0), ErrUpdateRootKeyID);
  EXPECT_RESULT_ERROR(ArtifactRootKeyID(" r", 1, trust.PublicKey("root-a")), ErrUpdateRoot);
  EXPECT_RESULT_ERROR(ArtifactRootKeyID("r", 0, trust.PublicKey("root-a")), ErrUpdateRoot);
}

TEST_F(ArtifactProfileTest, RootSelection) {
  auto p = trust.ArtifactProfile(
      "qs-companion", {Root("root-a", "registry.a"), Root("root-b", "registry.b", kT0 + 10)});
  EXPECT_EQ(ASSERT_VALUE(p.rootForProduct("registry.a", "qs-companion", kT0 + 5)).Audience,
            "registry.a");
  // Every root must be valid, not only the one asked for.
  EXPECT_RESULT_ERROR(p.rootForProduct("registry.a", "qs-companion", kT0 + 11), ErrProfileRoot);
  EXPECT_RESULT_ERROR(p.rootForProduct("registry.c", "qs-companion", kT0 + 5),
                      ErrAudienceUnavailable);
  EXPECT_RESULT_ERROR(p.rootForProduct("registry.a", "qs-link", kT0 + 5), ErrProfile);
  EXPECT_RESULT_ERROR(p.rootForRegistryDiscovery("registry.a", "qs-companion", kT0 + 5),
                      ErrDiscoveryRole);
  auto link = trust.ArtifactProfile("qs-link", {Root("root-a", "registry.a")});
  EXPECT_TRUE(link.rootForRegistryDiscovery("registry.a", "qs-link", kT0));

  // Two roots of one audience: no selection, but both keys are release keys.
  auto twice = trust.ArtifactProfile(
      "qs-companion",
      {Root("root-a", "registry.a"), Root("root-b", "registry.a"), Root("root-a", "registry.c")});
  EXPECT_RESULT_ERROR(twice.rootForProduct("registry.a", "qs-companion", kT0), ErrProfileRoot);
  auto verified = ASSERT_VALUE(ParseArtifactTrustProfile(Encode(twice)));
  auto keys = ASSERT_VALUE(verified.ReleasePublicKeysAt(kT0));
  ASSERT_EQ(keys.size(), 2u);  // root-a's key once
  EXPECT_EQ(keys[0], base::ToBytes(trust.PublicKey("root-a")));
  EXPECT_EQ(keys[1], base::ToBytes(trust.PublicKey("root-b")));
  EXPECT_RESULT_ERROR(verified.ReleasePublicKeysAt(kT0 + kDay + 1), ErrReleaseRoot);
}

TEST_F(ArtifactProfileTest, UpdateSignature) {
  constexpr std::string_view label{"QS Registry bundle update v1\0", 29};
  base::Bytes body{0xA1, 0x01, 0x02};
  base::Bytes sig = trust.Sign("root-a", label, body);
  base::ByteView key = trust.PublicKey("root-a");
  EXPECT_FALSE(verifyUpdateSignature(label, body, sig, key));
  EXPECT_ERROR(verifyUpdateSignature(label.substr(0, 28), body, sig, key), ErrUpdateSignature);
  EXPECT_ERROR(verifyUpdateSignature(label, body, base::ByteView(sig).first(63), key),
               ErrUpdateSignature);
  EXPECT_ERROR(verifyUpdateSignature(label, body, sig, trust.PublicKey("root-b")),
               ErrUpdateSignature);
}

}  // namespace
}  // namespace cspconnectioninfo
