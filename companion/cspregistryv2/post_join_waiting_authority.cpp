#include "companion/cspregistryv2/post_join_waiting_authority.h"

#include <algorithm>

#include "base/clock.h"
#include "base/ct.h"
#include "companion/cspregistryv2/client.h"
#include "companion/cspregistryv2/post_join_authorization.h"

namespace cspregistryv2 {
namespace {

using ID = postJoinWaitingAuthorityState::ID;

// At most the first 32 bytes of a ticket field.
ID firstBytes(base::ByteView field) {
  ID id{};
  std::copy_n(field.begin(), std::min(field.size(), id.size()), id.begin());
  return id;
}

bool anyZero(const postJoinWaitingAuthorityState& s) {
  for (const ID* id : {&s.routeAuthorityID, &s.routeHandle, &s.capabilitySHA256,
                       &s.companionBindingSHA256, &s.ticketID})
    if (base::crypto::IsAllZero(*id)) return true;
  return false;
}

// The client's two readings; nullopt when the continuous clock fails.
std::optional<std::pair<base::WallTime, std::int64_t>> readClocks(const Client& client) {
  base::WallTime wall = client.wallNow();
  auto reading = client.continuousNow();
  if (!reading) return std::nullopt;
  return std::pair{wall, *reading};
}

// The state belongs to this client, which holds what a waiting authority
// needs: its continuous clock and an authority built for a verified
// connection.
bool ownedBy(const Client& client, const PostJoinWaitingAuthority& authority) {
  const auto& state = authority.state();
  const auto& clientAuthority = client.parts().authority;
  return state && state->client == &client && client.parts().continuous && clientAuthority &&
         clientAuthority->holdsVerifiedConnection();
}

// Fresh at the client's clocks and under a current trust bundle.
bool currentNow(const Client& client, const postJoinWaitingAuthorityState* state) {
  auto clocks = readClocks(client);
  return clocks && !requirePostJoinWaitingFresh(client, state, clocks->first, clocks->second) &&
         client.loadCurrentBundle(clocks->first).has_value();
}

}  // namespace

PostJoinWaitingAuthority newPostJoinWaitingAuthority(const PostJoinRelayAuthorization& a) {
  if (!a.client || !a.material || a.routeExpiresAtMS == 0) return {};
  auto state = std::make_shared<postJoinWaitingAuthorityState>();
  {
    std::lock_guard lock(a.material->mu);
    const PostJoinRelayTicketBody& body = a.material->body;
    if (body.Generation == 0) return {};
    state->routeAuthorityID = firstBytes(body.RouteAuthorityID);
    state->routeHandle = firstBytes(body.RouteHandle);
    state->capabilitySHA256 = firstBytes(body.CapabilitySHA256);
    state->companionBindingSHA256 = firstBytes(body.CompanionBindingSHA256);
    state->ticketID = firstBytes(body.TicketID);
    state->generation = body.Generation;
  }
  state->client = a.client;
  state->routeExpiresAtMS = a.routeExpiresAtMS;
  if (anyZero(*state)) return {};
  return PostJoinWaitingAuthority(std::move(state));
}

base::Error requirePostJoinWaitingFresh(const Client& client,
                                        const postJoinWaitingAuthorityState* state,
                                        base::WallTime wall, std::int64_t continuous) {
  const base::Error& fail = ErrPostJoinWaitingAuthority;
  if (!state || state->client != &client) return fail;
  auto wallMS = wall.UnixMillis();
  if (wall.IsZero() || !wallMS || *wallMS < 0 || continuous < 0) return fail;
  if (state->generation < 1 || state->generation > 4 || state->routeExpiresAtMS == 0 ||
      static_cast<std::uint64_t>(*wallMS) >= state->routeExpiresAtMS)
    return fail;
  if (anyZero(*state)) return fail;
  // The connection information must outlive the route it carries.
  const auto& authority = client.parts().authority;
  if (!authority || authority->connectionExpiresAtMS() == 0 ||
      authority->connectionExpiresAtMS() < state->routeExpiresAtMS)
    return fail;
  if (authority->requireFresh(wall, continuous)) return fail;
  return {};
}

base::Error RequireCurrentPostJoinWaitingAuthority(const Client& client,
                                                   const PostJoinWaitingAuthority& authority) {
  if (!ownedBy(client, authority) || !currentNow(client, authority.state().get()))
    return ErrPostJoinWaitingAuthority;
  return {};
}

base::Error RunCurrentPostJoinWaitingTransition(const Client& client, const base::Context& ctx,
                                                const PostJoinWaitingAuthority& authority,
                                                const PostJoinWaitingTransitionStep& step) {
  const base::Error& fail = ErrPostJoinWaitingTransition;
  // 1 and 2. Who asks, and current before anything is locked.
  const auto& clientAuthority = client.parts().authority;
  if (!ownedBy(client, authority) || !step || ctx.Done() || !clientAuthority->runsRelayAttempts())
    return fail;
  postJoinWaitingAuthorityState& state = *authority.state();
  if (!currentNow(client, &state)) return fail;

  // 3. One transition at a time; never a second one.
  std::lock_guard lock(state.mu);
  if (state.claimed) return fail;

  // 4 and 5. At most 1 s inside the bounded attempt.
  base::CancelableContext bounded =
      base::WithTimeout(ctx, kPostJoinWaitingTransitionLimit, base::SystemContinuousClock());
  bool reachedClaim = false;
  auto freshNow = [&] {
    auto clocks = readClocks(client);
    return clocks && !requirePostJoinWaitingFresh(client, &state, clocks->first, clocks->second);
  };
  base::Error err = clientAuthority->runRelayAttempt(bounded.ctx, [&]() -> base::Error {
    if (!freshNow()) return fail;
    state.claimed = true;  // spent from here on, whatever follows
    reachedClaim = true;
    if (step()) return fail;
    if (!freshNow()) return fail;
    return {};
  });
  bounded.cancel();
  // 6. Only a claimed, fresh transition counts.
  if (err || !reachedClaim) return fail;
  return {};
}

}  // namespace cspregistryv2
