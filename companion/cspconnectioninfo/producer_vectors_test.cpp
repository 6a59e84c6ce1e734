// The producer authority identity against the independent computation of
// testdata/producer_identity_vectors.py, which builds the 17-key record from
// the field encodings listed in testdata/producer_identity_fields.txt.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "companion/cspconnectioninfo/producer_trust.h"
#include "testkit/named_values.h"
#include "testkit/trust_factory.h"

namespace cspconnectioninfo {
namespace {

constexpr std::uint64_t kT0 = 1767225600000;

base::WallTime At(std::uint64_t ms) { return base::WallTime::FromUnixMillis(std::int64_t(ms)); }

std::string Hex(base::ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

template <typename T>
std::string EncodedHex(const T& value) {
  return Hex(cspwire::Marshal(value).value());
}

class ProducerVectorsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto s = trust.SignBootstrap(trust.ManufacturerBootstrap("qs-companion", kT0));
    bootstrap = VerifyRegistryServiceArtifactsAt(s.Profile, s.Manifest, s.Update, s.EndpointID, kT0)
                    .value();
    auto body = trust.BootstrapNodeStatement(bootstrap.Root(), bootstrap.RegistryBundle(),
                                             "test.realm", bootstrap.ManifestSHA256(), kT0);
    node = VerifySecurityNodeForBootstrapAt(trust.SignNodeStatement("registry-a", body), At(kT0),
                                            bootstrap)
               .value();
    companion = trust.Identity("companion-a", "companion", "test.realm", 123456789, "Desk", 1, kT0);
    producer = BindProducerSecurityNodeAt(bootstrap, companion, node, At(kT0)).value();
  }
  // Each field as the script reads it: hex of its deterministic encoding, or
  // of its bytes for byte strings, or the text itself.
  std::map<std::string, std::string> Fields() {
    const auto profile = bootstrap.Profile().decode().value();
    const auto scope = producer.RegistryScope().ID().first;
    return {
        {"artifact_build_id", Hex(profile.ArtifactBuildID)},
        {"channel", producer.Channel()},
        {"companion", EncodedHex(producer.Companion())},
        {"root", EncodedHex(producer.Root())},
        {"manifest", EncodedHex(producer.Manifest())},
        {"registry_bundle", EncodedHex(producer.RegistryBundle())},
        {"registry_endpoint", EncodedHex(producer.RegistryEndpoint())},
        {"relay_endpoint", EncodedHex(producer.RelayEndpoint())},
        {"manifest_envelope", EncodedHex(producer.ProducerEnvelopeObjects()->Manifest)},
        {"registry_bundle_envelope", EncodedHex(producer.ProducerEnvelopeObjects()->Bundle)},
        {"maximum_expires_at_ms", std::to_string(bootstrap.MaximumStatementExpiryMS())},
        {"security_node_statement", Hex(node.StatementBytes())},
        {"trust_scope_id", Hex(scope)},
    };
  }
  testkit::TrustFactory trust;
  VerifiedRegistryBootstrapTrust bootstrap;
  VerifiedSecurityNodeTrust node;
  cspidentity::Binding companion;
  VerifiedProducerTrust producer;
};

TEST_F(ProducerVectorsTest, AuthorityIdentity) {
  const std::string dir = std::string(QS_SOURCE_ROOT) + "/companion/cspconnectioninfo/testdata/";
  const auto fields = testkit::ReadNamedValues(dir + "producer_identity_fields.txt");
  const auto v = testkit::ReadNamedValues(dir + "producer_identity_vectors.txt");
  ASSERT_FALSE(v.empty());
  // The script's inputs are this fixture's fields.
  EXPECT_EQ(Fields(), fields);

  EXPECT_EQ(Hex(producer.AuthorityIdentity()->digest), v.at("authority_identity"));
  auto material = bootstrap.Material();
  material.securityNode = node;
  material.relayEndpoint = node.Endpoint();
  material.maximumExpiresAtMS -= 1;
  const auto earlier =
      producerTrustFromAuthority(bootstrap.ManifestEnvelope(), bootstrap.Profile().decode().value(),
                                 companion, bootstrap.RegistryBundleEnvelope(), material);
  EXPECT_EQ(Hex(earlier.AuthorityIdentity()->digest), v.at("authority_identity_expiry_minus_1"));
}

}  // namespace
}  // namespace cspconnectioninfo
