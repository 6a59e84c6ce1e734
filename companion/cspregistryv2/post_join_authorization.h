// Post-join relay authorizations: executing a prepared post-join ticket
// (post_join_ticket.h) against the registry, and the one relay attempt an
// authorization permits.
//
//   auto authorization = ExecutePostJoinTicket(*client, ctx, prepared);
//   auto opened = RunCurrentPostJoinRelayAuthorizationAttempt(
//       *client, ctx, [&](const base::Context& c, base::ByteView proof, base::ByteView ticket,
//                         const PostJoinStillFresh& stillFresh,
//                         const PostJoinRelayTicketBody& body) { return dialAndRegister(...); },
//       *authorization);
//   // opened->connection, and for the endpoint opened->waiting
//
// Execution verifies the registry's ticket with the current bundle's preferred
// key (no other key of the bundle is accepted) and binds it to the prepared
// proof and capability; it may be repeated on one prepared ticket (the
// callers retry at most once). Every authorization from one prepared ticket
// shares its use marker: the first attempt that claims it spends them all.
//
// An authorization is fresh while the wall time is within the request's
// ExpiresAtMS and the ticket's ExpiresAtMS and no more than 120 s behind the
// receipt's wall mark, and the continuous reading lies between the receipt's
// mark and the request's continuous deadline; current while, in addition, the
// registry bundle and its preferred key are those that signed the ticket.
//
// The attempt. Under the use marker's lock (held to the end) the
// authorization must be unclaimed and current; then the client authority's
// bounded relay attempt (the registry trust store's: a context deadline at
// most 10 s ahead, the authority lock held while the step runs, a failure
// when the authority changed meanwhile) runs the step: fresh again, claim,
// for the endpoint create the waiting authority, call the opener once. From
// the claim on, the authorization is spent whatever follows, and the
// material is wiped when the step ends: the opener's copies and the shared
// proof, ticket and body every copy of the authorization sees. An attempt
// that fails before the claim leaves the authorization usable.
//
// The opener runs while the trust store's authority lock is held: it must not
// call into the trust store (nor through a client's bundle loading). Its
// proof, ticket and body are wiped when the attempt ends, so it copies what
// it keeps. The still-fresh check may be called from any task, also after the
// attempt (it then fails).
//
// Every failure of execution, of the checks and of the attempt is
// ErrPostJoinRelayAuthorization, without a cause; a failing execution returns
// no authorization.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspregistryv2/client.h"
#include "companion/cspregistryv2/post_join_ticket.h"
#include "companion/cspregistryv2/post_join_waiting_authority.h"
#include "companion/cspregistryv2/post_join_wire.h"

namespace cspregistryv2 {

inline const base::FixedError ErrPostJoinRelayAuthorization{
    "post-Join Relay authorization unavailable"};

// The byte material every copy of an authorization shares; wiped in place
// once an attempt has claimed it. Read it under its lock.
struct postJoinRelayMaterial {
  mutable std::mutex mu;         // guards the three fields
  base::Bytes proof;             // own copy of the prepared signed proof
  base::Bytes ticket;            // own copy of the registry's signed ticket
  PostJoinRelayTicketBody body;  // the decoded ticket body, storage of its own
};

// The result of ExecutePostJoinTicket. A value: copies share the material and
// the use marker. An empty (all-zero) value permits nothing.
struct PostJoinRelayAuthorization {
  using ID = std::array<std::uint8_t, 32>;

  std::shared_ptr<postJoinRelayMaterial> material;
  const Client* client = nullptr;  // identity only
  std::shared_ptr<relayAuthorizationUse> use;
  std::shared_ptr<preparedRequest> prepared;
  ID requestSHA256{};
  ID proofSHA256{};
  ID requestID{};
  std::uint64_t requestExpiresAtMS = 0;
  std::int64_t continuousDeadline = 0;
  base::WallTime receiptWallHighWater;
  std::int64_t receiptContinuousHighWater = 0;
  std::uint64_t routeExpiresAtMS = 0;  // the route capability's ExpiresAtMS
};

// Signed material: prints a fixed description only.
void PrintTo(const PostJoinRelayAuthorization& authorization, std::ostream* os);

// Runs the fresh check of the authorization being attempted.
using PostJoinStillFresh = std::function<base::Error()>;
// Opens the relay connection: called at most once, with copies of the proof,
// the ticket and the ticket body that are wiped when the attempt ends.
using PostJoinRelayOpener = std::function<base::Result<std::unique_ptr<cspcarrier::Conn>>(
    const base::Context& ctx, base::ByteView proof, base::ByteView ticket,
    const PostJoinStillFresh& stillFresh, const PostJoinRelayTicketBody& body)>;

struct PostJoinRelayAttempt {
  std::unique_ptr<cspcarrier::Conn> connection;
  PostJoinWaitingAuthority waiting;  // present for the endpoint, absent for the controller
};

base::Result<PostJoinRelayAuthorization> ExecutePostJoinTicket(
    const Client& client, const base::Context& ctx, const PreparedPostJoinTicket& prepared);

base::Result<PostJoinRelayAttempt> RunCurrentPostJoinRelayAuthorizationAttempt(
    const Client& client, const base::Context& ctx, const PostJoinRelayOpener& opener,
    const PostJoinRelayAuthorization& authorization);

// ---- Internal --------------------------------------------------------------

// The ticket answers exactly this prepared proof and capability, inside the
// proof's window.
bool postJoinTicketMatchesPrepared(const PreparedPostJoinTicket& prepared,
                                   const PostJoinRelayTicketBody& ticket);
// All 29 fields equal; an absent and an empty byte field count as equal.
bool samePostJoinRelayTicketBody(const PostJoinRelayTicketBody& a,
                                 const PostJoinRelayTicketBody& b);
// Local clocks only. ErrPostJoinRelayAuthorization.
base::Error validateFreshPostJoinAuthorization(const Client& client,
                                               const PostJoinRelayAuthorization& authorization);
// Fresh, and the ticket still verifies under the current bundle's preferred
// key as the same body. ErrPostJoinRelayAuthorization.
base::Error validateCurrentPostJoinAuthorization(const Client& client,
                                                 const PostJoinRelayAuthorization& authorization);
// Wipes the shared material (every copy sees it) and zeroes this value.
void clearPostJoinRelayAuthorizationMaterial(PostJoinRelayAuthorization* authorization);

}  // namespace cspregistryv2
