// The prepared post-join request against the known answers that
// testdata/wire_vectors.py computes from the record tables alone.
#include <gtest/gtest.h>

#include "companion/cspregistryv2/client_testing.h"
#include "companion/cspregistryv2/post_join_ticket.h"
#include "testkit/fake_post_join_route_set.h"

namespace cspregistryv2 {
namespace {

// A reconciliation that lends the route set's retry capability with a fixed
// release, as the real one does once its release verified.
class fixedRelease : public PostJoinStatus2Reconciliation {
 public:
  explicit fixedRelease(base::Bytes release) : release_(std::move(release)) {}
  base::Error WithRetryControllerMaterial(const PostJoinRouteSet& routes,
                                          const ControllerStep& step) const override {
    return routes.WithRetryRegistryCapability(
        [&](base::ByteView capability, const PostJoinCapabilityProjection& p) {
          return step(capability, release_, p);
        });
  }

 private:
  base::Bytes release_;
};

class PostJoinTicketVectorsTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    ClientParts parts = Parts();
    parts.authority = std::make_shared<acceptingAuthority>(bundle);
    client = Client::New(std::move(parts));
    for (int i = 0; i < 40; ++i) capability.push_back(std::uint8_t(i));
    for (int i = 0; i < 40; ++i) release.push_back(std::uint8_t(100 + i));
    for (auto [slot, role] : {std::pair{&routes.primary, kRouteRolePrimaryLogin},
                              std::pair{&routes.retry, kRouteRoleStatus2Retry}}) {
      testkit::FakePostJoinRouteSet::Capability c;
      c.Bytes = capability;
      c.Projection.Audience = std::string(kAudience);
      c.Projection.Role = std::string(role);
      c.Projection.RouteAuthorityID = base::Bytes(32, 0x61);
      c.Projection.RouteHandle = base::Bytes(32, 0x62);
      c.Projection.ExpiresAtMS = kT0 + 100000;
      auto digest = base::crypto::Sha256(capability);
      c.Projection.Digest.assign(digest.begin(), digest.end());
      *slot = c;
    }
  }

  static base::Bytes ProofBodyBytes(const PreparedPostJoinTicket& prepared) {
    PostJoinRendezvousProof proof;
    EXPECT_FALSE(cspwire::UnmarshalExact(prepared.proof, proof));
    return base::ToBytes(proof.Body.view());
  }

  std::map<std::string, std::string> v = WireVectors();
  std::shared_ptr<Client> client;
  base::Bytes capability, release;
  testkit::FakePostJoinRouteSet routes;
};

TEST_F(PostJoinTicketVectorsTest, PreparedRequestsAreTheKnownAnswers) {
  // The agent's retry request with its release, byte for byte.
  auto retry = PreparePostJoinRetryControllerTicket(
      *client, routes, fixedRelease(release), AgentKey(),
      {agent, companion, Challenge(agent, kActionPostJoinController)});
  ASSERT_TRUE(retry) << retry.error();
  EXPECT_EQ(base::ToHex(ProofBodyBytes(*retry)), v["post_join_proof_body"]);
  EXPECT_EQ(base::ToHex(retry->proof), v["post_join_proof"]);
  EXPECT_EQ(base::ToHex(retry->outer), v["post_join_request"]);
  EXPECT_EQ(base::ToHex(retry->request->request.Payload.view()), v["post_join_request"]);

  // The companion's primary endpoint request carries an empty release.
  auto primary = PreparePostJoinEndpointTicket(
      *client, routes, CompanionKey(),
      {companion, agent, Challenge(companion, kActionPostJoinEndpoint)});
  ASSERT_TRUE(primary) << primary.error();
  EXPECT_EQ(base::ToHex(ProofBodyBytes(*primary)), v["post_join_primary_proof_body"]);
}

}  // namespace
}  // namespace cspregistryv2
