// The companion's own check of a post-join relay ticket: each condition
// bent alone from a ticket that passes.
#include "companion/csprelay/post_join_material.h"

#include <gtest/gtest.h>

#include "companion/cspconnectioninfo/verified_trust_testing.h"
#include "companion/csprelay/errors.h"
#include "companion/csprelay/post_join_testing.h"
#include "companion/csprelay/registry_key.h"
#include "testkit/error_assert.h"

namespace csprelay {
namespace {

using Body = cspregistryv2::PostJoinRelayTicketBody;

class PostJoinMaterialTest : public PostJoinFixture {
 protected:
  void SetUp() override { PlainScene(); }

  struct Inputs {
    cspconnectioninfo::VerifiedTrust trust;
    base::Bytes proof;
    base::Bytes ticket;
    Body body;
    cspidentity::Binding requester;
    base::WallTime now;
  };
  Inputs Valid(std::string_view role = cspregistryv2::kRouteRolePrimaryLogin) {
    FakeAuthorizer a;
    Authorize(a, role);
    return {scene.Trust,
            a.proof,
            a.ticket,
            a.body,
            scene.Issuer.Companion,
            base::WallTime::FromUnixMillis(std::int64_t(nowMS))};
  }
  base::Result<PostJoinRegistrationMaterial> Check(const Inputs& in) {
    return authorizePostJoinMaterial(in.trust, prepared, in.proof, in.ticket, in.body, in.requester,
                                     in.now);
  }
  bool Accepted(const std::function<void(Inputs&)>& bend,
                std::string_view role = cspregistryv2::kRouteRolePrimaryLogin) {
    Inputs in = Valid(role);
    bend(in);
    auto m = Check(in);
    if (!m) {
      EXPECT_ERROR(m.error(), ErrChannelUnavailable);
    }
    return m.has_value();
  }
  base::WallTime At(std::int64_t ms) { return base::WallTime::FromUnixMillis(ms); }
};

TEST_F(PostJoinMaterialTest, AValidTicketYieldsTheMaterial) {
  for (std::string_view role :
       {cspregistryv2::kRouteRolePrimaryLogin, cspregistryv2::kRouteRoleStatus2Retry}) {
    Inputs in = Valid(role);
    auto m = Check(in);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->requesterRole, "endpoint");
    EXPECT_EQ(m->routeRole, role);
    EXPECT_EQ(base::ToBytes(m->route), routes.Route(role).RouteHandle);
    EXPECT_EQ(base::ToBytes(m->capability), routes.Route(role).CapabilitySHA256);
    EXPECT_EQ(m->release, (std::array<std::uint8_t, 32>{}));
    EXPECT_EQ(base::ToBytes(m->registryKey), base::ToBytes(trust.PublicKey("registry-a")));
    EXPECT_EQ(m->proof, in.proof);
    EXPECT_EQ(m->ticket, in.ticket);
    EXPECT_TRUE(m->requester.Equal(scene.Issuer.Companion));
    EXPECT_EQ(m->endpoint, scene.Trust.RelayEndpoint());
    EXPECT_EQ(m->expiresAtMS, in.body.ExpiresAtMS);
    m->clear();
    EXPECT_TRUE(m->proof.empty());
    EXPECT_EQ(m->route, (std::array<std::uint8_t, 32>{}));
  }
}

TEST_F(PostJoinMaterialTest, Times) {
  const std::int64_t now = std::int64_t(nowMS);
  struct Case {
    const char* name;
    std::int64_t issuedOffset;  // from now
    std::int64_t expiresOffset;
    bool accepted;
  };
  for (const Case& c :
       {Case{"issued 5000 ms ahead", 5000, 6000, true},
        Case{"issued 5001 ms ahead", 5001, 6000, false}, Case{"expiring now", -1000, 0, true},
        Case{"expired 1 ms ago", -1000, -1, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Accepted([&](Inputs& in) {
                in.body.IssuedAtMS = std::uint64_t(now + c.issuedOffset);
                in.body.ExpiresAtMS = std::uint64_t(now + c.expiresOffset);
              }),
              c.accepted);
  }
  EXPECT_FALSE(Accepted([](Inputs& in) { in.now = base::WallTime(); }));
  EXPECT_FALSE(Accepted([&](Inputs& in) { in.now = At(-1); }));
}

TEST_F(PostJoinMaterialTest, Sizes) {
  struct Case {
    std::size_t proof, ticket;
    bool accepted;
  };
  for (const Case& c : {Case{11456, 4288, true}, Case{11457, 100, false}, Case{100, 4289, false},
                        Case{0, 100, false}, Case{100, 0, false}}) {
    SCOPED_TRACE(testing::Message() << c.proof << "/" << c.ticket);
    EXPECT_EQ(Accepted([&](Inputs& in) {
                in.proof.resize(c.proof, 0x50);
                in.ticket.resize(c.ticket, 0x54);
              }),
              c.accepted);
  }
}

TEST_F(PostJoinMaterialTest, RefusedConditions) {
  const base::NullableBytes other(base::Bytes(32, 0x99));
  struct Case {
    const char* name;
    std::function<void(Inputs&)> bend;
  };
  const std::vector<Case> cases = {
      {"audience", [](Inputs& in) { in.body.Audience = "other.test"; }},
      {"registry key id of another key",
       [&](Inputs& in) { in.body.RegistryKeyID = trust.RegistryKeyID("registry-b", kAudience); }},
      {"another relay endpoint", [&](Inputs& in) { in.body.RelayEndpointID = other; }},
      {"another registry endpoint", [&](Inputs& in) { in.body.RegistryEndpointID = other; }},
      {"artifact build", [&](Inputs& in) { in.body.ArtifactBuildID = other; }},
      {"artifact channel", [](Inputs& in) { in.body.ArtifactChannel = "production"; }},
      {"manifest revision", [](Inputs& in) { ++in.body.ServiceManifestRevision; }},
      {"bundle digest", [&](Inputs& in) { in.body.RegistryBundleSHA256 = other; }},
      {"root epoch", [](Inputs& in) { ++in.body.ArtifactRootEpoch; }},
      {"generation above 4", [](Inputs& in) { in.body.Generation = 5; }},
      {"route authority", [&](Inputs& in) { in.body.RouteAuthorityID = other; }},
      {"route handle", [&](Inputs& in) { in.body.RouteHandle = other; }},
      {"capability", [&](Inputs& in) { in.body.CapabilitySHA256 = other; }},
      {"agent binding", [&](Inputs& in) { in.body.AgentBindingSHA256 = other; }},
      {"companion binding digest", [&](Inputs& in) { in.body.CompanionBindingSHA256 = other; }},
      {"requester role", [](Inputs& in) { in.body.RequesterRole = "controller"; }},
      {"route role", [](Inputs& in) { in.body.RouteRole = "status2_retry"; }},
      {"body domain", [](Inputs& in) { in.body.Domain = "QS post-Join Relay ticket v2"; }},
      {"requester display name", [](Inputs& in) { in.requester.DisplayName = "Back office"; }},
      {"requester generation", [](Inputs& in) { in.requester.Generation = 2; }},
      {"trust role",
       [](Inputs& in) {
         in.trust = cspconnectioninfo::VerifiedTrustTestPeer::WithProductRole(in.trust, "qs-link");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Accepted(c.bend));
  }
}

TEST_F(PostJoinMaterialTest, RouteRulesPerRole) {
  // A primary ticket checked as a retry (and the reverse) names the other
  // route's capability.
  EXPECT_FALSE(
      Accepted([](Inputs& in) { in.body.RouteRole = cspregistryv2::kRouteRoleStatus2Retry; }));
  EXPECT_FALSE(
      Accepted([](Inputs& in) { in.body.RouteRole = cspregistryv2::kRouteRolePrimaryLogin; },
               cspregistryv2::kRouteRoleStatus2Retry));
  // An endpoint's retry ticket never carries a release digest.
  EXPECT_FALSE(Accepted([](Inputs& in) { in.body.RetryReleaseSHA256 = base::Bytes(32, 0x71); },
                        cspregistryv2::kRouteRoleStatus2Retry));
  // Generations up to 4 pass.
  EXPECT_TRUE(Accepted([](Inputs& in) { in.body.Generation = 4; }));
}

TEST(PreferredRegistryKey, PicksThePreferredKeyOfTheRightSize) {
  testkit::TrustFactory trust;
  auto key = [&](std::string_view name) {
    return trust.RegistryKey(name, "registry.test", 1, 4102444800000);
  };
  auto bundle = trust.RegistryBundle("registry.test", 5, {key("registry-a"), key("registry-b")}, 1);
  EXPECT_EQ(base::ToBytes(ASSERT_VALUE(preferredRegistryKey(bundle))),
            base::ToBytes(trust.PublicKey("registry-b")));

  auto shortKey = bundle;
  shortKey.Keys[1].PublicKey = base::Bytes(31, 1);
  EXPECT_ERROR(testkit::ErrorOf(preferredRegistryKey(shortKey)), ErrChannelUnavailable);
  auto missing = bundle;
  missing.PreferredKeyID = base::Bytes(32, 0x77);
  EXPECT_ERROR(testkit::ErrorOf(preferredRegistryKey(missing)), ErrChannelUnavailable);
}

}  // namespace
}  // namespace csprelay
