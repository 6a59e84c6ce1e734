// Shared set-up of the post-join tests: a companion whose connection
// information names a loopback relay, its restored route set, the proof and
// the registry-signed ticket of one route, and fakes of the registry client's
// post-join authorization and waiting authority.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/clock.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/csppostjoin/capability.h"
#include "companion/csppostjoin/prepared_route_set.h"
#include "companion/csprelay/post_join_registry.h"
#include "companion/csprelay/relay_testing.h"
#include "testkit/error_assert.h"

namespace csprelay {

inline const base::FixedError ErrFakeAuthorityUnavailable{"fake waiting authority unavailable"};

// The registry's waiting authority: current until a test says otherwise,
// admitting one transition.
class FakeWaitingAuthority final : public PostJoinWaitingAuthority {
 public:
  std::atomic<bool> current{true};
  std::atomic<int> checks{0};
  std::atomic<int> transitions{0};
  std::atomic<bool> refuseTransition{false};

  base::Error RequireCurrentPostJoinWaitingAuthority() override {
    ++checks;
    return current ? base::Error() : ErrFakeAuthorityUnavailable;
  }
  base::Error RunCurrentPostJoinWaitingTransition(
      const base::Context& ctx, const std::function<base::Error()>& body) override {
    if (ctx.Done() || !current || refuseTransition || transitions++ > 0)
      return ErrFakeAuthorityUnavailable;
    return body();
  }
};

// One single-use post-join authorization of a registry client.
class FakeAuthorizer final : public PostJoinRelayAuthorizer {
 public:
  base::Bytes proof;
  base::Bytes ticket;
  cspregistryv2::PostJoinRelayTicketBody body;
  std::shared_ptr<FakeWaitingAuthority> authority = std::make_shared<FakeWaitingAuthority>();
  std::function<base::Error()> fresh = [] { return base::Error(); };
  std::atomic<int> attempts{0};
  bool claimed = false;

  base::WallTime TimeNow() const override { return base::SystemWallClock().Now(); }
  base::Result<PostJoinAttemptResult> RunCurrentPostJoinRelayAuthorizationAttempt(
      const base::Context& ctx, const PostJoinAttempt& attempt) override {
    if (claimed || ctx.Done()) return base::Fail("post-Join Relay authorization unavailable");
    claimed = true;
    ++attempts;
    base::Bytes proofCopy = proof, ticketCopy = ticket;
    auto conn = attempt(ctx, proofCopy, ticketCopy, fresh, body);
    base::Wipe(proofCopy);
    base::Wipe(ticketCopy);
    if (!conn || !*conn) return base::Fail("post-Join Relay attempt failed");
    return PostJoinAttemptResult{std::move(*conn), authority};
  }
};

class PostJoinFixture : public RelayFixture {
 protected:
  PostJoinFixture()
      : nowMS(std::uint64_t(ASSERT_VALUE(base::SystemWallClock().Now().UnixMillis()))),
        pairedAgent(trust.Identity("agent", "agent", "test.realm", 987654321, "Support Phone", 1,
                                   nowMS - 86400000)) {}

  // The companion's trust naming `relay`, and its route set.
  void Scene(const cspconnectioninfo::FixedServiceEndpoint& relay) {
    scene = trust.CompanionTrustWithRelay(
        relay, nowMS, base::Duration(base::SystemContinuousClock().Now().Nanos()));
    routes = trust.PostJoinRoutesFor(scene, pairedAgent, RouteIssuedAtMS());
    prepared = ASSERT_VALUE(csppostjoin::RestorePreparedRouteSet(
        routes.RouteSet, routes.EnrollmentContext, routes.PreparedBinding, routes.ArtifactAuthority,
        trust.PublicKey(scene.Issuer.CompanionKey)));
  }
  void PlainScene(std::uint16_t port = 1) {
    Scene(cspcarrier::testing::LoopbackEndpoint(cspconnectioninfo::kServiceRelay, "", port,
                                                std::nullopt));
  }

  // The proof and signed ticket of `role`, bent by `bend` before signing.
  void Authorize(FakeAuthorizer& a, std::string_view role = cspregistryv2::kRouteRolePrimaryLogin,
                 const std::function<void(cspregistryv2::PostJoinRelayTicketBody&)>& bend = {}) {
    a.proof = trust.PostJoinEndpointProof(scene, routes, role, pairedAgent, nowMS - 500);
    a.body = trust.PostJoinEndpointTicket("registry-a", a.proof, scene, routes, role, nowMS - 500);
    if (bend) bend(a.body);
    a.ticket = trust.SignPostJoinTicket("registry-a", a.body);
  }

  std::shared_ptr<PossessionCapability> CompanionCapability() {
    return ASSERT_VALUE(NewPossessionCapability(
        trust.Key(scene.Issuer.CompanionKey).privateKey.view(), scene.Issuer.Companion));
  }

  // The fake relay in post-join mode, checking tickets of "registry-a".
  testkit::FakeRelayOptions PostJoinOptions() {
    testkit::FakeRelayOptions o;
    o.postJoin = true;
    o.verifyTicket = true;
    o.ticketAudience = std::string(kAudience);
    o.ticketKeyID = trust.RegistryKeyID("registry-a", kAudience);
    o.ticketPublicKey = base::ToBytes(trust.PublicKey("registry-a"));
    o.postJoinRouteExpiresAtMS = RouteIssuedAtMS() + csppostjoin::kMaxCapabilityLifetimeMS;
    return o;
  }

  std::uint64_t RouteIssuedAtMS() const { return nowMS - 1000; }

  std::uint64_t nowMS;
  cspidentity::Binding pairedAgent;
  testkit::TrustFactory::CompanionRelayTrust scene;
  testkit::TrustFactory::PostJoinRoutes routes;
  csppostjoin::PreparedRouteSet prepared;
};

}  // namespace csprelay
