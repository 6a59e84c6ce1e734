// Opening a post-join waiting endpoint: registering the companion on the
// security relay as the endpoint that waits for the newly paired agent on one
// route of its prepared route set.
//
//   auto opened = csprelay::OpenPostJoinEndpointWithProductAdmission(
//       ctx, registry, routes, capability, trust, admission);
//   // opened->endpoint: AwaitPaired / Close (waiting_endpoint.h)
//   // opened->observation: the relay's waiting observation, as received
//
// One opening is one attempt of at most 10 s, on the wall clock of the
// registry client and on the suspend-aware continuous clock (a watcher ends
// it once the continuous clock has run 10 s past the start or fails). Inside
// the registry's single-use authorization attempt it checks the ticket
// (post_join_material.h), dials the trust's relay once (dial.h), runs the
// handshake (post_join_handshake.h) and checks the relay's observation
// against the route set: right route and capability, waiting since no
// earlier than the capability's issue, ending with it, and an
// EffectGeneration equal to the ticket's Generation.
//
// The authorization is spent once the registry runs the attempt, whatever
// follows; an opening refused before that leaves it unclaimed. The
// capability is closed on every exit. Every failure is ErrChannelUnavailable;
// a failed opening leaves no connection open and returns no bytes.
#pragma once

#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cspconnectioninfo/verified_trust.h"
#include "companion/csppostjoin/prepared_route_set.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/csprelay/dial.h"
#include "companion/csprelay/possession.h"
#include "companion/csprelay/post_join_registry.h"
#include "companion/csprelay/waiting_endpoint.h"

namespace csprelay {

struct OpenedPostJoinEndpoint {
  WaitingEndpoint endpoint;
  base::Bytes observation;  // the encoded WaitingObservation, 1..1024 bytes
};

// The waiting endpoint of the route "primary_login". `admission` null (or
// holding no local release): plain relay replies.
base::Result<OpenedPostJoinEndpoint> OpenPostJoinEndpointWithProductAdmission(
    const base::Context& ctx, PostJoinRelayAuthorizer* registry,
    const csppostjoin::PreparedRouteSet& routes, std::shared_ptr<PossessionCapability> capability,
    const cspconnectioninfo::VerifiedTrust& trust, const cspproductadmission::Admission* admission);

// The same over the registry client and its post-join authorization.
base::Result<OpenedPostJoinEndpoint> OpenPostJoinEndpointWithProductAdmission(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const csppostjoin::PreparedRouteSet& routes, std::shared_ptr<PossessionCapability> capability,
    const cspconnectioninfo::VerifiedTrust& trust,
    const cspregistryv2::PostJoinRelayAuthorization& authorization,
    const cspproductadmission::Admission* admission);

// The same for the route "status2_normal_retry".
base::Result<OpenedPostJoinEndpoint> OpenPostJoinRetryEndpointWithProductAdmission(
    const base::Context& ctx, PostJoinRelayAuthorizer* registry,
    const csppostjoin::PreparedRouteSet& routes, std::shared_ptr<PossessionCapability> capability,
    const cspconnectioninfo::VerifiedTrust& trust, const cspproductadmission::Admission* admission);

base::Result<OpenedPostJoinEndpoint> OpenPostJoinRetryEndpointWithProductAdmission(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const csppostjoin::PreparedRouteSet& routes, std::shared_ptr<PossessionCapability> capability,
    const cspconnectioninfo::VerifiedTrust& trust,
    const cspregistryv2::PostJoinRelayAuthorization& authorization,
    const cspproductadmission::Admission* admission);

// Every variant goes through here with the system's resolver, dialer (30 s keep-alive)
// and continuous clock and the registry's TimeNow; a fault inside is the
// generic failure too.
base::Result<OpenedPostJoinEndpoint> openPostJoinEndpointEntry(
    const base::Context& ctx, PostJoinRelayAuthorizer* registry,
    const csppostjoin::PreparedRouteSet& routes, std::shared_ptr<PossessionCapability> capability,
    std::string_view routeRole, const cspconnectioninfo::VerifiedTrust& trust,
    const cspproductadmission::Admission* admission);

// The opening in `config` (tests give their own clocks and carriers). Does
// not close the capability; the entry does.
base::Result<OpenedPostJoinEndpoint> openPostJoinWithProductAdmission(
    const base::Context& ctx, PostJoinRelayAuthorizer* registry,
    const csppostjoin::PreparedRouteSet& routes,
    const std::shared_ptr<PossessionCapability>& capability, std::string_view routeRole,
    const cspconnectioninfo::VerifiedTrust& trust, const ClientConfig& config,
    const cspproductadmission::Admission* admission);

}  // namespace csprelay
