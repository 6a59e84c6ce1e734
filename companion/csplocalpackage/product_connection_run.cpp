// LocalPackage's product connection run (local_package.h).
//
// Each object the run builds registers its clean-up where it is made; the
// stack unwinds last-first on every way out, so a failing step leaves
// nothing of the run behind.
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/package_registry_time.h"
#include "companion/cspcompanionrecords/product_consent.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspcompanionrecords/product_join_resolver.h"
#include "companion/cspcompanionrecords/product_opaque_setup.h"
#include "companion/cspjoinruntime/join.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/presentation_verifier.h"
#include "companion/csplocalpackage/product_connection_preparation.h"
#include "companion/csplocalpackage/product_connection_run_hosts.h"
#include "companion/csplocalpackage/product_connection_run_relay.h"
#include "companion/csplocalpackage/product_relay_rendezvous.h"
#include "companion/csplocalpackage/product_run_callbacks.h"
#include "companion/csplocalpackage/product_run_cleanups.h"
#include "companion/csplocalpackage/product_run_readiness.h"
#include "companion/csplocalpackage/registry_join_intent_authenticator.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/login_host_types.h"

namespace csplocalpackage {

base::Error productRunReadiness(const std::shared_ptr<cspcompanionrecords::StartupAttempt>& attempt,
                                const cspsessionhosts::LocalAccountReadyHook& hook,
                                const base::Context& useCtx,
                                const std::function<base::Error()>& mark,
                                const std::function<base::Error()>& ready) {
  const std::function<base::Error()> publish = [&attempt, &mark]() -> base::Error {
    return attempt ? attempt->Publish(mark) : mark();
  };
  if (base::Error err = hook ? hook(useCtx, publish) : publish()) return err;
  return ready ? ready() : base::Error();
}

base::Result<cspcompanionrecords::ProductCompanionConsent> LocalPackage::productConsentForCompanion(
    const cspsupervisor::ConsentRequest& consent, const cspidentity::Binding& companion) const {
  return ::cspcompanionrecords::productConsentForCompanion(consent, companion);
}

base::Error LocalPackage::RunProductConnection(const base::Context& ctx,
                                               cspsessionhosts::ProductRunConfig config) {
  return runProductConnection(ctx, false, nullptr, nullptr, nullptr, std::move(config));
}

base::Error LocalPackage::RunProductConnectionObserved(const base::Context& ctx,
                                                       std::function<base::Error()> relayOpened,
                                                       std::function<base::Error()> published,
                                                       std::function<base::Error()> ready,
                                                       cspsessionhosts::ProductRunConfig config) {
  if (!relayOpened || !published || !ready) return ErrProductReadinessObserverRequired;
  return runProductConnection(ctx, false, std::move(relayOpened), std::move(published),
                              std::move(ready), std::move(config));
}

base::Error LocalPackage::runProductConnection(const base::Context& ctx, bool enrollmentOnly,
                                               std::function<base::Error()> relayOpened,
                                               std::function<base::Error()> published,
                                               std::function<base::Error()> ready,
                                               cspsessionhosts::ProductRunConfig config) {
  // 1. Refuse a cancelled context or an incomplete configuration.
  if (ctx.Done() || !config.ConfirmJoin || !config.ConfirmLogin || !config.Caller)
    return ErrProductHostConfig;
  cleanupStack cleanups;

  // 2. Bind the run to the maintenance lifetime.
  if (!config.lifetime) return cspsessionhosts::ErrMaintenanceLifetime;
  auto lifetime = config.lifetime->Context(ctx);
  if (!lifetime) return lifetime.error();
  cleanups.push([cancel = lifetime->cancel] { cancel(); });

  // 3. Give the run its own cancellation.
  auto run = base::WithCancel(lifetime->ctx);
  cleanups.push([cancel = run.cancel] { cancel(); });

  // 4: the attempt finished at the end may be one begun in step 27.
  // Held in a cell the clean-up shares, since the stack outlives this
  // frame's later locals.
  auto attemptCell =
      std::make_shared<std::shared_ptr<cspcompanionrecords::StartupAttempt>>(config.startupAttempt);
  cleanups.push([attemptCell] {
    if (*attemptCell) (*attemptCell)->Finish();
  });

  // 5. Begin a producer use; its context bounds the rest of the run.
  auto use = beginProducerUse(run.ctx);
  if (!use) return ErrProductHostUnavailable;
  const base::Context useCtx = use->ctx;
  cleanups.push([release = use->release] { release(); });

  // 6. Claim the product connection for this run and copy out its state.
  auto claimed = claimProductConnectionForRun();
  if (!claimed) return claimed.error();
  const std::shared_ptr<cspcompanionrecords::activeProductConnection> connection = *claimed;
  cleanups.push([this, connection] { retireProductConnection(connection); });

  std::shared_ptr<cspcompanionrecords::PostJoinOwner> owner;
  cspcompanionrecords::activeIssuanceLease lease;
  cspconnectioninfo::VerifiedTrust trust;
  cspproductrelease::Verified ownRelease;
  {
    std::lock_guard lock(connectionMu_);
    owner = connection->postJoin;
    lease = connection->lease;
    trust = connection->trust;
    ownRelease = connection->productRelease;
  }
  const std::uint64_t expiresAtMS = trust.ConnectionExpiresAtMS();

  // 7. Bound the run by the time left on the invitation.
  const std::function<std::pair<base::WallTime, base::Error>()> sampleNow =
      [this]() -> std::pair<base::WallTime, base::Error> {
    if (!issuance_) return {base::WallTime(), ErrProductClockUnavailable};
    auto sample = issuance_->sample();
    if (!sample) return {base::WallTime(), sample.error()};
    return {sample->wall, base::Error()};
  };
  auto [sampledAt, sampleErr] = sampleNow();
  auto remaining =
      cspcompanionrecords::productInvitationRemaining(expiresAtMS, sampledAt, sampleErr);
  if (!remaining) return remaining.error();
  auto invitation = base::WithTimeout(useCtx, *remaining, base::SystemContinuousClock());
  cleanups.push([cancel = invitation.cancel] { cancel(); });

  // 8. Require the Registry client and a still-current connection.
  std::shared_ptr<cspregistryv2::Client> registry = owner ? owner->registryClient() : nullptr;
  if (!registry || requireCurrentProductConnection(connection, false, lease))
    return ErrProductAuthorityUnavailable;

  // 9. Check the companion's own identity against the trusted one.
  cspidentity::Binding companion;
  {
    auto identity = cspcompanionrecords::localCompanionIdentityMaterial(vault_, authority_.get());
    if (!identity) return ErrProductIdentityUnavailable;
    identity->PrivateKey.Clear();
    companion = identity->Binding;
  }
  if (!companion.Equal(trust.Companion())) return ErrProductIdentityUnavailable;

  // 10. Take the consent made for this companion.
  auto consent = productConsentForCompanion(config.Consent, companion);
  if (!consent) return consent.error();

  // 11. Set up the agent resolver and the maintenance join admission.
  if (!runtime_) return ErrProductHostUnavailable;
  const std::function<base::WallTime()> trustNow = productRunTrustNow(trustStore_);
  auto resolver = std::make_shared<cspcompanionrecords::productJoinResolver>(trustNow);
  auto admission = newProductRunAdmission(*runtime_, connection, config.Caller);
  cleanups.push([admission] { closeProductRunAdmission(*admission); });

  // 12. Give the connection its media owner.
  auto media = newProductMediaOwner(connection, companion);
  if (!media) return media.error();
  {
    std::lock_guard lock(connectionMu_);
    connection->media = *media;
  }

  // 13. Build the Registry join-intent authenticator.
  RegistryJoinAuthenticatorConfig authConfig;
  authConfig.Registry = joinBindingResolverOf(registry);
  authConfig.Trust = trust;
  authConfig.Now = trustNow;
  authConfig.requestNow = productRunRequestNow(registryTime_);
  authConfig.observeAuthenticated =
      productRunObserveAuthenticated(resolver, admission, *media, useCtx);
  auto authenticator = newRegistryJoinIntentAuthenticator(this, std::move(authConfig));
  if (!authenticator) return authenticator.error();

  // 14. Load or create the server setup, cleared when the run ends.
  std::shared_ptr<cspopaque::ServerSetup> setup;
  {
    auto loaded = cspcompanionrecords::loadOrCreateProductServerSetup(vault_, companion);
    if (!loaded) return loaded.error();
    setup = std::make_shared<cspopaque::ServerSetup>(std::move(*loaded));
  }
  cleanups.push([setup] { cspcompanionrecords::clearProductServerSetup(setup.get()); });

  // 15. Take the customer join policy.
  auto policy = customerJoinPolicyVerifier(connection);
  if (!policy) return policy.error();
  const cspcompanionrecords::CustomerJoinPolicy customer = std::move(*policy);

  // 16. Build the persistent join host.
  cspsessionhosts::JoinHostConfig joinConfig;
  joinConfig.requireCustomerRuntime = customer.required;
  joinConfig.verifyCustomerRuntime = customer.verify;
  joinConfig.verifyPresentation = presentationVerifier(this, connection);
  joinConfig.AuthenticateIntent = *authenticator;
  joinConfig.ResolveAgent = productRunResolveAgent(resolver);
  joinConfig.AcceptNew = true;
  joinConfig.MaximumPending = 2;
  joinConfig.ServerSetup =
      cspopaque::ServerSetup{setup->PublicBytes, setup->SecretBytes.Clone(), setup->ID};
  joinConfig.ResolveCredentialGeneration =
      productRunCredentialGeneration(std::weak_ptr<cspcompanionruntime::Runtime>(runtime_));
  joinConfig.ValidateProductRelease = productRunValidateRelease(registryTime_, ownRelease);
  joinConfig.Now = trustNow;
  auto joinHost = newPersistentJoinHost(std::move(joinConfig));
  if (!joinHost) return joinHost.error();
  cleanups.push([this, host = *joinHost] { closeProductRunJoinHost(runtime_.get(), *host); });

  // 17 to 28: the Login host, the relay, the route, the classification, the
  // Join and the Login.
  return runProductConnectionOnRelay(
      *this, cleanups,
      productRunRelayStage{enrollmentOnly, relayOpened, published, ready, config, run.cancel,
                           attemptCell, useCtx, invitation, connection, expiresAtMS, sampleNow,
                           *consent, trustNow, admission, **joinHost, customer.required, *media});
}

}  // namespace csplocalpackage
