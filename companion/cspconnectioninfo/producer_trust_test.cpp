#include "companion/cspconnectioninfo/producer_trust.h"

#include <gtest/gtest.h>

#include <vector>

#include "testkit/error_assert.h"
#include "testkit/trust_factory.h"

namespace cspconnectioninfo {
namespace {

constexpr std::uint64_t kT0 = 1767225600000;
constexpr std::uint64_t kDay = 86400000;
constexpr std::uint64_t kHour = 3600000;

base::WallTime At(std::uint64_t ms) { return base::WallTime::FromUnixMillis(std::int64_t(ms)); }

static_assert(!cspwire::IsRecord<VerifiedProducerTrust>::value);

class ProducerTrustTest : public testing::Test {
 protected:
  void SetUp() override {
    auto s = trust.SignBootstrap(parts);
    bootstrap = ASSERT_VALUE(
        VerifyRegistryServiceArtifactsAt(s.Profile, s.Manifest, s.Update, s.EndpointID, kT0));
    profile = ASSERT_VALUE(bootstrap.Profile().decode());
  }
  cspidentity::SecurityNodeStatementBody NodeBody() {
    return trust.BootstrapNodeStatement(bootstrap.Root(), bootstrap.RegistryBundle(), "test.realm",
                                        bootstrap.ManifestSHA256(), kT0);
  }
  VerifiedSecurityNodeTrust Node(const cspidentity::SecurityNodeStatementBody& body) {
    return ASSERT_VALUE(VerifySecurityNodeForBootstrapAt(
        trust.SignNodeStatement("registry-a", body), At(kT0), bootstrap));
  }
  VerifiedProducerTrust Bound() {
    return ASSERT_VALUE(
        BindProducerSecurityNodeAt(bootstrap, companion, Node(NodeBody()), At(kT0)));
  }
  // A producer trust assembled from bent material (checks nothing).
  VerifiedProducerTrust FromMaterial(const producerAuthorityObjects& material) {
    return producerTrustFromAuthority(bootstrap.ManifestEnvelope(), profile, companion,
                                      bootstrap.RegistryBundleEnvelope(), material);
  }
  producerAuthorityObjects BoundMaterial(const VerifiedSecurityNodeTrust& node) {
    auto material = bootstrap.Material();
    material.securityNode = node;
    material.relayEndpoint = node.Endpoint();
    return material;
  }

  testkit::TrustFactory trust;
  testkit::TrustFactory::BootstrapParts parts = trust.ManufacturerBootstrap("qs-companion", kT0);
  VerifiedRegistryBootstrapTrust bootstrap;
  ArtifactTrustProfile profile;
  cspidentity::Binding companion =
      trust.Identity("companion-a", "companion", "test.realm", 123456789, "Desk", 1, kT0);
};

TEST_F(ProducerTrustTest, BindThenSelect) {
  auto producer = BindProducerSecurityNodeAt(bootstrap, companion, Node(NodeBody()), At(kT0));
  ASSERT_TRUE(producer) << producer.error();
  EXPECT_FALSE(producer->RequireCurrentAt(At(kT0)));
  EXPECT_EQ(producer->ProductRole(), "qs-companion");
  EXPECT_EQ(producer->Channel(), "production");
  EXPECT_EQ(producer->ArtifactUpdateSHA256(), bootstrap.ArtifactUpdateSHA256());
  EXPECT_TRUE(producer->MatchesCompanion(companion));
  EXPECT_FALSE(producer->MatchesCompanion(
      trust.Identity("companion-b", "companion", "test.realm", 123456789, "Desk", 1, kT0)));
  EXPECT_EQ(producer->RelayEndpoint().Host, "relay.example");
  EXPECT_TRUE(producer->RegistryEndpoint() == bootstrap.RegistryEndpoint());
  EXPECT_TRUE(producer->RegistryScope().Equal(bootstrap.RegistryScope()));
  auto envelopes = producer->ProducerEnvelopeObjects();
  ASSERT_TRUE(envelopes);
  EXPECT_TRUE(envelopes->Manifest == bootstrap.ManifestEnvelope());
  EXPECT_TRUE(envelopes->Bundle == bootstrap.RegistryBundleEnvelope());
  EXPECT_EQ(producer->String(), "verified producer trust [redacted]");
  EXPECT_EQ(testing::PrintToString(*producer), "verified producer trust [redacted]");

  // Another node (another revision): a new trust, the receiver unchanged.
  auto body = NodeBody();
  body.NodeRevision += 1;
  const auto other = Node(body);
  auto moved = producer->SelectSecurityNodeAt(other, At(kT0 + kHour));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(moved->RequireCurrentAt(At(kT0 + kHour)));
  const auto before = ASSERT_VALUE(producer->AuthorityIdentity());
  const auto after = ASSERT_VALUE(moved->AuthorityIdentity());
  // Only the statement bytes differ, and so do the identities.
  EXPECT_FALSE(before.Equal(after));
  EXPECT_TRUE(before.Equal(ASSERT_VALUE(producer->AuthorityIdentity())));
  EXPECT_TRUE(before.Equal(ASSERT_VALUE(Bound().AuthorityIdentity())));

  // A node that does not verify under this trust.
  EXPECT_RESULT_ERROR(producer->SelectSecurityNodeAt(VerifiedSecurityNodeTrust(), At(kT0)),
                      ErrSelectedNodeUnavailable);
  EXPECT_RESULT_ERROR(producer->SelectSecurityNodeAt(other, base::WallTime()),
                      ErrSelectedNodeUnavailable);
  EXPECT_RESULT_ERROR(
      VerifySecurityNodeForProducerAt(other.StatementBytes(), At(kT0), VerifiedProducerTrust()),
      ErrSecurityNodeProducerAuthority);
}

TEST_F(ProducerTrustTest, BindRefusals) {
  const auto node = Node(NodeBody());
  EXPECT_RESULT_ERROR(BindProducerSecurityNodeAt(bootstrap, companion, node, At(kT0 + 2 * kDay)),
                      ErrProducerServiceIdentity);
  EXPECT_RESULT_ERROR(
      BindProducerSecurityNodeAt(VerifiedRegistryBootstrapTrust(), companion, node, At(kT0)),
      ErrProducerServiceIdentity);
  const cspidentity::Binding agent =
      trust.Identity("companion-a", "agent", "test.realm", 123456789, "Desk", 1, kT0);
  const cspidentity::Binding elsewhere =
      trust.Identity("companion-a", "companion", "other.realm", 123456789, "Desk", 1, kT0);
  auto broken = companion;
  broken.Fingerprint.mutable_bytes()[0] ^= 1;
  for (const auto& b : {agent, elsewhere, broken})
    EXPECT_RESULT_ERROR(BindProducerSecurityNodeAt(bootstrap, b, node, At(kT0)),
                        ErrProducerServiceIdentity);

  auto relayParts = trust.ManufacturerBootstrap("qs-relay", kT0);
  auto s = trust.SignBootstrap(relayParts);
  auto relay = ASSERT_VALUE(
      VerifyRegistryServiceArtifactsAt(s.Profile, s.Manifest, s.Update, s.EndpointID, kT0));
  EXPECT_RESULT_ERROR(BindProducerSecurityNodeAt(relay, companion, node, At(kT0)),
                      ErrProducerServiceIdentity);

  // The node is verified again from its statement bytes: a zero node has none.
  EXPECT_RESULT_ERROR(
      BindProducerSecurityNodeAt(bootstrap, companion, VerifiedSecurityNodeTrust(), At(kT0)),
      ErrProducerNodeService);
}

TEST_F(ProducerTrustTest, NodeAtTheRegistryEndpointIsRefused) {
  // Registry material whose registry endpoint id is the node's: selecting
  // that node would make the registry and the relay one endpoint.
  const auto node = Node(NodeBody());
  auto material = BoundMaterial(node);
  material.registryEndpoint.EndpointID = node.Endpoint().EndpointID;
  const auto producer = FromMaterial(material);
  ASSERT_FALSE(producer.RequireCurrentAt(At(kT0)));
  EXPECT_RESULT_ERROR(producer.SelectSecurityNodeAt(node, At(kT0)), ErrSelectedNodeRejected);
}

TEST_F(ProducerTrustTest, AuthorityIdentityFollowsEveryField) {
  const auto node = Node(NodeBody());
  const auto base = ASSERT_VALUE(FromMaterial(BoundMaterial(node)).AuthorityIdentity());
  EXPECT_TRUE(base.Equal(ASSERT_VALUE(Bound().AuthorityIdentity())));

  auto earlier = BoundMaterial(node);
  earlier.maximumExpiresAtMS -= 1;
  const auto changed = FromMaterial(earlier);
  ASSERT_FALSE(changed.RequireCurrentAt(At(kT0)));
  EXPECT_FALSE(base.Equal(ASSERT_VALUE(changed.AuthorityIdentity())));

  const ProducerAuthorityIdentity zero;
  EXPECT_FALSE(zero.Equal(zero));
  EXPECT_FALSE(zero.Equal(base));
  EXPECT_FALSE(base.Equal(zero));
}

TEST_F(ProducerTrustTest, MaximumConnectionExpiryTakesTheMinimum) {
  auto body = NodeBody();
  body.ExpiresAtMS = kT0 + kHour;
  const auto shortNode = Node(body);
  auto producer = FromMaterial(BoundMaterial(shortNode));
  EXPECT_EQ(producer.MaximumConnectionExpiryMS(), kT0 + kHour);

  auto material = BoundMaterial(Node(NodeBody()));
  material.maximumExpiresAtMS = kT0 + 2 * kHour;
  EXPECT_EQ(FromMaterial(material).MaximumConnectionExpiryMS(), kT0 + 2 * kHour);
  // Expired, yet structurally sound: the guarded readers still answer.
  const auto expired = FromMaterial(material);
  EXPECT_ERROR(expired.RequireCurrentAt(At(kT0 + 3 * kHour)), ErrProducerExpired);
  EXPECT_EQ(expired.ProductRole(), "qs-companion");
  EXPECT_TRUE(expired.AuthorityIdentity());
}

// The check at each use reads only the windows of what it was made from: at
// every edge of every window (and one millisecond either side) it answers as
// the whole validation of the same material does, for a bound trust, one
// moved to a shorter-lived node, one whose bundle's preferred key ends early
// and one whose bundle is malformed, and for copies of each.
TEST_F(ProducerTrustTest, RequireCurrentAtAnswersAsTheFullValidationAtEveryEdge) {
  const auto node = Node(NodeBody());
  auto shortBody = NodeBody();
  shortBody.NodeRevision += 1;
  shortBody.ExpiresAtMS = kT0 + kHour;
  const auto shortNode = Node(shortBody);
  const VerifiedProducerTrust bound = Bound();
  const VerifiedProducerTrust moved = ASSERT_VALUE(bound.SelectSecurityNodeAt(shortNode, At(kT0)));
  auto earlyKey = BoundMaterial(node);
  earlyKey.bundle.Keys[0].NotAfterMS = kT0 + 2 * kHour;
  auto badBundle = BoundMaterial(node);
  badBundle.bundle.Keys[0].KeyID.mutable_bytes().at(0) ^= 1;
  badBundle.bundle.PreferredKeyID = badBundle.bundle.Keys[0].KeyID;
  const std::uint64_t maxExpiry = bootstrap.MaximumStatementExpiryMS();
  const struct {
    const char* name;
    VerifiedProducerTrust trust;
    const VerifiedSecurityNodeTrust* node;
  } cases[] = {
      {"bound", bound, &node},
      {"moved", moved, &shortNode},
      {"preferred key ends early", FromMaterial(earlyKey), &node},
      {"malformed bundle", FromMaterial(badBundle), &node},
  };
  for (const auto& c : cases) {
    const ArtifactRootEntry root = c.trust.Root();
    const ServiceRoutingManifestBody manifest = c.trust.Manifest();
    const cspidentity::RegistryTrustBundle bundle = c.trust.RegistryBundle();
    std::vector<std::uint64_t> edges = {root.NotBeforeMS,
                                        root.NotAfterMS,
                                        manifest.NotBeforeMS,
                                        manifest.ExpiresAtMS,
                                        maxExpiry,
                                        c.node->StatementExpiresAtMS(),
                                        kT0};
    for (const auto& key : bundle.Keys) {
      edges.push_back(key.NotBeforeMS);
      edges.push_back(key.NotAfterMS);
    }
    // The whole validation, from the material the trust hands out.
    auto full = [&](std::uint64_t ms) -> base::Error {
      if (ms < root.NotBeforeMS || ms > root.NotAfterMS || ms < manifest.NotBeforeMS ||
          ms > manifest.ExpiresAtMS || ms > maxExpiry || bundle.ValidateAt(At(ms), bundle.Revision))
        return ErrProducerExpired;
      if (c.node->RequireCurrentAt(At(ms))) return ErrProducerNodeAuthority;
      return {};
    };
    const VerifiedProducerTrust copy = c.trust;
    bool currentSomewhere = false;
    for (std::uint64_t edge : edges) {
      for (std::uint64_t ms : {edge - 1, edge, edge + 1}) {
        const base::Error want = full(ms);
        currentSomewhere |= !want;
        for (const VerifiedProducerTrust* t : {&c.trust, &copy}) {
          if (want)
            EXPECT_ERROR(t->RequireCurrentAt(At(ms)), want) << c.name << " at " << ms;
          else
            EXPECT_FALSE(t->RequireCurrentAt(At(ms))) << c.name << " at " << ms;
        }
      }
    }
    EXPECT_EQ(currentSomewhere, std::string(c.name) != "malformed bundle") << c.name;
  }
}

// What the makers judged goes with the fields it was judged from: a trust
// moved from answers as the full check of what it then holds, its guarded
// readers included.
TEST_F(ProducerTrustTest, MovedFromAnswersForWhatItHolds) {
  VerifiedProducerTrust t = Bound();
  const VerifiedProducerTrust taken = std::move(t);
  EXPECT_FALSE(taken.RequireCurrentAt(At(kT0)));
  const cspidentity::RegistryTrustBundle left = t.RegistryBundle();
  const bool holds =
      !left.ValidateAt(At(kT0), left.Revision) && !t.Companion().Validate() && !t.Channel().empty();
  EXPECT_EQ(!t.RequireCurrentAt(At(kT0)), holds);
  auto envelopes = t.ProducerEnvelopeObjects();
  EXPECT_EQ(envelopes.has_value(), holds);
  if (envelopes) {
    EXPECT_FALSE(envelopes->Manifest.Body.empty());
  }
}

TEST_F(ProducerTrustTest, GuardedReadersOnBrokenRecords) {
  const auto node = Node(NodeBody());
  auto otherRelay = BoundMaterial(node);
  otherRelay.relayEndpoint = trust.RelayNodeEndpoint("other.example", "security-node");
  auto noNode = bootstrap.Material();
  noNode.relayEndpoint = node.Endpoint();
  auto shortBuild = profile;
  shortBuild.ArtifactBuildID.mutable_bytes().pop_back();
  auto longBuild = profile;
  longBuild.ArtifactBuildID.mutable_bytes().push_back(0);
  const struct {
    const char* name;
    VerifiedProducerTrust trust;
    base::Error error;
  } cases[] = {
      {"zero record", VerifiedProducerTrust(), ErrProducerAuthority},
      {"node endpoint is not the relay endpoint", FromMaterial(otherRelay),
       ErrProducerNodeAuthority},
      {"no sealed node", FromMaterial(noNode), ErrProducerNodeAuthority},
      {"31-byte build id",
       producerTrustFromAuthority(bootstrap.ManifestEnvelope(), shortBuild, companion,
                                  bootstrap.RegistryBundleEnvelope(), BoundMaterial(node)),
       ErrProducerAuthority},
      {"33-byte build id",
       producerTrustFromAuthority(bootstrap.ManifestEnvelope(), longBuild, companion,
                                  bootstrap.RegistryBundleEnvelope(), BoundMaterial(node)),
       ErrProducerAuthority},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.trust.ProductRole(), "") << c.name;
    EXPECT_EQ(c.trust.Channel(), "") << c.name;
    EXPECT_EQ(c.trust.ArtifactUpdateSHA256(), (std::array<std::uint8_t, 32>{})) << c.name;
    EXPECT_FALSE(c.trust.MatchesCompanion(companion)) << c.name;
    EXPECT_EQ(c.trust.MaximumConnectionExpiryMS(), 0u) << c.name;
    // These two answer the one structure text whatever failed.
    EXPECT_RESULT_ERROR(c.trust.AuthorityIdentity(), ErrProducerAuthority) << c.name;
    EXPECT_RESULT_ERROR(c.trust.ProducerEnvelopeObjects(), ErrProducerAuthority) << c.name;
    EXPECT_ERROR(c.trust.RequireCurrentAt(At(kT0)), c.error) << c.name;
  }
  EXPECT_ERROR(VerifiedProducerTrust().RequireCurrentAt(base::WallTime()), ErrProducerAuthority);
}

}  // namespace
}  // namespace cspconnectioninfo
