// The companion's own check of a post-join relay ticket before it registers
// a waiting endpoint with it.
//
// The registry signed the ticket; the companion still requires that it binds
// everything the companion knows itself: the route set it prepared after the
// join (route identifiers, capability, bindings, generation), its own
// identity binding, the verified trust of its connection information
// (registry bundle and audience, registry and relay endpoints), the artifact
// service authority recorded with the route set, and the current time. Only
// then does it yield the registration material the post-join prelude is
// built from.
//
// A pure function on the caller's task: the route set and the trust are only
// read. Every refusal is ErrChannelUnavailable and says nothing about which
// condition failed; the copies it made are wiped first.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspconnectioninfo/verified_trust.h"
#include "companion/cspidentity/binding.h"
#include "companion/csppostjoin/prepared_route_set.h"
#include "companion/cspregistryv2/post_join_wire.h"

namespace csprelay {

// Lead time accepted on a ticket's IssuedAtMS (registry and companion clocks
// may disagree a little).
inline constexpr std::uint64_t kPostJoinIssueLeadMS = 5000;

// What one post-join registration is built from. Owns its proof and ticket
// copies; clear() (also on destruction) wipes them and zeroes every field.
struct PostJoinRegistrationMaterial {
  std::string requesterRole;                         // "endpoint"
  std::string routeRole;                             // "primary_login" or "status2_normal_retry"
  std::array<std::uint8_t, 32> route{};              // the ticket's RouteHandle
  std::array<std::uint8_t, 32> registryKey{};        // the bundle's preferred registry key
  base::Bytes proof;                                 // 1..11456 bytes, sent unchanged
  base::Bytes ticket;                                // 1..4288 bytes, sent unchanged
  std::array<std::uint8_t, 32> capability{};         // the ticket's CapabilitySHA256
  std::array<std::uint8_t, 32> release{};            // RetryReleaseSHA256, zero without one
  cspidentity::Binding requester;                    // verifies the possession signature
  cspconnectioninfo::FixedServiceEndpoint endpoint;  // the relay to dial
  std::uint64_t expiresAtMS = 0;                     // the ticket's expiry, Unix ms

  PostJoinRegistrationMaterial() = default;
  PostJoinRegistrationMaterial(PostJoinRegistrationMaterial&&) = default;
  PostJoinRegistrationMaterial& operator=(PostJoinRegistrationMaterial&&) = default;
  PostJoinRegistrationMaterial(const PostJoinRegistrationMaterial&) = delete;
  PostJoinRegistrationMaterial& operator=(const PostJoinRegistrationMaterial&) = delete;
  ~PostJoinRegistrationMaterial() { clear(); }

  void clear();
};

// The material of `ticket` (whose decoded body is `body`) for a registration
// as the waiting endpoint of the companion `requester`, at wall time `now`.
// `proof` and `ticket` are copied; the caller's bytes stay as they are.
// Requires, besides a body that validates:
//   - route: for "primary_login" the route set's primary ticket binding, for
//     "status2_normal_retry" the retry binding without any release digest;
//   - requester: a "companion" binding equal to the trust's companion whose
//     encoding hashes to the body's CompanionBindingSHA256;
//   - trust: product role "qs-companion", the body's Audience the registry
//     bundle's, a preferred registry key in the bundle;
//   - the body's RequesterRole "endpoint", proof 1..11456 and ticket 1..4288
//     bytes;
//   - endpoints: the trust's relay endpoint a "relay_frame_service_v2" whose
//     computed id equals its own EndpointID and the body's RelayEndpointID;
//     the body's RegistryEndpointID the id of the trust's registry endpoint;
//   - the route set's artifact authority: the body's artifact, manifest and
//     bundle fields equal to it and its RegistryKeyID its preferred key id;
//   - time: now (a pre-epoch time counts as 0) not 0 and not after
//     ExpiresAtMS, IssuedAtMS at most 5000 ms after now.
// ErrChannelUnavailable otherwise.
base::Result<PostJoinRegistrationMaterial> authorizePostJoinMaterial(
    const cspconnectioninfo::VerifiedTrust& trust, const csppostjoin::PreparedRouteSet& routes,
    base::ByteView proof, base::ByteView ticket, const cspregistryv2::PostJoinRelayTicketBody& body,
    const cspidentity::Binding& requester, base::WallTime now);

}  // namespace csprelay
