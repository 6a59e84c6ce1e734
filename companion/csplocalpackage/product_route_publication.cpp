// The running connection's target route at the Registry.
#include "companion/csplocalpackage/product_route_publication.h"

#include <optional>

#include "base/ct.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/package_registry_time.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/product_relay_rendezvous.h"
#include "companion/cspregistryv2/authenticated_client.h"
#include "companion/cspregistryv2/target_route.h"
#include "companion/cspregistryv2/wire.h"

namespace csplocalpackage {

namespace {

constexpr int kMaxPublicationExecutions = 2;

// Ends a producer use on every way out.
struct useEnded {
  const cspcompanionrecords::producerUse& use;
  ~useEnded() {
    if (use.release) use.release();
  }
};

}  // namespace

base::Error LocalPackage::publishPreparedProductRoute(
    const base::Context& ctx,
    const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection) {
  if (!connection || !issuance_) return ErrRoutePublicationUnavailable;
  if (ctx.Done()) return ctx.Err();

  std::lock_guard routeLock(targetRouteMu_);
  // Copied in place under the lock.
  std::optional<cspconnectioninfo::VerifiedTrust> copiedTrust;
  std::optional<cspconnectioninfo::VerifiedConnection> copiedConnection;
  {
    std::lock_guard lock(connectionMu_);
    if (!runningConnections_.contains(connection) || !connection->runClaimed ||
        !connection->claimed || !connection->initialRelayStarted)
      return ErrRouteRelayNotReady;
    copiedTrust.emplace(connection->trust);
    copiedConnection.emplace(connection->connection);
  }
  const cspconnectioninfo::VerifiedTrust& trust = *copiedTrust;
  const cspconnectioninfo::VerifiedConnection& verified = *copiedConnection;

  auto use = beginProducerUse(ctx);
  if (!use) return use.error();
  useEnded ended{*use};

  // The clocks are read under the connection's freshness lock.
  auto sampled =
      verified.routeAuthoritySnapshotSampled(trust, issuance_->freshSampler(), kProductRelayRole);
  if (!sampled) {
    if (base::Is(sampled.error(), cspconnectioninfo::ErrIssuanceProjection))
      return ErrRouteAuthorityUnavailable;
    return sampled.error();
  }
  const cspconnectioninfo::IssuanceSnapshot* snapshot = &sampled->snapshot;
  // The route is stamped with the lower bound of Registry time: every later
  // answer of the Registry is issued no earlier, so a lookup right after the
  // publication (the next run's, a controller's) does not find the route
  // "prepared after the answer was issued", as it would for up to the time's
  // uncertainty with the upper bound the sample carries.
  base::WallTime preparedAt = sampled->at.wall;
  if (registryTime_) {
    const base::WallTime lower = registryTime_->requestNow();
    if (!lower.IsZero() && lower < preparedAt) preparedAt = lower;
  }
  auto wallMS = preparedAt.UnixMillis();
  if (!wallMS) return ErrRouteAuthorityUnavailable;

  auto client = cspregistryv2::NewAuthenticatedConnectionClient(
      verified, std::make_shared<const cspregistrytrust::Store>(trustStore_), trust);
  if (!client) return client.error();

  const cspidentity::Binding companion = trust.Companion();
  // The material's key copy is wiped when it goes, on every way out.
  auto identity = cspcompanionrecords::companionIdentityMaterial(vault_, authority_.get());
  if (!identity) return identity.error();
  if (!companion.Equal(identity->Binding)) return ErrRouteOwnershipUnavailable;

  cspregistryv2::ownedRouteLookupStage reached{};
  auto current = cspregistryv2::lookupOwnedTargetRoute(
      **client, use->ctx, snapshot->ArtifactChannel, identity->PrivateKey.view(), companion,
      cspregistryv2::kOpTargetRouteLookup, &reached);
  std::optional<cspregistryv2::TargetRoute> route;
  if (current) {
    route = std::move(*current);
  } else if (reached == cspregistryv2::ownedRouteLookupStage::kMetadata &&
             base::Is(current.error(), cspregistryv2::ErrTargetRouteOwnerMetadata)) {
    // The lookup refuses a route that is not this companion's as it stands;
    // for the publication that is a route owned by someone else.
    return ErrRouteOwnerChanged;
  } else if (!base::Is(current.error(), cspregistryv2::ErrTargetRouteAbsent)) {
    return current.error();
  }

  const cspconnectioninfo::FixedServiceEndpoint relay = trust.RelayEndpoint();
  std::uint64_t expected = 0;
  if (route) {
    if (!route->Target.Equal(companion)) return ErrRouteOwnerChanged;
    if (base::crypto::ConstantTimeEqual(route->SecurityRelay.EndpointID.view(),
                                        relay.EndpointID.view()))
      return base::Error();
    expected = route->Revision;
  }

  auto signed_ = cspregistryv2::SignPreparedTargetRoute(
      snapshot->Audience, snapshot->ArtifactChannel, expected, std::uint64_t(*wallMS),
      identity->PrivateKey.view(), companion, relay);
  if (!signed_) return signed_.error();
  auto prepared =
      cspregistryv2::PrepareTargetRoutePublication(**client, signed_->body, signed_->signature);
  if (!prepared) return prepared.error();

  for (int i = 0; i < kMaxPublicationExecutions && !use->ctx.Done(); ++i)
    if (cspregistryv2::ExecuteTargetRoutePublication(**client, use->ctx, *prepared))
      return base::Error();
  if (use->ctx.Done()) return use->ctx.Err();
  return ErrPreparedRoutePublicationFailed;
}

}  // namespace csplocalpackage
