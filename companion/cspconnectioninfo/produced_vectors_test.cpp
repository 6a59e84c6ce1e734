// A produced connection information against the independent computation of
// testdata/produced_body_vectors.py, which builds the body from its own table of
// the nineteen keys over the producer trust's fields listed in
// testdata/produced_body_fields.txt (and _delegated.txt, key 20 present),
// signs it with the companion's key and computes the snapshot digests.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "companion/cspconnectioninfo/produced_fixture_testing.h"
#include "companion/cspwire/cbor.h"
#include "testkit/error_assert.h"
#include "testkit/named_values.h"

namespace cspconnectioninfo {
namespace {

using testkit::Hex;

template <typename T>
std::string EncodedHex(const T& value) {
  return Hex(ASSERT_VALUE(cspwire::Marshal(value)));
}

class ProducedVectorsTest : public ProducedFixture {
 protected:
  static std::map<std::string, std::string> Read(std::string_view name) {
    return testkit::ReadNamedValues(std::string(QS_SOURCE_ROOT) +
                                    "/companion/cspconnectioninfo/testdata/" + std::string(name));
  }
  // Each input as the script reads it.
  std::map<std::string, std::string> Fields() {
    const auto envelopes = ASSERT_VALUE(producer.Trust.ProducerEnvelopeObjects());
    std::map<std::string, std::string> out{
        {"companion", EncodedHex(producer.Trust.Companion())},
        {"root", EncodedHex(producer.Trust.Root())},
        {"manifest_envelope", EncodedHex(envelopes.Manifest)},
        {"registry_bundle_envelope", EncodedHex(envelopes.Bundle)},
        {"relay_endpoint_id", Hex(producer.Trust.RelayEndpoint().EndpointID)},
        {"registry_endpoint_id", Hex(producer.Trust.RegistryEndpoint().EndpointID)},
        {"security_node_statement", Hex(SecurityNode())},
        {"artifact_build_id",
         Hex(ASSERT_VALUE(producer.Bootstrap.Profile().decode()).ArtifactBuildID)},
        {"channel", producer.Trust.Channel()},
        {"connection_info_id", Hex(id)},
        {"route_handle", Hex(route)},
        {"product_release", Hex(release)},
        {"now_ms", std::to_string(kProducedNow)},
        {"maximum_connection_expiry_ms",
         std::to_string(producer.Trust.MaximumConnectionExpiryMS())},
    };
    if (const auto compact = producer.Bootstrap.PublicRegistryDelegation(); !compact.empty())
      out["public_delegation"] = compact;
    return out;
  }
  base::Bytes SecurityNode() { return Issue().Trust.SecurityNodeStatementBytes(); }
};

TEST_F(ProducedVectorsTest, BodyEnvelopeAndSnapshotDigests) {
  const auto v = Read("produced_body_vectors.txt");
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(Fields(), Read("produced_body_fields.txt"));
  const Body body = ASSERT_VALUE(Build());
  EXPECT_EQ(EncodedHex(body), v.at("body"));
  const ProducedConnection p = Issue();
  auto s = p.Connection.IssuanceSnapshotAt(p.Trust, AtMS(kProducedNow), kProducedContinuous);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(Hex(s->EnvelopeBytes), v.at("envelope"));
  EXPECT_EQ(Hex(s->EnvelopeSHA256), v.at("envelope_sha256"));
  EXPECT_EQ(Hex(s->CompanionBindingSHA256), v.at("companion_binding_sha256"));
  EXPECT_EQ(Hex(s->RootSHA256), v.at("root_sha256"));
  EXPECT_EQ(Hex(s->BundleSHA256), v.at("bundle_sha256"));
  EXPECT_EQ(Hex(s->ManifestSHA256), v.at("manifest_sha256"));
}

TEST_F(ProducedVectorsTest, WithAnAccountDelegation) {
  const auto v = Read("produced_body_vectors.txt");
  ASSERT_FALSE(v.empty());
  producer = trust.DelegatedProducer(trust.AccountDelegatedBootstrap("qs-companion", kProducedT0),
                                     kProducedNow);
  EXPECT_EQ(Fields(), Read("produced_body_fields_delegated.txt"));
  EXPECT_EQ(EncodedHex(ASSERT_VALUE(Build())), v.at("body_delegated"));
  const ProducedConnection p = Issue();
  auto s = p.Connection.IssuanceSnapshotAt(p.Trust, AtMS(kProducedNow), kProducedContinuous);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(Hex(s->EnvelopeBytes), v.at("envelope_delegated"));
}

}  // namespace
}  // namespace cspconnectioninfo
