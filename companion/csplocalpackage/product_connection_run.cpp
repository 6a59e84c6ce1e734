// LocalPackage's product connection run (local_package.h).
//
// Each object the run builds registers its clean-up where it is made; the
// stack unwinds last-first on every way out, so a failing step leaves
// nothing of the run behind.
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/package_registry_time.h"
#include "companion/cspcompanionrecords/presentation_display.h"
#include "companion/cspcompanionrecords/product_consent.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspcompanionrecords/product_join_resolver.h"
#include "companion/cspcompanionrecords/product_opaque_setup.h"
#include "companion/cspcompanionrecords/product_reconciliation_close.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/presentation_verifier.h"
#include "companion/csplocalpackage/product_connection_preparation.h"
#include "companion/csplocalpackage/product_media_owner.h"
#include "companion/csplocalpackage/product_partner_release.h"
#include "companion/csplocalpackage/product_relay_rendezvous.h"
#include "companion/csplocalpackage/product_run_readiness.h"
#include "companion/csplocalpackage/registry_join_intent_authenticator.h"
#include "companion/cspsessionhosts/join_host.h"
#include "companion/cspsessionhosts/maintenance_join_admission.h"
#include "companion/cspsessionhosts/product_join_classification.h"
#include "companion/cspsessionhosts/startup_consent.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspwire/join.h"

namespace csplocalpackage {

namespace {

constexpr std::chrono::seconds kProductLoginTimeout{300};

// The run's clean-ups, run last-first when the run returns.
class cleanupStack {
 public:
  cleanupStack() = default;
  cleanupStack(const cleanupStack&) = delete;
  cleanupStack& operator=(const cleanupStack&) = delete;
  ~cleanupStack() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }
  void push(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

bool endedByTimeout(const base::Context& ctx) {
  return ctx.Done() && base::Is(ctx.Err(), base::ErrDeadlineExceeded);
}

void closeConn(const std::shared_ptr<cspcarrier::Conn>& conn) {
  if (conn) (void)conn->Close();
}

}  // namespace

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
  std::shared_ptr<cspcompanionrecords::StartupAttempt>& attempt = *attemptCell;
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
  auto sampleNow = [this]() -> std::pair<base::WallTime, base::Error> {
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
  const cspregistrytrust::Store trustStore = trustStore_;
  const std::function<base::WallTime()> trustNow = [trustStore] { return trustStore.TimeNow(); };
  auto resolver = std::make_shared<cspcompanionrecords::productJoinResolver>(trustNow);
  auto admission = std::make_shared<cspsessionhosts::maintenanceJoinAdmission>(
      runtime_->continuations(), connection,
      std::dynamic_pointer_cast<cspsessionhosts::maintenanceContinuationConfirmer>(config.Caller));
  cleanups.push([admission] { admission->close(); });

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
  authConfig.requestNow = [time = registryTime_] {
    return time ? time->requestNow() : base::WallTime();
  };
  authConfig.observeAuthenticated = [resolver, admission, media = *media, useCtx](
                                        base::ByteView intent, const cspidentity::Binding& agent,
                                        cspjoinflow::Time at) -> base::Error {
    if (base::Error err = resolver->rememberAuthenticated(intent, at, agent)) return err;
    const base::WallTime wall = base::WallTime::FromUnixMillis(at.UnixMillis());
    if (base::Error err = admission->authenticate(useCtx, intent, wall, agent)) return err;
    return media->remember(intent, wall, agent);
  };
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
  joinConfig.ResolveAgent = [resolver](const base::Context& c,
                                       const cspjoinflow::OfferSummary& summary) {
    return resolver->Resolve(c, summary);
  };
  joinConfig.AcceptNew = true;
  joinConfig.MaximumPending = 2;
  joinConfig.ServerSetup =
      cspopaque::ServerSetup{setup->PublicBytes, setup->SecretBytes.Clone(), setup->ID};
  {
    std::weak_ptr<cspcompanionruntime::Runtime> weak = runtime_;
    joinConfig.ResolveCredentialGeneration =
        [weak](const cspidentity::Binding& controller,
               const cspidentity::Binding& own) -> base::Result<std::uint64_t> {
      auto r = weak.lock();
      if (!r || !r->persistence()) return base::Fail(ErrProductHostUnavailable);
      return r->persistence()->NextCredentialGeneration(
          controller.Realm.text(), controller.Fingerprint.view(), own.Fingerprint.view());
    };
  }
  joinConfig.ValidateProductRelease = [time = registryTime_,
                                       ownRelease](base::ByteView envelope) -> base::Error {
    auto partner = productRelayAdmission(time ? time->now() : base::WallTime(), ownRelease);
    if (!partner) return ErrManufacturerReleaseAuthorityUnavailable;
    return productPartnerReleaseCheck(*partner, envelope);
  };
  joinConfig.Now = trustNow;
  auto joinHost = newPersistentJoinHost(std::move(joinConfig));
  if (!joinHost) return joinHost.error();
  cleanups.push([this, host = *joinHost] {
    host->closeRuntime();
    if (runtime_) runtime_->unregisterOwned(host.get());
  });

  // 17. Build the login host, unless the run only enrols.
  std::shared_ptr<cspcompanionruntime::LoginApplicationHost> loginHost;
  if (!enrollmentOnly) {
    cspsessionhosts::LoginApplicationConfig loginConfig;
    loginConfig.requireCustomerRuntime = customer.required;
    loginConfig.MaximumPending = 2;
    loginConfig.Caller = config.Caller;
    loginConfig.EndpointID = consent->EndpointID;
    loginConfig.ConnectionReceiptDirectory = config.connectionReceiptDirectory;
    loginConfig.Now = trustNow;
    loginConfig.mediaPermit =
        [media = *media](const base::Context& c, const attachsupervisor::ChannelKey& channel,
                         base::ByteView request) { return media->permit(c, request, channel); };
    loginConfig.mediaSignal = config.mediaSignal;
    loginConfig.registrySetup = registrySetupHandler(config);
    auto built = newPersistentLoginApplicationHostForRoute(false, std::move(loginConfig));
    if (!built) return built.error();
    loginHost = *built;
    cleanups.push([this, host = loginHost] {
      host->closeRuntime();
      if (runtime_) runtime_->unregisterOwned(host.get());
    });
  }

  // 18. Open the initial relay within the invitation's time.
  std::shared_ptr<cspcarrier::Conn> channel;
  {
    auto opened = openProductInitialRelay(invitation.ctx, connection);
    if (!opened) {
      if (!useCtx.Done() && endedByTimeout(invitation.ctx))
        return cspcompanionrecords::ErrProductInvitationExpired;
      return cspcompanionrecords::safeProductFailureCategory(
          opened.error(), cspcompanionrecords::newProductConnectionStageError("relay_open"));
    }
    channel = std::shared_ptr<cspcarrier::Conn>(std::move(*opened));
  }

  // 19. Record in the issuance store that the relay opened.
  if (base::Error err = terminalizeOpenedProductRelay(connection)) {
    closeConn(channel);
    return err;
  }
  // 20. Tell the observer the relay opened.
  if (relayOpened) {
    if (base::Error err = relayOpened()) {
      closeConn(channel);
      return err;
    }
  }
  // 21. Publish the prepared route.
  if (base::Error err = publishPreparedProductRoute(invitation.ctx, connection)) {
    closeConn(channel);
    return cspcompanionrecords::safeProductFailureCategory(
        err, cspcompanionrecords::newProductConnectionStageError("route_publish"));
  }
  // 22. Tell the observer the route is published.
  if (published) {
    if (base::Error err = published()) {
      closeConn(channel);
      return err;
    }
  }

  // 23. Open the presentation display scope.
  auto displayCtx = base::WithCancel(useCtx);
  auto display = std::make_shared<cspcompanionrecords::presentationDisplayScope>(
      presentationDisplays_, displayCtx.ctx,
      [time = registryTime_]() -> base::Result<cspregistryv2::registryTimeBounds> {
        if (!time) return base::Fail(cspcompanionrecords::ErrRegistryTimeUnavailable);
        return time->presentationBounds();
      },
      config.ObserveControllerPresentation);
  cleanups.push([display, cancel = displayCtx.cancel] {
    display->close();
    cancel();
  });

  // 24. Prepare the join enrollment.
  cspsessionhosts::JoinEnrollmentConfig enrollment;
  enrollment.observePresentation = [display](const csplocalaccess::PresentationNotice& notice) {
    display->observe(notice);
  };
  enrollment.Context = useCtx;
  enrollment.Consent = consent->Consent;
  enrollment.Confirm = config.ConfirmJoin;
  enrollment.Now = trustNow;
  enrollment.maintenance = admission;
  if (sharedRuntime_) {
    enrollment.attachmentOwner =
        [this](const std::shared_ptr<attachsupervisor::AttachmentContext>& a) {
          rememberExternalAttachment(a);
        };
  }

  // 25. Classify the join connection on the relay channel.
  auto classified = cspsessionhosts::classifyProductJoinConnectionWithTimeout(
      invitation.ctx, channel, cspsessionhosts::kProductJoinClassificationTimeout);
  if (!classified) {
    closeConn(channel);
    if (useCtx.Done()) return classified.error();
    if (endedByTimeout(invitation.ctx)) return cspcompanionrecords::ErrProductInvitationExpired;
    auto [at, atErr] = sampleNow();
    return cspcompanionrecords::productInvitationClassifyFailure(
        expiresAtMS, at, atErr,
        cspcompanionrecords::safeProductFailureCategory(
            classified.error(),
            cspcompanionrecords::newProductConnectionStageError("join_classification")));
  }
  // 26: from here only the use context bounds the run.
  invitation.cancel();

  // 27. Begin a startup attempt if none was handed in; consent goes through it.
  if (!attempt && !enrollmentOnly && config.startup) attempt = config.startup->Begin(run.cancel);
  if (attempt) {
    attempt->SetPhase(cspcompanionrecords::kStartupPhaseClassified);
    enrollment.Confirm = cspsessionhosts::startupJoinConsent(attempt, config.ConfirmJoin);
  }

  // 28. Run the prepared reconciliation or the enrollment, then the login.
  const std::shared_ptr<cspcarrier::Conn> conn = classified->Connection;
  if (classified->Mode == cspwire::kJoinModeReconcilePrepared) {
    if (base::Error err = (*joinHost)->RunPreparedReconciliation(conn, std::move(enrollment))) {
      closeConn(conn);
      return err;
    }
    base::Error closed = cspcompanionrecords::awaitProductReconciliationPeerClose(conn.get());
    closeConn(conn);
    return closed ? closed : cspcompanionrecords::ErrPreparedReconciliationCompleted;
  }
  if (classified->Mode != cspwire::kJoinModeEnroll) {
    closeConn(conn);
    return cspsessionhosts::ErrProductJoinModeRejected;
  }
  auto joined = (*joinHost)->Run(conn, std::move(enrollment));
  closeConn(conn);
  if (!joined)
    return cspcompanionrecords::safeProductFailureCategory(
        joined.error(), cspcompanionrecords::newProductConnectionStageError("join_authentication"));
  if (enrollmentOnly) {
    while (!useCtx.WaitFor(std::chrono::hours(1))) {
    }
    return useCtx.Err();
  }

  if (attempt) attempt->SetPhase(cspcompanionrecords::kStartupPhaseLogin);
  cspsessionhosts::LocalLoginConsent login =
      attempt ? cspsessionhosts::startupLoginConsent(attempt, config.ConfirmLogin)
              : config.ConfirmLogin;
  auto readiness = [this, attemptCell, connection, hook = config.localAccountReady, useCtx,
                    ready = std::move(ready)]() -> base::Error {
    return productRunReadiness(
        *attemptCell, hook, useCtx,
        [this, connection] { return markProductConnectionReady(connection); }, ready);
  };
  return loginHost->runPostJoinObserved(useCtx, std::move(login), nullptr, kProductLoginTimeout,
                                        trustNow, joined->AttachmentID, std::move(readiness));
}

}  // namespace csplocalpackage
