// Registry bootstraps and account delegations against the independent
// computations of testdata/bootstrap_vectors.py.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspconnectioninfo/candidate_descriptor.h"
#include "companion/cspconnectioninfo/security_node.h"
#include "testkit/error_assert.h"
#include "testkit/named_values.h"
#include "testkit/trust_factory.h"

namespace cspconnectioninfo {
namespace {

constexpr std::uint64_t kT0 = 1767225600000;

class BootstrapVectorsTest : public testing::Test {
 protected:
  std::map<std::string, std::string> v = testkit::ReadNamedValues(
      std::string(QS_SOURCE_ROOT) + "/companion/cspconnectioninfo/testdata/bootstrap_vectors.txt");
  testkit::TrustFactory trust;
};

TEST_F(BootstrapVectorsTest, LayoutsAndDigests) {
  ASSERT_FALSE(v.empty());
  auto scope =
      accountRegistryScope("https://account.example", "6d1f0a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b",
                           "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d", "registry.company");
  EXPECT_EQ(base::ToHex(scope.ID().first), v["account_scope_id"]);
  EXPECT_EQ(base::ToHex(base::AsBytes(kSecurityNodeSignatureLabel)), v["node_signature_label"]);

  auto d = trust.AccountDelegatedBootstrap("qs-link", kT0);
  std::map<std::string, std::string> claims(d.Claims.begin(), d.Claims.end());
  EXPECT_EQ(claims["stable_root"], "\"" + v["stable_root"] + "\"");
  EXPECT_EQ(claims["candidate_descriptor_sha256"], "\"" + v["candidate_descriptor_sha256"] + "\"");
  auto s = trust.SignBootstrap(d.Parts);
  EXPECT_EQ(base::ToHex(s.Manifest), v["delegated_manifest_envelope"]);
  EXPECT_EQ(base::ToHex(s.Update), v["delegated_update_envelope"]);

  // The candidate descriptor bytes parse and are the delegated bootstrap's.
  auto candidate = base::FromHex(v["candidate_descriptor"]).value();
  ASSERT_TRUE(ParseRegistryCandidateDescriptor(candidate));
  auto delegated = VerifyAccountDelegatedRegistryBootstrapAt(
      s.Profile, trust.SignDelegation(d), s.Manifest, s.Update, s.EndpointID, kT0 + 1000);
  ASSERT_TRUE(delegated) << delegated.error();
  EXPECT_TRUE(delegated->MatchesRegistryCandidate(candidate));
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(delegated->CustomerRuntimeScopeDigest())),
            v["runtime_digest_delegated"]);

  auto m = trust.SignBootstrap(trust.ManufacturerBootstrap("qs-companion", kT0));
  auto manufacturer = ASSERT_VALUE(
      VerifyRegistryServiceArtifactsAt(m.Profile, m.Manifest, m.Update, m.EndpointID, kT0));
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(manufacturer.CustomerRuntimeScopeDigest())),
            v["runtime_digest_manufacturer"]);
}

TEST_F(BootstrapVectorsTest, DelegationMadeElsewhereVerifies) {
  ASSERT_FALSE(v.empty());
  // Only the profile comes from here; the envelopes and the compact document
  // (its member order, escapes and signature) are the script's.
  auto d = trust.AccountDelegatedBootstrap("qs-mobile", kT0);
  const base::Bytes profile = ASSERT_VALUE(cspwire::Marshal(d.Parts.Profile));
  const base::Bytes manifest = base::FromHex(v["delegated_manifest_envelope"]).value();
  const base::Bytes update = base::FromHex(v["delegated_update_envelope"]).value();
  const base::Bytes endpointID = base::ToBytes(
      ASSERT_VALUE(DecodeServiceRoutingManifestBody(
                       ASSERT_VALUE(DecodeServiceRoutingManifestEnvelope(manifest)).Body))
          .RegistryEndpoints[0]
          .EndpointID.view());
  auto t = VerifyAccountDelegatedRegistryBootstrapAt(profile, v["delegation_compact"], manifest,
                                                     update, endpointID, kT0 + 1000);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(base::ToHex(t->RegistryScope().ID().first), v["account_scope_id"]);
  EXPECT_EQ(t->PublicRegistryDelegation(), v["delegation_compact"]);
  EXPECT_FALSE(t->RequireCurrentAt(base::WallTime::FromUnixMillis(std::int64_t(kT0 + 1000))));
}

}  // namespace
}  // namespace cspconnectioninfo
