#include "companion/cspconnectioninfo/routing_manifest.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "companion/cspwire/envelope.h"
#include "testkit/error_assert.h"
#include "testkit/named_values.h"
#include "testkit/trust_factory.h"

namespace cspconnectioninfo {
namespace {

constexpr std::uint64_t kT0 = 1767225600000;
constexpr std::uint64_t kDay = 86400000;

class RoutingManifestTest : public testing::Test {
 protected:
  RoutingManifestTest()
      : root(trust.ArtifactRoot("root-a", "registry.test", kT0, kT0 + kDay)),
        bundle(trust.RegistryBundle(
            "registry.test", 5,
            {trust.RegistryKey("registry-a", "registry.test", kT0, kT0 + 30 * kDay)})) {}

  ServiceRoutingManifestBody Manifest(std::uint64_t lifetime = kDay) {
    return trust.RoutingManifest(root, "test.realm", 3, kT0, {}, lifetime);
  }
  RegistryBundleUpdateBody Update() { return trust.BundleUpdate(root, bundle, kT0); }

  testkit::TrustFactory trust;
  ArtifactRootEntry root;
  cspidentity::RegistryTrustBundle bundle;
};

TEST_F(RoutingManifestTest, KnownAnswers) {
  auto v = testkit::ReadNamedValues(std::string(QS_SOURCE_ROOT) +
                                    "/companion/cspconnectioninfo/testdata/manifest_vectors.txt");
  ASSERT_FALSE(v.empty());
  ServiceRoutingManifestEnvelope manifest = trust.SignManifest("root-a", Manifest());
  EXPECT_EQ(base::ToHex(manifest.Body), v["manifest_body"]);
  EXPECT_EQ(
      base::ToHex(cspwire::signedBytes(base::AsBytes(kManifestSignatureLabel), manifest.Body)),
      v["manifest_signed_message"]);
  const base::Bytes manifestEnvelope = ASSERT_VALUE(cspwire::Marshal(manifest));
  EXPECT_EQ(base::ToHex(manifestEnvelope), v["manifest_envelope"]);
  EXPECT_EQ(base::ToHex(base::crypto::Sha256(manifest.Body)), v["manifest_sha256"]);

  RegistryBundleUpdateEnvelope update = trust.SignBundleUpdate("root-a", Update());
  EXPECT_EQ(base::ToHex(Update().Bundle), v["bundle"]);
  EXPECT_EQ(base::ToHex(update.Body), v["update_body"]);
  EXPECT_EQ(
      base::ToHex(cspwire::signedBytes(base::AsBytes(kBundleUpdateSignatureLabel), update.Body)),
      v["update_signed_message"]);
  const base::Bytes updateEnvelope = ASSERT_VALUE(cspwire::Marshal(update));
  EXPECT_EQ(base::ToHex(updateEnvelope), v["update_envelope"]);
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(ArtifactUpdateSHA256(update))), v["artifact_update_sha256"]);

  // The published bytes decode, verify with the root and pass their rules.
  auto m = DecodeServiceRoutingManifestEnvelope(*base::FromHex(v["manifest_envelope"]));
  ASSERT_TRUE(m);
  EXPECT_FALSE(
      verifyUpdateSignature(kManifestSignatureLabel, m->Body, m->Signature, root.PublicKey));
  EXPECT_ERROR(
      verifyUpdateSignature(kBundleUpdateSignatureLabel, m->Body, m->Signature, root.PublicKey),
      ErrUpdateSignature);
  auto body = DecodeServiceRoutingManifestBody(m->Body);
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->validate("production", kT0 + 1000));
  EXPECT_TRUE(cloneManifest(*body) == *body);

  auto u = DecodeRegistryBundleUpdateEnvelope(*base::FromHex(v["update_envelope"]));
  ASSERT_TRUE(u);
  EXPECT_FALSE(
      verifyUpdateSignature(kBundleUpdateSignatureLabel, u->Body, u->Signature, root.PublicKey));
  auto accepted = acceptBundleUpdate(ASSERT_VALUE(DecodeRegistryBundleUpdateBody(u->Body)), root,
                                     "production", kT0 + 1000);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_TRUE(*accepted == bundle);
}

TEST_F(RoutingManifestTest, ManifestFields) {
  struct Case {
    const char* name;
    void (*bend)(ServiceRoutingManifestBody&);
  };
  using M = ServiceRoutingManifestBody&;
  const Case cases[] = {
      {"no endpoints", [](M m) { m.RegistryEndpoints.clear(); }},
      {"five endpoints",
       [](M m) {
         m.RegistryEndpoints.clear();
         for (int i = 0; i < 5; ++i)
           m.RegistryEndpoints.push_back(
               testkit::TrustFactory::RegistryEndpoint("r" + std::to_string(i) + ".example"));
       }},
      {"revision 0", [](M m) { m.ManifestRevision = 0; }},
      {"epoch 0", [](M m) { m.RootEpoch = 0; }},
      {"epoch 2^63", [](M m) { m.RootEpoch = std::uint64_t(1) << 63; }},
      {"domain", [](M m) { m.Domain = "QS service routing manifest v2"; }},
      {"version", [](M m) { m.Version = 2; }},
      {"root key id", [](M m) { m.RootKeyID = base::NullableBytes(base::Bytes(31, 1)); }},
      {"realm", [](M m) { m.Realm = " test.realm"; }},
      {"audience", [](M m) { m.Audience.clear(); }},
  };
  for (const Case& c : cases) {
    ServiceRoutingManifestBody m = Manifest();
    c.bend(m);
    EXPECT_ERROR(m.validate("test", kT0), ErrManifest) << c.name;
  }
  ServiceRoutingManifestBody four = Manifest();
  four.RegistryEndpoints.clear();
  for (int i = 0; i < 4; ++i)
    four.RegistryEndpoints.push_back(
        testkit::TrustFactory::RegistryEndpoint("r" + std::to_string(i) + ".example"));
  EXPECT_FALSE(four.validate("production", kT0));
}

TEST_F(RoutingManifestTest, Window) {
  constexpr std::uint64_t kCap = kTrustDocumentLifetimeMS, kTestCap = kTestTrustDocumentLifetimeMS;
  EXPECT_FALSE(Manifest(kCap).validate("production", kT0));
  EXPECT_ERROR(Manifest(kCap + 1).validate("production", kT0), ErrManifest);
  EXPECT_FALSE(Manifest(kCap + 1).validate("test", kT0));
  EXPECT_FALSE(Manifest(kTestCap).validate("test", kT0));
  EXPECT_ERROR(Manifest(kTestCap + 1).validate("test", kT0), ErrManifest);

  const ServiceRoutingManifestBody m = Manifest();
  EXPECT_FALSE(m.validate("production", m.NotBeforeMS - 120000));
  EXPECT_ERROR(m.validate("production", m.NotBeforeMS - 120001), ErrManifest);
  EXPECT_FALSE(m.validate("production", m.ExpiresAtMS + 120000));
  EXPECT_ERROR(m.validate("production", m.ExpiresAtMS + 120001), ErrManifest);
  EXPECT_ERROR(m.validate("production", std::uint64_t(1) << 63), ErrManifest);

  ServiceRoutingManifestBody late = m;
  late.IssuedAtMS = late.NotBeforeMS + 1;
  EXPECT_ERROR(late.validate("production", kT0 + 1000), ErrManifest);
  ServiceRoutingManifestBody backwards = m;
  backwards.ExpiresAtMS = backwards.NotBeforeMS - 1;
  backwards.IssuedAtMS = backwards.ExpiresAtMS - 10;
  EXPECT_ERROR(backwards.validate("production", kT0), ErrManifest);
  ServiceRoutingManifestBody huge = m;
  huge.ExpiresAtMS = std::uint64_t(1) << 63;
  EXPECT_ERROR(huge.validate("test", kT0), ErrManifest);

  EXPECT_TRUE(trustDocumentWindowHolds(0, 0, 0, 120000, "production"));
  EXPECT_FALSE(trustDocumentWindowHolds(0, 0, 0, 120001, "production"));
}

TEST_F(RoutingManifestTest, Endpoints) {
  ServiceRoutingManifestBody m = Manifest();
  m.RegistryEndpoints.push_back(m.RegistryEndpoints[0]);
  EXPECT_ERROR(m.validate("production", kT0), ErrDuplicateEndpointID);

  FixedServiceEndpoint loopback = testkit::TrustFactory::RegistryEndpoint("localhost");
  loopback.NetworkPolicy = kPolicyLoopback;
  loopback.AllowedTargets = {{"ipv4", base::NullableBytes({127, 0, 0, 0}), 8}};
  loopback.EndpointID = base::ByteView(ASSERT_VALUE(EndpointID(loopback)));
  m = Manifest();
  m.RegistryEndpoints.push_back(loopback);
  EXPECT_ERROR(m.validate("production", kT0), ErrManifestEndpoint);
  EXPECT_FALSE(m.validate("test", kT0));

  m = Manifest();
  m.RegistryEndpoints[0].Port = 0;
  EXPECT_ERROR(m.validate("production", kT0), ErrManifestEndpoint);
}

TEST_F(RoutingManifestTest, BundleUpdateAcceptance) {
  EXPECT_TRUE(acceptBundleUpdate(Update(), root, "production", kT0));
  struct Case {
    const char* name;
    void (*bend)(RegistryBundleUpdateBody&);
  };
  using U = RegistryBundleUpdateBody&;
  const Case updateCases[] = {
      {"domain", [](U u) { u.Domain = "QS Registry bundle update v2"; }},
      {"version", [](U u) { u.Version = 0; }},
      {"audience", [](U u) { u.Audience = "registry.other"; }},
      {"epoch", [](U u) { u.RootEpoch = 2; }},
      {"root key id", [](U u) { u.RootKeyID.mutable_bytes()[31] ^= 1; }},
      {"short root key id", [](U u) { u.RootKeyID.mutable_bytes().pop_back(); }},
      {"digest one byte", [](U u) { u.BundleSHA256.mutable_bytes()[0] ^= 1; }},
      {"4097-byte bundle",
       [](U u) {
         u.Bundle = base::NullableBytes(base::Bytes(4097, 0xA0));
         u.BundleSHA256 = base::ByteView(base::crypto::Sha256(u.Bundle));
       }},
      {"empty bundle",
       [](U u) {
         u.Bundle = base::NullableBytes::Empty();
         u.BundleSHA256 = base::ByteView(base::crypto::Sha256(u.Bundle));
       }},
      {"lifetime", [](U u) { u.ExpiresAtMS = u.IssuedAtMS + kTrustDocumentLifetimeMS + 1; }},
      {"issued after not-before", [](U u) { u.IssuedAtMS = u.NotBeforeMS + 1; }},
  };
  for (const Case& c : updateCases) {
    RegistryBundleUpdateBody u = Update();
    c.bend(u);
    EXPECT_RESULT_ERROR(acceptBundleUpdate(u, root, "production", kT0), ErrRegistryUpdate)
        << c.name;
  }
  // The lifetime cap follows the channel passed in.
  RegistryBundleUpdateBody longLived = trust.BundleUpdate(root, bundle, kT0, kDay * 40);
  EXPECT_RESULT_ERROR(acceptBundleUpdate(longLived, root, "production", kT0), ErrRegistryUpdate);
  EXPECT_TRUE(acceptBundleUpdate(longLived, root, "test", kT0));
  EXPECT_RESULT_ERROR(acceptBundleUpdate(Update(), root, "production", kT0 + kDay + 120001),
                      ErrRegistryUpdate);

  // The bundle itself: another audience, not decodable, its key not active.
  auto other = trust.RegistryBundle(
      "registry.other", 5, {trust.RegistryKey("registry-a", "registry.other", kT0, kT0 + kDay)});
  EXPECT_RESULT_ERROR(
      acceptBundleUpdate(trust.BundleUpdate(root, other, kT0), root, "production", kT0),
      ErrRegistryBundle);
  RegistryBundleUpdateBody garbage = Update();
  garbage.Bundle = base::NullableBytes({0xA0});
  garbage.BundleSHA256 = base::ByteView(base::crypto::Sha256(garbage.Bundle));
  EXPECT_RESULT_ERROR(acceptBundleUpdate(garbage, root, "production", kT0), ErrRegistryBundle);
  auto later = trust.RegistryBundle(
      "registry.test", 5,
      {trust.RegistryKey("registry-a", "registry.test", kT0 + 1000, kT0 + kDay)});
  EXPECT_RESULT_ERROR(
      acceptBundleUpdate(trust.BundleUpdate(root, later, kT0), root, "production", kT0),
      ErrRegistryBundle);
}

TEST_F(RoutingManifestTest, EnvelopesAndDigest) {
  RegistryBundleUpdateEnvelope update = trust.SignBundleUpdate("root-a", Update());
  const auto digest = ASSERT_VALUE(ArtifactUpdateSHA256(update));
  RegistryBundleUpdateEnvelope resigned = update;
  resigned.Signature.mutable_bytes()[0] ^= 1;
  EXPECT_NE(ASSERT_VALUE(ArtifactUpdateSHA256(resigned)), digest);
  resigned.Signature.mutable_bytes().pop_back();
  EXPECT_RESULT_ERROR(ArtifactUpdateSHA256(resigned), ErrRegistryUpdate);

  // Envelope form: body 1 to 6144 bytes, signature 64 bytes.
  auto envelope = [](std::size_t body, std::size_t signature) {
    return ASSERT_VALUE(cspwire::Marshal(
        RegistryBundleUpdateEnvelope{base::NullableBytes(base::Bytes(body, 1)),
                                     base::NullableBytes(base::Bytes(signature, 2))}));
  };
  EXPECT_TRUE(DecodeRegistryBundleUpdateEnvelope(envelope(6144, 64)));
  EXPECT_TRUE(DecodeServiceRoutingManifestEnvelope(envelope(6144, 64)));
  EXPECT_RESULT_ERROR(DecodeRegistryBundleUpdateEnvelope(envelope(6145, 64)), ErrRegistryUpdate);
  EXPECT_RESULT_ERROR(DecodeServiceRoutingManifestEnvelope(envelope(6145, 64)), ErrManifest);
  EXPECT_RESULT_ERROR(DecodeRegistryBundleUpdateEnvelope(envelope(0, 64)), ErrRegistryUpdate);
  EXPECT_RESULT_ERROR(DecodeRegistryBundleUpdateEnvelope(envelope(10, 63)), ErrRegistryUpdate);
  EXPECT_RESULT_ERROR(DecodeRegistryBundleUpdateEnvelope({}), ErrRegistryUpdate);
  base::Bytes trailing = envelope(10, 64);
  trailing.push_back(0);
  EXPECT_RESULT_ERROR(DecodeRegistryBundleUpdateEnvelope(trailing), ErrRegistryUpdate);
  EXPECT_RESULT_ERROR(DecodeRegistryBundleUpdateBody(base::Bytes(6145, 0)), ErrRegistryUpdate);
  EXPECT_RESULT_ERROR(DecodeServiceRoutingManifestBody({}), ErrManifest);
}

}  // namespace
}  // namespace cspconnectioninfo
