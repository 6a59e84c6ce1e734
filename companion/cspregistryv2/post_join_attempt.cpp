// The one relay attempt a post-join relay authorization permits.
#include "companion/cspregistryv2/post_join_authorization.h"
#include "companion/cspregistryv2/rendezvous.h"

namespace cspregistryv2 {
namespace {

// The attempt's own copy of the authorization. The still-fresh check handed
// to the opener shares it, so the check keeps working memory even when the
// opener calls it after the attempt (it then finds the copy wiped and fails).
struct workingCopy {
  std::mutex mu;  // before the material's lock and the prepared request's
  PostJoinRelayAuthorization authorization;
};

base::Error freshWorkingCopy(const Client& client, workingCopy& working) {
  std::lock_guard lock(working.mu);
  return validateFreshPostJoinAuthorization(client, working.authorization);
}

// The copies the opener gets; wiped when the step ends.
struct openerCopies {
  base::Bytes proof;
  base::Bytes ticket;
  PostJoinRelayTicketBody body;
  ~openerCopies() {
    base::Wipe(proof);
    base::Wipe(ticket);
    clearPostJoinRelayTicketBody(&body);
  }
};

}  // namespace

base::Result<PostJoinRelayAttempt> RunCurrentPostJoinRelayAuthorizationAttempt(
    const Client& client, const base::Context& ctx, const PostJoinRelayOpener& opener,
    const PostJoinRelayAuthorization& authorization) {
  const auto fail = [] { return base::Fail(ErrPostJoinRelayAuthorization); };
  // 1. The working copy and what the attempt needs.
  auto working = std::make_shared<workingCopy>();
  working->authorization = authorization;
  const auto& authority = client.parts().authority;
  std::shared_ptr<relayAuthorizationUse> use = authorization.use;
  if (authorization.client != &client || !use || !authorization.prepared ||
      !authorization.material || !authority || !authority->runsRelayAttempts() || ctx.Done() ||
      !opener)
    return fail();

  // 2. One attempt per prepared ticket at a time; only an unclaimed, current
  // authorization goes on.
  std::lock_guard useLock(use->mu);
  if (use->claimed || validateCurrentPostJoinAuthorization(client, working->authorization))
    return fail();
  bool endpoint;
  {
    std::lock_guard lock(authorization.material->mu);
    endpoint = authorization.material->body.RequesterRole == kRoleEndpoint;
  }

  std::weak_ptr<const Client> weakClient = client.weak_from_this();
  PostJoinStillFresh stillFresh = [weakClient, working]() -> base::Error {
    auto c = weakClient.lock();
    if (!c) return ErrPostJoinRelayAuthorization;
    return freshWorkingCopy(*c, *working);
  };

  // 3. The step, inside the bounded attempt.
  bool claimed = false;
  std::unique_ptr<cspcarrier::Conn> connection;
  PostJoinWaitingAuthority waiting;
  base::Error runnerErr = authority->runRelayAttempt(ctx, [&]() -> base::Error {
    if (use->claimed || freshWorkingCopy(client, *working)) return ErrPostJoinRelayAuthorization;
    use->claimed = true;  // spent from here on, whatever follows
    claimed = true;
    base::Result<std::unique_ptr<cspcarrier::Conn>> opened =
        base::Fail(ErrPostJoinRelayAuthorization);
    {
      openerCopies copies;  // wiped before the shared material
      {
        std::lock_guard lock(working->mu);
        if (endpoint) waiting = newPostJoinWaitingAuthority(working->authorization);
        const postJoinRelayMaterial& m = *working->authorization.material;
        std::lock_guard materialLock(m.mu);
        copies.proof = m.proof;
        copies.ticket = m.ticket;
        copies.body = clonePostJoinRelayTicketBody(m.body);
      }
      opened = opener(ctx, copies.proof, copies.ticket, stillFresh, copies.body);
    }
    {
      std::lock_guard lock(working->mu);
      clearPostJoinRelayAuthorizationMaterial(&working->authorization);
    }
    if (!opened || !*opened) return ErrPostJoinRelayAuthorization;
    connection = std::move(*opened);
    return {};
  });

  // 4 and 5. A connection, and a waiting authority exactly for the endpoint.
  if (runnerErr || !claimed || !connection || endpoint != waiting.present()) {
    if (connection) connection->Close();
    return fail();
  }
  return PostJoinRelayAttempt{std::move(connection), std::move(waiting)};
}

}  // namespace cspregistryv2
