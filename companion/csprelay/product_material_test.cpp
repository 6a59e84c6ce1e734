// The companion's own check of a relay registration ticket: the role table,
// the window, the sizes and each binding bent alone from a ticket that
// passes.
#include "companion/csprelay/product_material.h"

#include <gtest/gtest.h>

#include "companion/cspconnectioninfo/verified_trust_testing.h"
#include "companion/csprelay/errors.h"
#include "companion/csprelay/post_join_testing.h"

namespace csprelay {
namespace {

using Body = cspregistryv2::RelayRegistrationTicketBody;

class ProductMaterialTest : public PostJoinFixture {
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
  // A valid ticket of `role` for `requester` (the companion when none).
  Inputs Valid(std::string_view role = "endpoint",
               std::optional<cspidentity::Binding> requester = std::nullopt,
               std::string_view keyName = "") {
    const cspidentity::Binding who = requester ? *requester : scene.Issuer.Companion;
    auto challenge = trust.RegistryChallenge(kAudience, who, "rendezvous_endpoint", nowMS + 60000);
    auto proofBody = trust.RendezvousBodyFor(scene.Trust, role, who, challenge, nowMS);
    Inputs in{scene.Trust, {}, {}, {}, who, base::WallTime::FromUnixMillis(std::int64_t(nowMS))};
    in.proof = trust.SignRendezvousProofAs(
        keyName.empty() ? std::string_view(scene.Issuer.CompanionKey) : keyName, proofBody);
    in.body = trust.RelayTicketFor("registry-a", kAudience, in.proof, proofBody, nowMS);
    in.ticket = trust.SignRelayTicket("registry-a", in.body);
    return in;
  }
  bool Accepted(const Inputs& in) {
    auto m = authorizeMaterial(in.proof, in.ticket, in.now, in.trust, in.body, in.requester);
    if (!m) {
      EXPECT_ERROR(m.error(), ErrChannelUnavailable);
    }
    return m.has_value();
  }
  bool Accepted(const std::function<void(Inputs&)>& bend) {
    Inputs in = Valid();
    bend(in);
    return Accepted(in);
  }
  cspconnectioninfo::VerifiedTrust WithRole(std::string role) {
    return cspconnectioninfo::VerifiedTrustTestPeer::WithProductRole(scene.Trust, std::move(role));
  }
};

TEST_F(ProductMaterialTest, AValidTicketYieldsTheMaterial) {
  Inputs in = Valid();
  auto m = authorizeMaterial(in.proof, in.ticket, in.now, in.trust, in.body, in.requester);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->role, "endpoint");
  EXPECT_EQ(m->route, scene.Trust.RouteHandle());
  EXPECT_EQ(m->registryKey, base::ToBytes(trust.PublicKey("registry-a")));
  EXPECT_EQ(m->proof, in.proof);
  EXPECT_EQ(m->ticket, in.ticket);
  EXPECT_TRUE(m->requester.Equal(scene.Issuer.Companion));
  EXPECT_EQ(m->endpoint, scene.Trust.RelayEndpoint());
  EXPECT_EQ(m->expiresAtMS, in.body.ExpiresAtMS);
}

TEST_F(ProductMaterialTest, RoleTable) {
  // Controllers: the link and the phone, each with a binding of its own.
  for (const char* role : {"qs-link", "qs-mobile"}) {
    SCOPED_TRACE(role);
    Inputs in = Valid("controller", pairedAgent, "agent");
    in.trust = WithRole(role);
    EXPECT_TRUE(Accepted(in));
    Inputs endpoint = Valid();
    endpoint.trust = WithRole(role);
    EXPECT_FALSE(Accepted(endpoint));
  }
  for (const char* role : {"qs-desktop", "", "qs-relay"}) {
    SCOPED_TRACE(role);
    Inputs in = Valid();
    in.trust = WithRole(role);
    EXPECT_FALSE(Accepted(in));
  }
  // The companion's trust asks for "endpoint", and for its own binding.
  EXPECT_FALSE(Accepted(Valid("controller", pairedAgent, "agent")));
  for (auto bend : std::vector<std::function<void(cspidentity::Binding&)>>{
           [](auto& b) { b.DisplayName = "Back office"; },
           [](auto& b) { b.Generation = 2; },
           [](auto& b) { b.RegisteredAtMS += 1; },
       }) {
    cspidentity::Binding other = scene.Issuer.Companion;
    bend(other);
    // The ticket names this requester; only the trust's companion differs.
    EXPECT_FALSE(Accepted(Valid("endpoint", other)));
  }
}

TEST_F(ProductMaterialTest, Window) {
  const std::uint64_t now = nowMS;
  struct Case {
    const char* name;
    std::uint64_t issued, expires;
    bool accepted;
  };
  for (const Case& c : {Case{"issued 120000 ms ahead", now + 120000, now + 121000, true},
                        Case{"issued 120001 ms ahead", now + 120001, now + 121000, false},
                        Case{"expiring at this millisecond", now - 1000, now, true},
                        Case{"expired a millisecond ago", now - 1000, now - 1, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Accepted([&](Inputs& in) {
                in.body.IssuedAtMS = c.issued;
                in.body.ExpiresAtMS = c.expires;
              }),
              c.accepted);
  }
  EXPECT_FALSE(
      Accepted([&](Inputs& in) { in.body.ExpiresAtMS = in.trust.ConnectionExpiresAtMS() + 1; }));
  EXPECT_TRUE(Accepted([&](Inputs& in) {
    in.now = base::WallTime::FromUnixMillis(std::int64_t(in.trust.ConnectionExpiresAtMS()));
    in.body.IssuedAtMS = in.trust.ConnectionExpiresAtMS() - 1000;
    in.body.ExpiresAtMS = in.trust.ConnectionExpiresAtMS();
  }));
}

TEST_F(ProductMaterialTest, Sizes) {
  struct Case {
    std::size_t proof, ticket;
    bool accepted;
  };
  for (const Case& c : {Case{4096, 3072, true}, Case{4097, 100, false}, Case{100, 3073, false},
                        Case{0, 100, false}, Case{100, 0, false}}) {
    SCOPED_TRACE(testing::Message() << c.proof << "/" << c.ticket);
    EXPECT_EQ(Accepted([&](Inputs& in) {
                in.proof.resize(c.proof, 0x50);
                in.ticket.resize(c.ticket, 0x54);
              }),
              c.accepted);
  }
}

TEST_F(ProductMaterialTest, EachBinding) {
  const base::NullableBytes other(base::Bytes(32, 0x99));
  for (auto bend : std::vector<std::function<void(Inputs&)>>{
           [&](Inputs& in) { in.body.ConnectionInfoID = other; },
           [&](Inputs& in) { in.body.RouteHandle = other; },
           [&](Inputs& in) { in.body.ServiceManifestSHA256 = other; },
           [&](Inputs& in) { in.body.RelayEndpointID = other; },
           [&](Inputs& in) { in.body.CompanionBindingSHA256 = other; },
           [&](Inputs& in) { in.body.RequesterBindingSHA256 = other; },
           [&](Inputs& in) { in.body.RouteHandle = base::Bytes(31, 0x22); },
           [](Inputs& in) { in.requester.Fingerprint = base::Bytes(32, 0x01); },
       }) {
    EXPECT_FALSE(Accepted(bend));
  }
}

}  // namespace
}  // namespace csprelay
