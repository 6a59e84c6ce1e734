#include "companion/cspregistrytrust/authority_record.h"

#include <gtest/gtest.h>

namespace cspregistrytrust {
namespace {

base::Bytes Run(std::uint8_t from) {
  base::Bytes b;
  for (int k = 0; k < 32; ++k) b.push_back(std::uint8_t(from + k));
  return b;
}

// The same field values as testdata/authority_record.py, which encodes the
// record from its key table with an independent CBOR library.
AuthorityRecord Example() {
  AuthorityRecord r;
  r.Domain = std::string(kAuthorityDomain);
  r.Audience = "registry.example";
  r.RootEpoch = 7;
  r.RootKeyID = Run(1);
  r.RootSHA256 = base::Bytes(32, 0xA5);
  r.RootNotBeforeMS = 1700000000000;
  r.RootNotAfterMS = 1900000000000;
  r.ManifestRevision = 24;
  r.ManifestSHA256 = Run(32);
  r.ManifestNotBeforeMS = 1700000000001;
  r.ManifestExpiresAtMS = 0xFFFFFFFFFFFFFFFF;
  r.BundleRevision = 256;
  r.BundleSHA256 = Run(64);
  r.Bundle = base::Bytes{0xA2, 0x01, 0x61, 0x78, 0x02, 0x01};
  r.InstalledAtMS = 1800000000000;
  r.TrustScopeID = Run(96);
  return r;
}

// testdata/authority_record.txt
constexpr std::string_view kExpected =
    "b001782f54656c766f72612073636f70656420526567697374727920617574686f7269747920686967682d77"
    "61746572207633027072656769737472792e6578616d706c6503070458200102030405060708090a0b0c0d0e"
    "0f101112131415161718191a1b1c1d1e1f20055820a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5"
    "a5a5a5a5a5a5a5a5a5061b0000018bcfe56800071b000001ba60d33800081818095820202122232425262728"
    "292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f0a1b0000018bcfe568010b1bffffffffffffffff0c"
    "1901000d5820404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f0e46a2016178"
    "02010f1b000001a3185c5000105820606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c"
    "7d7e7f";

TEST(AuthorityRecordTest, KnownAnswerEncoding) {
  auto bytes = cspwire::Marshal(Example());
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(base::ToHex(*bytes), kExpected);
}

TEST(AuthorityRecordTest, KnownAnswerDecodesToTheSameFields) {
  auto bytes = base::FromHex(kExpected);
  ASSERT_TRUE(bytes);
  AuthorityRecord got;
  ASSERT_FALSE(cspwire::UnmarshalExact(*bytes, got));
  const AuthorityRecord want = Example();
  EXPECT_TRUE(SameAuthority(got, want));
  EXPECT_EQ(got.InstalledAtMS, want.InstalledAtMS);
}

// Two keys of one audience; the preferred one is used in [1000, 2000), the
// other in [1500, 3000).
cspidentity::RegistryTrustKey Key(std::uint8_t seed, std::uint64_t notBefore,
                                  std::uint64_t notAfter) {
  cspidentity::RegistryTrustKey k;
  k.Domain = std::string(cspidentity::kRegistryTrustKeyDomain);
  k.Audience = "registry.example";
  k.PublicKey = Run(seed);
  auto id = cspidentity::RegistrySigningKeyID(k.Audience, k.PublicKey);
  if (id) k.KeyID = base::Bytes(id->begin(), id->end());
  k.NotBeforeMS = notBefore;
  k.NotAfterMS = notAfter;
  return k;
}
cspidentity::RegistryTrustBundle TwoKeyBundle() {
  cspidentity::RegistryTrustBundle b;
  b.Domain = std::string(cspidentity::kRegistryTrustBundleDomain);
  b.Audience = "registry.example";
  b.Revision = 3;
  b.Keys = {Key(1, 1000, 2000), Key(50, 1500, 3000)};
  b.PreferredKeyID = b.Keys[0].KeyID;
  return b;
}

// The preferred key's window, start included and end excluded, bounds both
// the candidate of prepared material and the stored record's check.
TEST(CheckedBundleTest, CandidateAndStoredRecordHoldToThePreferredWindowEdges) {
  PreparedAuthority prepared;
  prepared.Record = Example();
  prepared.Record.RootNotBeforeMS = 0;
  prepared.Record.ManifestNotBeforeMS = 0;
  prepared.Bundle = CheckedBundle(TwoKeyBundle());
  DecodedAuthority decoded{prepared.Record, prepared.Bundle};
  const struct {
    std::int64_t ms;
    bool current;
  } edges[] = {{999, false}, {1000, true}, {1999, true}, {2000, false}};
  for (const auto& e : edges) {
    const auto at = base::WallTime::FromUnixMillis(e.ms);
    auto candidate = CandidateAt(at, prepared);
    EXPECT_EQ(candidate.has_value(), e.current) << e.ms;
    if (candidate) {
      EXPECT_EQ(candidate->Record.InstalledAtMS, std::uint64_t(e.ms));
      EXPECT_EQ(candidate->Bundle, TwoKeyBundle());
    }
    EXPECT_EQ(!RequireDecodedCurrentAt(at, decoded), e.current) << e.ms;
  }
}

}  // namespace
}  // namespace cspregistrytrust
