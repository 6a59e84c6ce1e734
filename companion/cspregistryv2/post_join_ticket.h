// Post-join relay tickets: preparing the signed "post_join_rendezvous_ticket"
// request for one requester role and one route of the companion's prepared
// route set.
//
//   PostJoinTicketParties parties{companion, agent, challenge};   // challenge for
//                                                                  //
//                                                                  "post_join_rendezvous_endpoint"
//   auto prepared = PreparePostJoinEndpointTicket(*client, routes, companionKey, parties);
//   auto authorization = ExecutePostJoinTicket(*client, ctx, *prepared);   //
//   post_join_authorization.h auto opened = RunCurrentPostJoinRelayAuthorizationAttempt(*client,
//   ctx, opener, *authorization);
//
// The four entry points differ in the requester role, the route and the
// capability they lend (table below); the retry controller also carries the
// status-2 retry release of its reconciliation.
//
//   entry point                              requester   route                 requester kind
//   PreparePostJoinEndpointTicket            endpoint    primary_login         companion
//   PreparePostJoinRetryEndpointTicket       endpoint    status2_normal_retry  companion
//   PreparePostJoinPrimaryControllerTicket   controller  primary_login         agent
//   PreparePostJoinRetryControllerTicket     controller  status2_normal_retry  agent
//
// The companion calls the two endpoint entry points; the two controller entry
// points are the agent's and have no caller in the companion.
//
// The proof lives at most 30 s from its request time and never beyond the
// challenge or the capability: ExpiresAtMS = min(issued + 30000, challenge
// expiry, capability expiry). Preparing uses no network.
//
// Failures carry no cause: a wall time that is unset, before 1970 or after
// the challenge's expiry gives the entry point's challenge text; a request
// clock failure a TimeReferenceError of the same kind without its stage;
// everything else the entry point's preparation text. The encodings of the
// bindings and the challenge, the signing input, the encoded proof body and
// the signature are wiped on every path.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspregistryv2/client.h"
#include "companion/cspregistryv2/post_join_retry_material.h"
#include "companion/cspregistryv2/post_join_route_set.h"
#include "companion/cspregistryv2/relay_ticket_operations.h"  // relayAuthorizationUse
#include "companion/cspregistryv2/wire_identity.h"

namespace cspregistryv2 {

inline const base::FixedError ErrPostJoinEndpointPreparation{
    "post-Join endpoint ticket preparation rejected"};
inline const base::FixedError ErrPostJoinEndpointChallenge{"post-Join endpoint challenge rejected"};
inline const base::FixedError ErrPostJoinRetryEndpointPreparation{
    "post-Join retry endpoint ticket preparation rejected"};
inline const base::FixedError ErrPostJoinRetryEndpointChallenge{
    "post-Join retry endpoint challenge rejected"};
inline const base::FixedError ErrPostJoinPrimaryControllerPreparation{
    "post-Join primary controller ticket preparation rejected"};
inline const base::FixedError ErrPostJoinPrimaryControllerChallenge{
    "post-Join primary controller challenge rejected"};
inline const base::FixedError ErrPostJoinRetryControllerPreparation{
    "post-Join retry controller ticket preparation rejected"};
inline const base::FixedError ErrPostJoinRetryControllerChallenge{
    "post-Join retry controller challenge rejected"};

inline constexpr std::uint64_t kPostJoinProofLifetimeMS = 30000;

// Who asks and for whom: the requester's and the target's identity bindings
// and the challenge the requester obtained for the entry point's action.
struct PostJoinTicketParties {
  cspidentity::Binding Requester;
  cspidentity::Binding Target;
  IdentityChallenge Challenge;
};

// A prepared post-join ticket request; immutable once made. Every
// authorization executed from it shares its use marker, so it yields at most
// one relay attempt.
struct PreparedPostJoinTicket {
  std::shared_ptr<preparedRequest> request;  // "post_join_rendezvous_ticket"
  base::Bytes outer;                         // the encoded PostJoinRendezvousRequest (payload)
  base::Bytes proof;                         // the encoded signed PostJoinRendezvousProof in it
  PostJoinCapabilityProjection projection;   // of the route's capability
  std::shared_ptr<relayAuthorizationUse> use;
};

// Signed material: prints a fixed description only.
void PrintTo(const PreparedPostJoinTicket& prepared, std::ostream* os);

// `privateKey` is the requester's 64-byte Ed25519 key (seed ‖ public key).
base::Result<PreparedPostJoinTicket> PreparePostJoinEndpointTicket(
    const Client& client, const PostJoinRouteSet& routes, base::ByteView privateKey,
    const PostJoinTicketParties& parties);
base::Result<PreparedPostJoinTicket> PreparePostJoinRetryEndpointTicket(
    const Client& client, const PostJoinRouteSet& routes, base::ByteView privateKey,
    const PostJoinTicketParties& parties);
base::Result<PreparedPostJoinTicket> PreparePostJoinPrimaryControllerTicket(
    const Client& client, const PostJoinRouteSet& routes, base::ByteView privateKey,
    const PostJoinTicketParties& parties);
// The reconciliation verifies its retry release against `routes` before the
// retry capability is lent.
base::Result<PreparedPostJoinTicket> PreparePostJoinRetryControllerTicket(
    const Client& client, const PostJoinRouteSet& routes,
    const PostJoinStatus2Reconciliation& reconciliation, base::ByteView privateKey,
    const PostJoinTicketParties& parties);

// ---- Internal --------------------------------------------------------------

// A TimeReferenceError anywhere in err's chain becomes a new one of the same
// kind without a network stage; every other error becomes `text`.
base::Error redactedPostJoinPreparationError(const base::Error& err, const base::Error& text);

// What preparePostJoinTicket builds a ticket from, one entry point's roles
// and one lent capability.
struct postJoinTicketInput {
  std::string_view requesterRole;
  std::string_view routeRole;
  base::ByteView release;  // empty except for the retry controller
  base::WallTime now;      // the wall time read once by the entry point
  base::ByteView capability;
  const PostJoinCapabilityProjection* projection = nullptr;
  const PostJoinTicketParties* parties = nullptr;
  base::ByteView privateKey;
};

// Signs the proof, wraps it and prepares the registry request. Errors: a
// request clock TimeReferenceError unchanged; otherwise errors without
// meaning of their own (the entry points replace them).
base::Result<PreparedPostJoinTicket> preparePostJoinTicket(const Client& client,
                                                           const postJoinTicketInput& input);

}  // namespace cspregistryv2
