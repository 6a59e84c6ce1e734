// The route set authority's two services over the companion's real ones: the
// registry trust store and the connection information the companion issued,
// each asked about one and the same verified trust chain.
//
//   auto services = NewIssuedRouteServices(store, issued.Connection, issued.Trust);
//   auto authority = NewCompanionRouteSetAuthority(services.Connection, clock,
//                                                  services.Store, issuedAt, key, nullptr);
//
// The trust is held once and shared by both services (with the store's
// preparation of it, made from that same trust), so the store can never be
// asked about another registry authority than the one the snapshots are
// projected under. Nothing is checked here: the authority's construction asks
// the store and projects the connection, and refuses what does not hold.
//
// The snapshot's continuous reading (nanoseconds of the authority's clock) is
// compared with the readings the store's freshness checks took of its own
// continuous clock: both must read the same clock (the system's continuous
// clock in the companion).
#pragma once

#include <memory>

#include "companion/cspconnectioninfo/verified_connection.h"
#include "companion/cspconnectioninfo/verified_trust.h"
#include "companion/csppostjoin/route_authority_services.h"
#include "companion/cspregistrytrust/store.h"

namespace csppostjoin {

struct IssuedRouteServices {
  std::shared_ptr<const IssuedConnection> Connection;
  std::shared_ptr<RegistryTrustStore> Store;
};

// Both services over `trust`, the trust chain `connection` was verified with.
// The store and the connection are handles and are shared, not copied.
IssuedRouteServices NewIssuedRouteServices(cspregistrytrust::Store store,
                                           cspconnectioninfo::VerifiedConnection connection,
                                           cspconnectioninfo::VerifiedTrust trust);

}  // namespace csppostjoin
