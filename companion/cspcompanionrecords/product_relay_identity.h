// The identity checks of product relay work, made before any registry or
// relay traffic: the companion's own identity must be the one its verified
// trust names, and a post-join waiting endpoint is only ever opened by the
// companion for an agent of its own realm.
//
// Stateless; safe on any task.
#pragma once

#include "base/error.h"
#include "companion/cspidentity/binding.h"

namespace cspcompanionrecords {

inline const base::FixedError ErrProductRelayIdentityUnavailable{
    "portable Companion product Relay identity unavailable"};
inline const base::FixedError ErrPostJoinRelayIdentityRejected{
    "portable Companion post-Join Relay identity rejected"};
inline const base::FixedError ErrPostJoinRetryIdentityRejected{
    "portable Companion post-Join retry identity rejected"};

// The companion identity read from the package must equal the verified
// trust's companion binding in all fields; otherwise
// ErrProductRelayIdentityUnavailable.
base::Error requireProductRelayIdentity(const cspidentity::Binding& identity,
                                        const cspidentity::Binding& trustCompanion);

// Which post-join waiting endpoint is being opened.
enum class PostJoinEndpointRoute { kPrimaryLogin, kStatus2NormalRetry };

// Both bindings valid, the requester of Kind "companion", the target of Kind
// "agent", and both of one Realm; otherwise ErrPostJoinRelayIdentityRejected
// (kPrimaryLogin) or ErrPostJoinRetryIdentityRejected (kStatus2NormalRetry).
base::Error checkPostJoinEndpointIdentities(const cspidentity::Binding& requester,
                                            const cspidentity::Binding& target,
                                            PostJoinEndpointRoute route);

}  // namespace cspcompanionrecords
