// The authority record of authenticated clients: its windows and its
// acceptance of rendezvous proofs and post-join requests, on records built
// from real verified trusts.
#include "companion/cspregistryv2/client_authority_record.h"

#include <gtest/gtest.h>

#include <limits>

#include "companion/csppostjoin/capability.h"
#include "companion/cspregistryv2/authenticated_testing.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::string_view kAudience = "registry.test";

class AuthorityRecordTest : public testing::Test, protected authenticatedWorld {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Start());
    connection = Issue();
    agent = Agent();
  }

  std::shared_ptr<clientAuthorityRecord> Authority(const cci::VerifiedTrust& t) {
    auto a = newAuthenticatedClientAuthority(AtMS(wallMS.load()), t);
    EXPECT_TRUE(a) << a.error();
    return a ? *a : nullptr;
  }
  std::shared_ptr<clientAuthorityRecord> Authority(std::string_view role) {
    return Authority(
        cci::VerifiedTrustTestPeer::WithProductRole(connection.Trust, std::string(role)));
  }

  // The companion's endpoint proof issued at `issued`, with `expires` as its
  // ExpiresAtMS (0: the bound for the connection).
  base::Bytes EndpointProof(std::uint64_t issued, std::uint64_t expires = 0) {
    auto challenge = trust.RegistryChallenge(
        kAudience, producer.Companion, kActionRendezvousEndpoint, std::min(issued + 600000, kMax));
    auto body = ProofBody(kRoleEndpoint, connection.Trust, producer.Companion, challenge, issued);
    if (expires != 0) body.ExpiresAtMS = expires;
    return ASSERT_VALUE(SignRendezvousProof(CompanionKey(), body));
  }
  base::Bytes ControllerProof(std::uint64_t issued) {
    auto challenge =
        trust.RegistryChallenge(kAudience, agent, kActionRendezvousController, issued + 600000);
    auto body = ProofBody(kRoleController, connection.Trust, agent, challenge, issued);
    return ASSERT_VALUE(SignRendezvousProof(trust.Key("agent-a").privateKey.view(), body));
  }

  cci::ProducedConnection connection;
  cspidentity::Binding agent;
};

TEST_F(AuthorityRecordTest, ValidateAtWindowsAreInclusive) {
  auto a = Authority(connection.Trust);
  ASSERT_TRUE(a);
  const auto manifest = connection.Trust.Manifest();
  EXPECT_FALSE(a->validateAt(AtMS(manifest.NotBeforeMS)));
  EXPECT_FALSE(a->validateAt(AtMS(manifest.ExpiresAtMS)));
  EXPECT_ERROR(a->validateAt(AtMS(manifest.NotBeforeMS - 1)), ErrAuthenticatedAuthorityExpired);
  EXPECT_ERROR(a->validateAt(AtMS(manifest.ExpiresAtMS + 1)), ErrAuthenticatedAuthorityExpired);
  EXPECT_ERROR(a->validateAt(base::WallTime::FromUnixMillis(-1)),
               ErrAuthenticatedAuthorityUnavailable);
  EXPECT_ERROR(a->validateAt(base::WallTime()), ErrAuthenticatedAuthorityUnavailable);
  a->requireCurrentFn = [](base::WallTime) { return base::Error::New("moved on"); };
  EXPECT_ERROR(a->validateAt(AtMS(kAuthNow)), ErrAuthenticatedAuthorityChanged);

  EXPECT_RESULT_ERROR(newAuthenticatedClientAuthority(AtMS(kAuthNow), cci::VerifiedTrust()),
                      ErrAuthenticatedAuthorityRejected);
  EXPECT_RESULT_ERROR(newAuthenticatedClientAuthority(base::WallTime(), connection.Trust),
                      ErrAuthenticatedAuthorityRejected);
  EXPECT_RESULT_ERROR(
      newAuthenticatedProducerClientAuthority(AtMS(kAuthNow), cci::VerifiedProducerTrust()),
      ErrAuthenticatedProducerAuthorityRejected);
}

TEST_F(AuthorityRecordTest, RendezvousExpiryBound) {
  struct Case {
    std::uint64_t issued, connection;
    std::optional<std::uint64_t> bound;
  } cases[] = {
      {1000, 1000 + 300000 + 5, 301000},  // the proof's own limit
      {1000, 5000, 5000},                 // the connection's expiry
      {5000, 5000, std::nullopt},         // issued at the connection's expiry
      {6000, 5000, std::nullopt},         // issued after it
      {kMax - 299999, kMax, kMax},        // no overflow: the connection's expiry
      {kMax - 300000, kMax, kMax},
      {kMax - 299999, kMax - 299999, std::nullopt},
      {kMax + 1, kMax, std::nullopt},
      {1, kMax + 1, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rendezvousExpiryBound(c.issued, c.connection), c.bound)
        << c.issued << " " << c.connection;
}

TEST_F(AuthorityRecordTest, RendezvousProofMustCarryTheExactExpiry) {
  auto a = Authority(connection.Trust);
  ASSERT_TRUE(a);
  const std::uint64_t expires = connection.Trust.ConnectionExpiresAtMS();
  const std::uint64_t issued = kAuthNow + 1000;  // issue + 300000 lies past the connection
  ASSERT_LT(expires, issued + 300000);
  EXPECT_FALSE(a->acceptsRendezvousProof(EndpointProof(issued), kAudience));
  EXPECT_ERROR(a->acceptsRendezvousProof(EndpointProof(issued, expires - 1), kAudience),
               ErrRendezvousContextRejected);
  EXPECT_ERROR(a->acceptsRendezvousProof(EndpointProof(issued, issued + 300000), kAudience),
               ErrRendezvousContextRejected);
  EXPECT_ERROR(a->acceptsRendezvousProof(EndpointProof(expires, expires + 1000), kAudience),
               ErrRendezvousContextRejected);
  EXPECT_ERROR(a->acceptsRendezvousProof(EndpointProof(kMax - 299999, kMax), kAudience),
               ErrRendezvousContextRejected);
  EXPECT_ERROR(a->acceptsRendezvousProof(EndpointProof(issued), "other.audience"),
               ErrRendezvousContextRejected);
  EXPECT_ERROR(a->acceptsRendezvousProof({}, kAudience), ErrRendezvousAuthorityUnavailable);
}

TEST_F(AuthorityRecordTest, RendezvousRolesFollowTheProductRole) {
  const base::Bytes endpoint = EndpointProof(kAuthNow);
  const base::Bytes controller = ControllerProof(kAuthNow);
  for (std::string_view role : {"qs-link", "qs-mobile", "qs-desktop"}) {
    auto a = Authority(role);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->acceptsRendezvousProof(controller, kAudience)) << role;
    EXPECT_ERROR(a->acceptsRendezvousProof(endpoint, kAudience), ErrRendezvousControllerRole)
        << role;
  }
  auto companion = Authority("qs-companion");
  EXPECT_FALSE(companion->acceptsRendezvousProof(endpoint, kAudience));
  EXPECT_ERROR(companion->acceptsRendezvousProof(controller, kAudience), ErrRendezvousEndpointRole);
  EXPECT_ERROR(Authority("qs-relay")->acceptsRendezvousProof(endpoint, kAudience),
               ErrRendezvousAuthorityUnavailable);

  auto producerAuthority = newAuthenticatedProducerClientAuthority(AtMS(kAuthNow), producer.Trust);
  ASSERT_TRUE(producerAuthority) << producerAuthority.error();
  EXPECT_ERROR((*producerAuthority)->acceptsRendezvousProof(endpoint, kAudience),
               ErrRendezvousAuthorityUnavailable);
  EXPECT_ERROR((*producerAuthority)
                   ->acceptsPostJoinProof(base::Bytes(64, 1), kAudience, AtMS(kAuthNow), BootNow()),
               ErrPostJoinAuthorityUnavailable);
}

TEST_F(AuthorityRecordTest, PostJoinDecisionsComeInOrder) {
  auto a = Authority(connection.Trust);
  ASSERT_TRUE(a);
  const base::WallTime now = AtMS(kAuthNow);
  // Without the verified trust the record cannot judge post-join requests.
  EXPECT_ERROR(a->acceptsPostJoinProof(base::Bytes(64, 1), kAudience, now, BootNow()),
               ErrPostJoinAuthorityUnavailable);
  a->setVerifiedTrust(connection.Trust);
  a->setVerifiedConnection(connection.Connection);

  // A capability that is no signed capability at all.
  const base::Bytes capability(300, 0xC1);
  auto request = [&](std::string_view signer, const cspidentity::Binding& target) {
    auto challenge = trust.RegistryChallenge(kAudience, producer.Companion, kActionPostJoinEndpoint,
                                             kAuthNow + 300000);
    auto body =
        trust.PostJoinProofBody(kAudience, kRoleEndpoint, kRouteRolePrimaryLogin, capability,
                                producer.Companion, target, challenge, {}, kAuthNow);
    return trust.PostJoinRequest(trust.SignPostJoinProof(signer, body));
  };
  EXPECT_ERROR(a->acceptsPostJoinProof(base::Bytes(64, 1), kAudience, now, BootNow()),
               ErrPostJoinProofRejected);
  EXPECT_ERROR(a->acceptsPostJoinProof(request(producer.CompanionKey, agent), "other.audience", now,
                                       BootNow()),
               ErrPostJoinProofRejected);
  // Identities come before any signature is verified.
  EXPECT_ERROR(
      a->acceptsPostJoinProof(request("agent-a", Agent("other.realm")), kAudience, now, BootNow()),
      ErrPostJoinIdentities);
  // A bad signature and a bad capability together: the signature is reported.
  EXPECT_ERROR(a->acceptsPostJoinProof(request("agent-a", agent), kAudience, now, BootNow()),
               ErrPostJoinSignature);
  EXPECT_ERROR(
      a->acceptsPostJoinProof(request(producer.CompanionKey, agent), kAudience, now, BootNow()),
      ErrPostJoinSignedCapability);
  EXPECT_ERROR(a->acceptsPostJoinProof(request(producer.CompanionKey, agent), kAudience, now, -1),
               ErrPostJoinAuthorityUnavailable);
}

// A route capability signed by the companion for exactly the connection's
// context, as the companion's route set would carry it.
class PostJoinAcceptanceTest : public AuthorityRecordTest {
 protected:
  static base::NullableBytes D(base::ByteView v) { return base::NullableBytes(v); }
  static base::NullableBytes Sha(base::ByteView v) {
    auto d = base::crypto::Sha256(v);
    return base::NullableBytes(base::ByteView(d));
  }

  csppostjoin::RouteCapabilityBody Capability(std::string_view role) {
    const auto snapshot = ASSERT_VALUE(connection.Connection.IssuanceSnapshotAt(
        connection.Trust, AtMS(kAuthNow), base::Duration(BootNow())));
    const cci::VerifiedTrust& t = connection.Trust;
    const auto bundle = t.RegistryBundle();
    const auto root = t.Root();
    csppostjoin::RouteCapabilityBody b;
    b.Domain = std::string(csppostjoin::kCapabilityDomain);
    b.Version = 1;
    b.Audience = std::string(kAudience);
    b.RouteAuthorityID = base::Bytes(32, 0x71);
    b.RouteHandle = base::Bytes(32, 0x72);
    b.Role = std::string(role);
    b.Generation = 1;
    b.ParentConnectionInfoID = D(snapshot.ConnectionInfoID);
    b.ParentEnvelopeSHA256 = D(snapshot.EnvelopeSHA256);
    for (auto* f :
         {&b.JoinTranscriptSHA256, &b.EnrollmentID, &b.AttachmentID, &b.EnrollmentContextSHA256,
          &b.EffectiveGrantSHA256, &b.PreparedBindingContextSHA256})
      *f = base::Bytes(32, 0x73);
    b.AgentBindingSHA256 = Sha(ASSERT_VALUE(cspwire::Marshal(agent)));
    b.CompanionBindingSHA256 = Sha(ASSERT_VALUE(cspwire::Marshal(producer.Companion)));
    b.RegistryBundleRevision = bundle.Revision;
    b.RegistryBundleSHA256 = Sha(ASSERT_VALUE(cspwire::Marshal(bundle)));
    b.PreferredRegistryKeyID = bundle.PreferredKeyID;
    b.ServiceManifestRevision = t.Manifest().ManifestRevision;
    b.ServiceManifestSHA256 = Sha(ASSERT_VALUE(cspwire::Marshal(t.Manifest())));
    b.RelayEndpointID = t.RelayEndpoint().EndpointID;
    b.RegistryEndpointID = t.RegistryEndpoint().EndpointID;
    b.ArtifactRootEpoch = root.RootEpoch;
    b.ArtifactRootKeyID = root.RootKeyID;
    b.ArtifactUpdateSHA256 = D(snapshot.ArtifactUpdateSHA256);
    b.ArtifactBuildID = D(snapshot.ArtifactBuildID);
    b.ArtifactChannel = snapshot.ArtifactChannel;
    b.IssuedAtMS = kAuthNow;
    b.ExpiresAtMS = kAuthNow + 60000;
    return b;
  }
  base::Bytes Signed(const csppostjoin::RouteCapabilityBody& body) {
    std::string label(csppostjoin::kCapabilityDomain);
    label.push_back('\0');
    return trust.SignBody(producer.CompanionKey, label, body);
  }
  // The companion's own primary-login request carrying `capability`.
  base::Bytes EndpointRequest(base::ByteView capability) {
    auto challenge = trust.RegistryChallenge(kAudience, producer.Companion, kActionPostJoinEndpoint,
                                             kAuthNow + 300000);
    auto body =
        trust.PostJoinProofBody(kAudience, kRoleEndpoint, kRouteRolePrimaryLogin, capability,
                                producer.Companion, agent, challenge, {}, kAuthNow);
    return trust.PostJoinRequest(trust.SignPostJoinProof(producer.CompanionKey, body));
  }
  base::Error Accepts(const clientAuthorityRecord& a, base::ByteView request) {
    return a.acceptsPostJoinProof(request, kAudience, AtMS(kAuthNow), BootNow());
  }
};

TEST_F(PostJoinAcceptanceTest, CapabilityForThisConnectionIsAccepted) {
  auto a = Authority(connection.Trust);
  ASSERT_TRUE(a);
  a->setVerifiedTrust(connection.Trust);
  const base::Bytes request = EndpointRequest(Signed(Capability(kRouteRolePrimaryLogin)));
  // Built without the connection: the snapshot cannot be had.
  EXPECT_ERROR(Accepts(*a, request), ErrPostJoinConnectionInfo);
  a->setVerifiedConnection(connection.Connection);
  EXPECT_FALSE(Accepts(*a, request));

  struct Case {
    const char* name;
    std::function<void(csppostjoin::RouteCapabilityBody&)> bend;
    const base::Error& want;
  } cases[] = {
      {"route role", [](auto& b) { b.Role = std::string(kRouteRoleStatus2Retry); },
       ErrPostJoinCapability},
      {"parent envelope", [](auto& b) { b.ParentEnvelopeSHA256 = base::Bytes(32, 0x01); },
       ErrPostJoinParent},
      {"agent binding", [](auto& b) { b.AgentBindingSHA256 = base::Bytes(32, 0x01); },
       ErrPostJoinParent},
      {"preferred key", [](auto& b) { b.PreferredRegistryKeyID = base::Bytes(32, 0x01); },
       ErrPostJoinContext},
      {"relay endpoint", [](auto& b) { b.RelayEndpointID = base::Bytes(32, 0x01); },
       ErrPostJoinContext},
      {"manifest revision", [](auto& b) { b.ServiceManifestRevision += 1; }, ErrPostJoinContext},
  };
  for (const Case& c : cases) {
    auto body = Capability(kRouteRolePrimaryLogin);
    c.bend(body);
    EXPECT_ERROR(Accepts(*a, EndpointRequest(Signed(body))), c.want) << c.name;
  }
}

TEST_F(PostJoinAcceptanceTest, RetryControllerNeedsAVerifiedRelease) {
  auto a = Authority("qs-mobile");
  ASSERT_TRUE(a);
  a->setVerifiedTrust(cci::VerifiedTrustTestPeer::WithProductRole(connection.Trust, "qs-mobile"));
  auto challenge =
      trust.RegistryChallenge(kAudience, agent, kActionPostJoinController, kAuthNow + 300000);
  auto body =
      trust.PostJoinProofBody(kAudience, kRoleController, kRouteRoleStatus2Retry,
                              Signed(Capability(kRouteRoleStatus2Retry)), agent, producer.Companion,
                              challenge, base::Bytes(200, 0x5A), kAuthNow);
  const base::Bytes request = trust.PostJoinRequest(trust.SignPostJoinProof("agent-a", body));
  // Signature and capability hold; the release does not verify. No
  // connection is needed to get this far.
  EXPECT_ERROR(Accepts(*a, request), ErrPostJoinRetryRelease);
}

}  // namespace
}  // namespace cspregistryv2
