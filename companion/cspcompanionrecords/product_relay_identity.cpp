#include "companion/cspcompanionrecords/product_relay_identity.h"

namespace cspcompanionrecords {

base::Error requireProductRelayIdentity(const cspidentity::Binding& identity,
                                        const cspidentity::Binding& trustCompanion) {
  if (!identity.Equal(trustCompanion)) return ErrProductRelayIdentityUnavailable;
  return base::Error();
}

base::Error checkPostJoinEndpointIdentities(const cspidentity::Binding& requester,
                                            const cspidentity::Binding& target,
                                            PostJoinEndpointRoute route) {
  const base::Error& rejected = route == PostJoinEndpointRoute::kPrimaryLogin
                                    ? ErrPostJoinRelayIdentityRejected
                                    : ErrPostJoinRetryIdentityRejected;
  if (!cspidentity::ValidAgentCompanionPair(target, requester)) return rejected;
  return base::Error();
}

}  // namespace cspcompanionrecords
