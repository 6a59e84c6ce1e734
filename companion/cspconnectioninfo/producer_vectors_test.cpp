// The producer authority identity against the independent computation of
// testdata/producer_identity_vectors.py, which builds the 17-key record from
// the field encodings listed in testdata/producer_identity_fields*.txt (a
// manufacturer and an account-delegated producer trust).
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "companion/cspconnectioninfo/producer_trust.h"
#include "testkit/error_assert.h"
#include "testkit/named_values.h"
#include "testkit/trust_factory.h"

namespace cspconnectioninfo {
namespace {

constexpr std::uint64_t kT0 = 1767225600000;

base::WallTime At(std::uint64_t ms) { return base::WallTime::FromUnixMillis(std::int64_t(ms)); }

using testkit::Hex;

template <typename T>
std::string EncodedHex(const T& value) {
  return Hex(ASSERT_VALUE(cspwire::Marshal(value)));
}

// One producer trust and what it was made from.
struct Producer {
  VerifiedRegistryBootstrapTrust bootstrap;
  VerifiedSecurityNodeTrust node;
  cspidentity::Binding companion;
  VerifiedProducerTrust trust;
};

Producer Make(testkit::TrustFactory& trust, const testkit::TrustFactory::SignedBootstrap& s,
              std::string_view delegation, std::string_view realm, std::string_view registryKey) {
  Producer p;
  p.bootstrap = delegation.empty()
                    ? ASSERT_VALUE(VerifyRegistryServiceArtifactsAt(s.Profile, s.Manifest, s.Update,
                                                                    s.EndpointID, kT0))
                    : ASSERT_VALUE(VerifyAccountDelegatedRegistryBootstrapAt(
                          s.Profile, delegation, s.Manifest, s.Update, s.EndpointID, kT0));
  auto body = trust.BootstrapNodeStatement(p.bootstrap.Root(), p.bootstrap.RegistryBundle(), realm,
                                           p.bootstrap.ManifestSHA256(), kT0);
  p.node = ASSERT_VALUE(VerifySecurityNodeForBootstrapAt(trust.SignNodeStatement(registryKey, body),
                                                         At(kT0), p.bootstrap));
  p.companion = trust.Identity("companion-a", "companion", realm, 123456789, "Desk", 1, kT0);
  p.trust = ASSERT_VALUE(BindProducerSecurityNodeAt(p.bootstrap, p.companion, p.node, At(kT0)));
  return p;
}

// Each field as the script reads it: hex of its deterministic encoding, or
// of its bytes for byte strings, or the text itself.
std::map<std::string, std::string> Fields(const Producer& p) {
  const auto profile = ASSERT_VALUE(p.bootstrap.Profile().decode());
  const auto scope = p.trust.RegistryScope().ID().first;
  std::map<std::string, std::string> out{
      {"artifact_build_id", Hex(profile.ArtifactBuildID)},
      {"channel", p.trust.Channel()},
      {"companion", EncodedHex(p.trust.Companion())},
      {"root", EncodedHex(p.trust.Root())},
      {"manifest", EncodedHex(p.trust.Manifest())},
      {"registry_bundle", EncodedHex(p.trust.RegistryBundle())},
      {"registry_endpoint", EncodedHex(p.trust.RegistryEndpoint())},
      {"relay_endpoint", EncodedHex(p.trust.RelayEndpoint())},
      {"manifest_envelope", EncodedHex(ASSERT_VALUE(p.trust.ProducerEnvelopeObjects()).Manifest)},
      {"registry_bundle_envelope",
       EncodedHex(ASSERT_VALUE(p.trust.ProducerEnvelopeObjects()).Bundle)},
      {"maximum_expires_at_ms", std::to_string(p.bootstrap.MaximumStatementExpiryMS())},
      {"security_node_statement", Hex(p.node.StatementBytes())},
      {"trust_scope_id", Hex(scope)},
  };
  if (!p.bootstrap.PublicRegistryDelegation().empty())
    out["public_delegation"] = p.bootstrap.PublicRegistryDelegation();
  return out;
}

class ProducerVectorsTest : public testing::Test {
 protected:
  std::map<std::string, std::string> Read(std::string_view name) {
    return testkit::ReadNamedValues(std::string(QS_SOURCE_ROOT) +
                                    "/companion/cspconnectioninfo/testdata/" + std::string(name));
  }
  testkit::TrustFactory trust;
};

TEST_F(ProducerVectorsTest, AuthorityIdentity) {
  const auto v = Read("producer_identity_vectors.txt");
  ASSERT_FALSE(v.empty());
  const Producer p =
      Make(trust, trust.SignBootstrap(trust.ManufacturerBootstrap("qs-companion", kT0)), "",
           "test.realm", "registry-a");
  // The script's inputs are this fixture's fields.
  EXPECT_EQ(Fields(p), Read("producer_identity_fields.txt"));
  EXPECT_EQ(Hex(ASSERT_VALUE(p.trust.AuthorityIdentity()).digest), v.at("authority_identity"));

  auto material = p.bootstrap.Material();
  material.securityNode = p.node;
  material.relayEndpoint = p.node.Endpoint();
  material.maximumExpiresAtMS -= 1;
  const auto earlier = producerTrustFromAuthority(
      p.bootstrap.ManifestEnvelope(), ASSERT_VALUE(p.bootstrap.Profile().decode()), p.companion,
      p.bootstrap.RegistryBundleEnvelope(), material);
  EXPECT_EQ(Hex(ASSERT_VALUE(earlier.AuthorityIdentity()).digest),
            v.at("authority_identity_expiry_minus_1"));
}

TEST_F(ProducerVectorsTest, AuthorityIdentityWithADelegation) {
  const auto v = Read("producer_identity_vectors.txt");
  auto d = trust.AccountDelegatedBootstrap("qs-companion", kT0);
  const Producer p = Make(trust, trust.SignBootstrap(d.Parts), trust.SignDelegation(d),
                          "company.realm", "registry-c");
  EXPECT_EQ(Fields(p), Read("producer_identity_fields_delegated.txt"));
  EXPECT_EQ(Hex(ASSERT_VALUE(p.trust.AuthorityIdentity()).digest),
            v.at("authority_identity_delegated"));
}

}  // namespace
}  // namespace cspconnectioninfo
