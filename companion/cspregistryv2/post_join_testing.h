// The post-join ticket tests' shared pieces: a route set signed by the test
// companion's identity key, an authority whose bounded relay attempt keeps the
// trust store's rules (deadline at most 10 s ahead, one attempt at a time,
// refused when the context ended or the authority changed during the step),
// and a fixture whose client dials the fake registry.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include <sys/socket.h>
#include "base/clock.h"
#include "companion/csppostjoin/csppostjoin_testing.h"
#include "companion/csppostjoin/prepared_route_set_testing.h"
#include "companion/cspregistryv2/client_testing.h"
#include "companion/cspregistryv2/post_join_authorization.h"
#include "companion/cspregistryv2/post_join_prepared_routes.h"
#include "companion/cspregistryv2/post_join_ticket.h"

#include "companion/cspcarrier/tcp.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {

inline const base::FixedError ErrTestAttemptRefused{"test attempt refused"};
inline const base::FixedError ErrTestAuthorityChanged{"test authority changed"};
inline const base::FixedError ErrTestNotFresh{"test authority not fresh"};

class boundedAuthority : public authenticatedClientAuthority {
 public:
  explicit boundedAuthority(cspidentity::RegistryTrustBundle bundle) : bundle_(std::move(bundle)) {}

  bool runsRelayAttempts() const override { return runs; }
  base::Error runRelayAttempt(const base::Context& ctx,
                              const RelayAttemptStep& step) const override {
    auto deadline = ctx.Deadline();
    auto now = base::SystemContinuousClock().Now();
    if (ctx.Done() || !deadline || *deadline > now + std::chrono::seconds(10))
      return ErrTestAttemptRefused;
    std::lock_guard lock(attemptMu_);
    const int generation = changes.load();
    attempts.fetch_add(1);
    if (base::Error err = step()) return err;
    if (ctx.Done()) return ErrTestAttemptRefused;
    if (changes.load() != generation) return ErrTestAuthorityChanged;
    return {};
  }
  std::uint64_t connectionExpiresAtMS() const override { return connectionExpires.load(); }
  bool holdsVerifiedConnection() const override { return true; }
  base::Error validateAt(base::WallTime) const override { return {}; }
  base::Error requireFresh(base::WallTime, std::int64_t) const override {
    return fresh.load() ? base::Error() : ErrTestNotFresh;
  }
  const cspidentity::RegistryTrustBundle& bundle() const override { return bundle_; }
  // Only while no operation of the client runs.
  void SetBundle(cspidentity::RegistryTrustBundle bundle) { bundle_ = std::move(bundle); }
  base::Error acceptsRendezvousProof(base::ByteView, std::string_view) const override { return {}; }
  base::Error acceptsPostJoinProof(base::ByteView, std::string_view, base::WallTime,
                                   std::int64_t) const override {
    return {};
  }

  bool runs = true;
  std::atomic<bool> fresh{true};
  std::atomic<std::uint64_t> connectionExpires{kT0 + 3600000};
  std::atomic<int> changes{0};  // a step that sees this move fails the attempt
  mutable std::atomic<int> attempts{0};

 private:
  cspidentity::RegistryTrustBundle bundle_;
  mutable std::mutex attemptMu_;
};

// Both ends of a connected socket pair.
inline base::Result<std::pair<std::unique_ptr<cspcarrier::Conn>, std::unique_ptr<cspcarrier::Conn>>>
ConnPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    return base::Fail(base::Error::New("socketpair"));
  auto a = cspcarrier::ConnFromSocket(platform::Fd(fds[0]));
  auto b = cspcarrier::ConnFromSocket(platform::Fd(fds[1]));
  if (!a || !b) return base::Fail(base::Error::New("socket conn"));
  return std::pair{std::move(*a), std::move(*b)};
}

// A route set of the two capabilities `body` gives for each role, signed by
// the companion's `key` and bound to `parent`; empty when they do not bind.
inline csppostjoin::PreparedRouteSet SignedRoutes(
    const std::function<csppostjoin::RouteCapabilityBody(std::string_view role)>& body,
    const base::crypto::Ed25519KeyPair& key, const csppostjoin::parentRouteContext& parent) {
  auto set = csppostjoin::encodeRouteSet(
      csppostjoin::fixture::Sign(body(csppostjoin::kRolePrimaryLogin), key),
      csppostjoin::fixture::Sign(body(csppostjoin::kRoleStatus2NormalRetry), key));
  if (!set) return {};
  auto bound = csppostjoin::validateRouteSetAgainstParent(*set, parent);
  if (!bound) return {};
  return csppostjoin::PreparedRouteSetTestPeer::FromParentBound(*bound);
}

// A status-2 reconciliation of `routes` whose release the companion's `key`
// signed when the retry route started waiting (its capability's issue).
inline csppostjoin::PreparedStatus2Reconciliation SignedReconciliation(
    const csppostjoin::PreparedRouteSet& routes, const base::crypto::Ed25519KeyPair& key) {
  auto bound = routes.routeSet();
  auto core =
      ASSERT_VALUE(csppostjoin::EncodeStatus2ReconciliationCore(csppostjoin::fixture::Core()));
  auto waiting = csppostjoin::fixture::Observation(bound);
  waiting.WaitingAtMS = ASSERT_VALUE(bound.retry().body()).IssuedAtMS;
  auto observation = ASSERT_VALUE(csppostjoin::EncodeWaitingObservation(waiting));
  auto body = csppostjoin::fixture::ReleaseBody(bound, core, observation, waiting.WaitingAtMS);
  auto prepared = csppostjoin::prepareStatus2Release(bound, core, observation, body);
  if (!prepared) return {};
  auto signature = base::crypto::Ed25519Sign(key.privateKey.view(), prepared->signingBytes);
  if (!signature) return {};
  auto release = csppostjoin::bindStatus2ReleaseSignature(&*prepared, *signature, key.publicKey);
  if (!release) return {};
  return routes
      .PrepareVerifiedStatus2Reconciliation(core, bound.retry().digest(), release->encoded(),
                                            observation)
      .value_or(csppostjoin::PreparedStatus2Reconciliation());
}

// An opener for tests: hands over one end of a socket pair and keeps the
// other in `*peer`, after `during` (which may fail the opening).
inline PostJoinRelayOpener SocketPairOpener(
    std::unique_ptr<cspcarrier::Conn>* peer,
    std::function<base::Error(const PostJoinStillFresh&)> during = {}) {
  return [peer, during](
             const base::Context&, base::ByteView, base::ByteView,
             const PostJoinStillFresh& stillFresh,
             const PostJoinRelayTicketBody&) -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
    if (during)
      if (base::Error err = during(stillFresh)) return base::Fail(err);
    auto pair = ConnPair();
    if (!pair) return base::Fail(pair.error());
    *peer = std::move(pair->second);
    return std::move(pair->first);
  };
}

class PostJoinFixture : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    authority = std::make_shared<boundedAuthority>(bundle);
    ClientParts parts = Parts();
    parts.authority = authority;
    client = Client::New(std::move(parts));
    routes = Routes();
  }

  // Primary and retry capability of the fixture's enrollment, between this
  // test's companion and agent, for the fake's audience, signed by the
  // companion's key, both expiring at `expiresAtMS` (two minutes after their
  // issue, as a capability must).
  static constexpr std::uint64_t kRouteExpiresMS =
      kT0 + 1000 + csppostjoin::kMaxCapabilityLifetimeMS;
  csppostjoin::PreparedRouteSet Routes(
      std::uint64_t expiresAtMS = kRouteExpiresMS,
      const std::function<void(csppostjoin::RouteCapabilityBody&)>& edit = {}) {
    auto parent = csppostjoin::fixture::Parent();
    parent.NotBeforeMS = expiresAtMS - csppostjoin::kMaxCapabilityLifetimeMS;
    auto body = [&](std::string_view role) {
      auto b = csppostjoin::fixture::Body(role);
      b.Audience = std::string(kAudience);
      b.IssuedAtMS = parent.NotBeforeMS;
      b.ExpiresAtMS = expiresAtMS;
      b.AgentBindingSHA256 = base::ToBytes(csppostjoin::digestBinding(agent));
      b.CompanionBindingSHA256 = base::ToBytes(csppostjoin::digestBinding(companion));
      if (edit) edit(b);
      return b;
    };
    return SignedRoutes(body, trust.Key("companion"), parent);
  }

  csppostjoin::PreparedStatus2Reconciliation Reconciliation() {
    return SignedReconciliation(routes, trust.Key("companion"));
  }

  PostJoinTicketParties EndpointParties() {
    return {companion, agent, Challenge(companion, kActionPostJoinEndpoint)};
  }
  PostJoinTicketParties ControllerParties() {
    return {agent, companion, Challenge(agent, kActionPostJoinController)};
  }

  PreparedPostJoinTicket PrepareEndpoint() {
    return ASSERT_VALUE(PreparePostJoinEndpointTicket(
        *client, cspregistryv2::RegistryRouteSet(routes), CompanionKey(), EndpointParties()));
  }
  PostJoinRelayAuthorization Execute(const PreparedPostJoinTicket& prepared) {
    auto authorization = ExecutePostJoinTicket(*client, base::Context::Background(), prepared);
    EXPECT_TRUE(authorization) << authorization.error();
    return authorization ? *authorization : PostJoinRelayAuthorization();
  }

  // A context that ends 5 s from now.
  base::CancelableContext Attempt() {
    return base::WithTimeout(base::Context::Background(), std::chrono::seconds(5),
                             base::SystemContinuousClock());
  }

  // SocketPairOpener, recording what it got.
  PostJoinRelayOpener Opener(std::function<base::Error(const PostJoinStillFresh&)> during = {}) {
    PostJoinRelayOpener open = SocketPairOpener(&peer, std::move(during));
    return [this, open](const base::Context& ctx, base::ByteView proof, base::ByteView ticket,
                        const PostJoinStillFresh& stillFresh, const PostJoinRelayTicketBody& body) {
      opened.fetch_add(1);
      seenProof = base::ToBytes(proof);
      seenTicket = base::ToBytes(ticket);
      seenBody = clonePostJoinRelayTicketBody(body);
      keptFresh = stillFresh;
      return open(ctx, proof, ticket, stillFresh, body);
    };
  }

  std::shared_ptr<boundedAuthority> authority;
  std::shared_ptr<Client> client;
  csppostjoin::PreparedRouteSet routes;
  std::atomic<int> opened{0};
  base::Bytes seenProof, seenTicket;
  PostJoinRelayTicketBody seenBody;
  PostJoinStillFresh keptFresh;
  std::unique_ptr<cspcarrier::Conn> peer;
};

}  // namespace cspregistryv2
