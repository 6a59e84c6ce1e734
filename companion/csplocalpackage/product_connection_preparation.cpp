// PrepareProductConnection.
#include "companion/csplocalpackage/product_connection_preparation.h"

#include <algorithm>
#include <utility>

#include "base/ed25519_once.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionrecords/connection_info_publication.h"
#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/cspcompanionrecords/external_registry_selection.h"
#include "companion/cspcompanionrecords/package_registry_time.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/csplocalpackage/companion_post_join_owner.h"
#include "companion/csplocalpackage/external_producer_scope.h"
#include "companion/csplocalpackage/local_package.h"

namespace csplocalpackage {

namespace cci = cspconnectioninfo;

namespace {

// Overwrites the bytes when the preparation returns, on every path.
struct wipedOnReturn {
  base::Bytes bytes;
  ~wipedOnReturn() { base::Wipe(bytes); }
};

}  // namespace

base::Result<cspcompanionrecords::ConnectionInfoPublication> LocalPackage::PrepareProductConnection(
    const base::Context& ctx) {
  if (!issuance_ || !registryTime_ || ctx.Done())
    return base::Fail(ErrProductConnectionUnavailable);
  // One preparation meets the same signed documents several times (the
  // embedded trust in each step that loads it, the issued document in the
  // issuance and again below): each exact signature is verified once.
  base::crypto::Ed25519VerifiedOnce verifiedOnce;
  auto use = beginProducerUse(ctx);
  if (!use) return base::Fail(use.error());
  struct releaseUse {
    std::function<void()> release;
    ~releaseUse() { release(); }
  } released{use->release};
  const base::Context& useCtx = use->ctx;

  std::shared_ptr<cspcompanionrecords::activeProductConnection> predecessor;
  {
    std::lock_guard lock(connectionMu_);
    if (!mayPrepareBesideLocked(connection_))
      return base::Fail(ErrProductConnectionAlreadyPrepared);
    predecessor = connection_;
  }

  // Only the binding is used: the key copy goes at once.
  cspidentity::Binding companion;
  {
    auto identity = cspcompanionrecords::companionIdentityMaterial(vault_, authority_.get());
    if (!identity) return base::Fail(ErrProductIdentityUnavailable);
    companion = identity->Binding;
  }

  auto now = registryTime_->prepareNow(useCtx);
  if (!now) return base::Fail(now.error());
  // A producer package of an external scope reaches the selected Registry;
  // every other package the packaged one.
  const bool external = hasExternalRegistrySelection();
  auto time = external ? cspcompanionrecords::NewExternalRegistryTimeClient(
                             externalRegistrySelection_, *now)
                       : cspcompanionrecords::packagedRegistryTimeClientAt(*now);
  if (!time) return base::Fail(time.error());
  base::Result<cspregistryv2::registryTimeBounds> bounds;
  {
    auto [refreshCtx, cancel] =
        base::WithTimeout(useCtx, kProductTimeRefreshTimeout, base::SystemContinuousClock());
    base::Error refreshed = (*time)->Refresh(refreshCtx);
    cancel();
    if (refreshed) return base::Fail(refreshed);
    bounds = (*time)->Bounds();
  }
  if (!bounds) return base::Fail(bounds.error());

  base::Result<cci::VerifiedRegistryBootstrapTrust> bootstrap;
  if (external) {
    // A realm mismatch is no failure category: it surfaces as the fallback.
    bootstrap = cspcompanionrecords::VerifyExternalRegistrySelectionAt(externalRegistrySelection_,
                                                                       bounds->upper);
    if (bootstrap && !(bootstrap->Realm() == companion.Realm))
      bootstrap = base::Fail(ErrExternalProducerRealm);
    if (!bootstrap)
      return base::Fail(cspcompanionrecords::safeProductFailureCategory(
          bootstrap.error(), ErrProductAuthorityUnavailable));
  } else {
    bootstrap = cspcompanionrecords::loadEmbeddedProducerTrust(bounds->upper, companion);
    if (!bootstrap)
      return base::Fail(cspcompanionrecords::safeProductFailureCategory(
          bootstrap.error(), ErrProductAuthorityUnavailable));
  }
  auto producer = selectProducerRelayWithTime(useCtx, **time, *bootstrap, companion);
  if (!producer) return base::Fail(producer.error());
  auto registryNow = RegistryTime();
  if (!registryNow) return base::Fail(registryNow.error());
  auto release = cspcompanionrecords::loadEmbeddedProducerRelease(*registryNow, *producer);
  if (!release) return base::Fail(release.error());
  auto registration = producer_->registerProducerCompanion(useCtx, *producer);
  if (!registration) return base::Fail(registration.error());
  auto issued = prepareProducedConnectionIssuance(*registration, *producer, *release);
  if (!issued) return base::Fail(issued.error());
  wipedOnReturn envelope{std::move(issued->envelopeBytes)};

  auto sample = issuance_->sample();
  if (!sample) return base::Fail(ErrProductClockUnavailable);
  auto produced = verifyProducedProductConnection(envelope.bytes, *sample, *producer);
  if (!produced) return base::Fail(produced.error());
  if (!trustStore_.InstallVerified(produced->Trust))
    return base::Fail(ErrProductRegistryAuthorityUnavailable);
  auto owner = newCompanionPostJoinOwner(this, produced->Connection, random_, produced->Trust,
                                         *release, sample->wall);
  if (!owner) return base::Fail(owner.error());

  auto connection = std::make_shared<cspcompanionrecords::activeProductConnection>();
  connection->presentationBootstrap = *bootstrap;
  connection->lease = issued->lease;
  connection->envelope = envelope.bytes;
  connection->connection = produced->Connection;
  connection->trust = produced->Trust;
  connection->postJoin = *owner;
  connection->productRelease = *release;
  if (base::Error raced = installProductConnection(connection, predecessor))
    return base::Fail(raced);
  return cspcompanionrecords::ConnectionInfoPublication(envelope.bytes,
                                                        produced->Trust.RelayEndpoint());
}

}  // namespace csplocalpackage
