// The post-join waiting authority: what backs the companion's post-join relay
// endpoint while it waits on the security relay for the agent.
//
// The endpoint's successful relay attempt (RunCurrentPostJoinRelayAuthorizationAttempt,
// post_join_authorization.h) yields one. The relay client then
//
//   - asks RequireCurrentPostJoinWaitingAuthority when it starts to await the
//     pairing and every 10 ms while it waits, closing its waiting connection
//     at the first failure;
//   - completes the pairing through RunCurrentPostJoinWaitingTransition, which
//     runs its step at most once per authority.
//
//   auto opened = RunCurrentPostJoinRelayAuthorizationAttempt(*client, ctx, opener, authorization);
//   ...
//   if (RequireCurrentPostJoinWaitingAuthority(*client, opened->waiting)) close();
//   base::Error err = RunCurrentPostJoinWaitingTransition(*client, ctx, opened->waiting,
//                                                         [&] { return pair(); });
//
// Being current is a test made at every call, never a stored state: the wall
// time is before the route capability's expiry (RouteExpiresAtMS, not the
// 30-second ticket's), the client's connection information outlives the
// route, the client authority is fresh and the registry trust bundle is
// current. Once the wall time reaches RouteExpiresAtMS the authority is never
// current again.
//
// A transition claims the authority for good as soon as it has passed its
// first freshness test inside the registry trust store's bounded attempt
// (with a context of at most 1 s), also when the step or the test after it
// fails. Failures carry no cause.
//
// Concurrency: copies of one authority share one state. The transition holds
// the state's lock across the bounded attempt and the step, so concurrent
// transitions are serialized and only the first can claim; lock order: the
// caller's own lock, the state's lock, the trust store's authority lock. The
// step therefore must not call back into the trust store.
// RequireCurrentPostJoinWaitingAuthority takes none of these locks (it reads
// only fields fixed at creation) and may be called from any task at any time.
// Nothing here starts a task.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"

namespace cspregistryv2 {

class Client;
struct PostJoinRelayAuthorization;

inline const base::FixedError ErrPostJoinWaitingAuthority{
    "post-Join waiting authority unavailable"};
inline const base::FixedError ErrPostJoinWaitingTransition{
    "post-Join waiting transition unavailable"};

// The longest a transition (bounded attempt and step) may take.
inline constexpr std::chrono::seconds kPostJoinWaitingTransitionLimit{1};

struct postJoinWaitingAuthorityState {
  using ID = std::array<std::uint8_t, 32>;

  std::mutex mu;         // serializes transitions
  bool claimed = false;  // guarded by mu; set once a transition started, never cleared
  // Fixed at creation: identifiers of the route and ticket it came from. Not
  // secret, never wiped.
  const Client* client = nullptr;  // identity only
  ID routeAuthorityID{};
  ID routeHandle{};
  ID capabilitySHA256{};
  ID companionBindingSHA256{};
  ID ticketID{};
  std::uint64_t generation = 0;
  std::uint64_t routeExpiresAtMS = 0;  // the route capability's expiry
};

// A handle to one shared state; the default value is no authority (what a
// controller's attempt yields).
class PostJoinWaitingAuthority {
 public:
  PostJoinWaitingAuthority() = default;
  explicit PostJoinWaitingAuthority(std::shared_ptr<postJoinWaitingAuthorityState> state)
      : state_(std::move(state)) {}

  bool present() const { return state_ != nullptr; }
  // The route capability's expiry, Unix ms (0 without an authority): no wait
  // can outlast it.
  std::uint64_t RouteExpiresAtMS() const { return state_ ? state_->routeExpiresAtMS : 0; }

  const std::shared_ptr<postJoinWaitingAuthorityState>& state() const { return state_; }

 private:
  std::shared_ptr<postJoinWaitingAuthorityState> state_;
};

// The caller's waiting-to-paired step; runs at most once per authority.
using PostJoinWaitingTransitionStep = std::function<base::Error()>;

// Success while the authority, created by `client`, is current (see above);
// otherwise ErrPostJoinWaitingAuthority. Claiming does not end currency.
base::Error RequireCurrentPostJoinWaitingAuthority(const Client& client,
                                                   const PostJoinWaitingAuthority& authority);

// Runs `step` once, inside the client authority's bounded relay attempt with
// a context derived from `ctx` that ends within 1 s, while the authority is
// current before and after the step. Every failure, a failing step included:
// ErrPostJoinWaitingTransition.
base::Error RunCurrentPostJoinWaitingTransition(const Client& client, const base::Context& ctx,
                                                const PostJoinWaitingAuthority& authority,
                                                const PostJoinWaitingTransitionStep& step);

// ---- Internal --------------------------------------------------------------

// The endpoint attempt's authority, right after it claimed `authorization`:
// absent without a client, a route expiry or a generation, or when any of the
// five identifiers is all zero.
PostJoinWaitingAuthority newPostJoinWaitingAuthority(
    const PostJoinRelayAuthorization& authorization);

// The freshness test at (wall, continuous): the state belongs to `client`,
// the generation is 1 to 4, wall is before the route's expiry, the
// identifiers are not zero, the connection expiry is not before the route's,
// and the client authority is fresh. ErrPostJoinWaitingAuthority.
base::Error requirePostJoinWaitingFresh(const Client& client,
                                        const postJoinWaitingAuthorityState* state,
                                        base::WallTime wall, std::int64_t continuous);

}  // namespace cspregistryv2
