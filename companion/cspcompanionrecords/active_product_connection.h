// activeProductConnection: the package's record of one prepared product
// connection, from its preparation to its retirement, and the endpoint
// admission an external producer scope or the local account target may set
// on it.
//
// A package has at most one current connection (LocalPackage's connection_)
// and a set of running connections that a run has claimed
// (runningConnections_). Every field here, and those two members, is read
// and written only under the package's connectionMu_; no Registry, trust
// store, issuance store or relay call runs with it held, and the post-join
// owner is closed only after it is released.
//
// A connection moves through: prepared (current, no flags) -> runClaimed (in
// the running set) -> claimed (its post-join owner taken by a Join host) ->
// initialRelayStarted -> initialRelayOpened -> ready -> retired.
#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cspcompanionrecords/connection_issuance_store.h"
#include "companion/cspcompanionrecords/post_join_owner.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspconnectioninfo/verified_connection.h"
#include "companion/cspconnectioninfo/verified_trust.h"
#include "companion/cspproductrelease/release.h"
#include "companion/cspregistryv2/client.h"
#include "companion/cspregistryv2/relay_ticket_operations.h"

// The product media owner a connection run sets (declared with its owner).
namespace csplocalpackage {
class productMediaOwner;
}  // namespace csplocalpackage

namespace cspcompanionrecords {

// Prepares the relay ticket of a connection's initial relay in place of the
// companion's own endpoint proof (external producer scopes, the local
// account target).
class productEndpointAdmission {
 public:
  virtual ~productEndpointAdmission() = default;
  // Ends the admission; idempotent.
  virtual void close() = 0;
  // A prepared rendezvous ticket for the connection, over `client`.
  virtual base::Result<cspregistryv2::PreparedRendezvousTicket> prepareTicket(
      const base::Context& ctx, const cspregistryv2::Client& client) = 0;
};

struct activeProductConnection {
  // The Registry bootstrap trust the connection was produced under; the
  // run's presentation verifier checks account presentations against it.
  cspconnectioninfo::VerifiedRegistryBootstrapTrust presentationBootstrap;
  // Null unless a producer scope or the account target set one.
  std::shared_ptr<productEndpointAdmission> endpointAdmission;
  // Shared by the producer registration and the issuance record.
  activeIssuanceLease lease;
  // A private copy of the signed envelope; wiped on retire or abandon.
  base::Bytes envelope;
  cspconnectioninfo::VerifiedConnection connection;
  cspconnectioninfo::VerifiedTrust trust;
  // Owned by the connection until retire or abandon, which close it.
  std::shared_ptr<PostJoinOwner> postJoin;
  // The companion's own verified product release statement.
  cspproductrelease::Verified productRelease;
  std::shared_ptr<csplocalpackage::productMediaOwner> media;
  bool runClaimed = false;           // in the running set
  std::uint64_t runClaimOrder = 0;   // 1, 2, ... in the order runs claimed connections
  bool claimed = false;              // the post-join owner is held by a Join host
  bool initialRelayStarted = false;  // one attempt per connection, never cleared
  bool initialRelayOpened = false;   // opened, and the issuance record moved on
  bool ready = false;                // a further connection may be prepared beside it
};

}  // namespace cspcompanionrecords
