// The product connection run's second half (product_connection_run_relay.h).
#include "companion/csplocalpackage/product_connection_run_relay.h"

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "base/context.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionrecords/presentation_display.h"
#include "companion/cspcompanionrecords/product_consent.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspcompanionrecords/product_reconciliation_close.h"
#include "companion/cspcompanionrecords/startup_progress.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/product_connection_run_hosts.h"
#include "companion/csplocalpackage/product_run_callbacks.h"
#include "companion/csplocalpackage/product_run_cleanups.h"
#include "companion/csplocalpackage/product_run_readiness.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/login_host_types.h"
#include "companion/cspsessionhosts/product_join_classification.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "companion/cspsessionhosts/startup_consent.h"
#include "companion/cspwire/join.h"

namespace csplocalpackage {

namespace {

constexpr std::chrono::seconds kProductLoginTimeout{300};

bool endedByTimeout(const base::Context& ctx) {
  return ctx.Done() && base::Is(ctx.Err(), base::ErrDeadlineExceeded);
}

void closeConn(const std::shared_ptr<cspcarrier::Conn>& conn) {
  if (conn) (void)conn->Close();
}

}  // namespace

base::Error runProductConnectionOnRelay(LocalPackage& package, cleanupStack& cleanups,
                                        const productRunRelayStage& stage) {
  LocalPackage* const pkg = &package;
  const bool enrollmentOnly = stage.enrollmentOnly;
  const std::function<base::Error()>& relayOpened = stage.relayOpened;
  const std::function<base::Error()>& published = stage.published;
  std::function<base::Error()>& ready = stage.ready;
  const cspsessionhosts::ProductRunConfig& config = stage.config;
  const auto& attemptCell = stage.attemptCell;
  std::shared_ptr<cspcompanionrecords::StartupAttempt>& attempt = *attemptCell;
  const base::Context& useCtx = stage.useCtx;
  const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection =
      stage.connection;
  const std::uint64_t expiresAtMS = stage.expiresAtMS;
  const auto& sampleNow = stage.sampleNow;
  const cspcompanionrecords::ProductCompanionConsent& consent = stage.consent;
  const std::function<base::WallTime()>& trustNow = stage.trustNow;
  const std::shared_ptr<cspsessionhosts::maintenanceJoinAdmission>& admission = stage.admission;

  // 17. Build the login host, unless the run only enrols.
  std::shared_ptr<cspcompanionruntime::LoginApplicationHost> loginHost;
  if (!enrollmentOnly) {
    cspsessionhosts::LoginApplicationConfig loginConfig;
    loginConfig.requireCustomerRuntime = stage.customerRequired;
    loginConfig.MaximumPending = 2;
    loginConfig.Caller = config.Caller;
    loginConfig.EndpointID = consent.EndpointID;
    loginConfig.ConnectionReceiptDirectory = config.connectionReceiptDirectory;
    loginConfig.Now = trustNow;
    loginConfig.mediaPermit = productRunMediaPermit(stage.media);
    loginConfig.mediaSignal = config.mediaSignal;
    loginConfig.registrySetup = package.registrySetupHandler(config);
    auto built = package.newPersistentLoginApplicationHostForRoute(false, std::move(loginConfig));
    if (!built) return built.error();
    loginHost = *built;
    cleanups.push(
        [pkg, host = loginHost] { closeProductRunLoginHost(pkg->runtime().get(), *host); });
  }

  // 18. Open the initial relay within the invitation's time.
  std::shared_ptr<cspcarrier::Conn> channel;
  {
    auto opened = package.openProductInitialRelay(stage.invitation.ctx, connection);
    if (!opened) {
      if (!useCtx.Done() && endedByTimeout(stage.invitation.ctx))
        return cspcompanionrecords::ErrProductInvitationExpired;
      return cspcompanionrecords::safeProductFailureCategory(
          opened.error(), cspcompanionrecords::newProductConnectionStageError("relay_open"));
    }
    channel = std::shared_ptr<cspcarrier::Conn>(std::move(*opened));
  }

  // 19. Record in the issuance store that the relay opened.
  if (base::Error err = package.terminalizeOpenedProductRelay(connection)) {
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
  if (base::Error err = package.publishPreparedProductRoute(stage.invitation.ctx, connection)) {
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
      package.presentationDisplays(), displayCtx.ctx, productRunPresentationBounds(package.registryTime()),
      config.ObserveControllerPresentation);
  cleanups.push([display, cancel = displayCtx.cancel] {
    display->close();
    cancel();
  });

  // 24. Prepare the join enrollment.
  cspsessionhosts::JoinEnrollmentConfig enrollment;
  enrollment.observePresentation = productRunPresentationObserver(display);
  enrollment.Context = useCtx;
  enrollment.Consent = consent.Consent;
  enrollment.Confirm = config.ConfirmJoin;
  enrollment.Now = trustNow;
  enrollment.maintenance = admission;
  if (package.sharedRuntime()) {
    enrollment.attachmentOwner =
        [pkg](const std::shared_ptr<attachsupervisor::AttachmentContext>& a) {
          pkg->rememberExternalAttachment(a);
        };
  }

  // 25. Classify the join connection on the relay channel.
  auto classified = cspsessionhosts::classifyProductJoinConnectionWithTimeout(
      stage.invitation.ctx, channel, cspsessionhosts::kProductJoinClassificationTimeout);
  if (!classified) {
    closeConn(channel);
    if (useCtx.Done()) return classified.error();
    if (endedByTimeout(stage.invitation.ctx)) return cspcompanionrecords::ErrProductInvitationExpired;
    auto [at, atErr] = sampleNow();
    return cspcompanionrecords::productInvitationClassifyFailure(
        expiresAtMS, at, atErr,
        cspcompanionrecords::safeProductFailureCategory(
            classified.error(),
            cspcompanionrecords::newProductConnectionStageError("join_classification")));
  }
  // 26: from here only the use context bounds the run.
  stage.invitation.cancel();

  // 27. Begin a startup attempt if none was handed in; consent goes through it.
  if (!attempt && !enrollmentOnly && config.startup) attempt = config.startup->Begin(stage.runCancel);
  if (attempt) {
    attempt->SetPhase(cspcompanionrecords::kStartupPhaseClassified);
    enrollment.Confirm = cspsessionhosts::startupJoinConsent(attempt, config.ConfirmJoin);
  }

  // 28. Run the prepared reconciliation or the enrollment, then the login.
  const std::shared_ptr<cspcarrier::Conn> conn = classified->Connection;
  if (classified->Mode == cspwire::kJoinModeReconcilePrepared) {
    if (base::Error err =
            runProductPreparedReconciliation(stage.joinHost, conn, std::move(enrollment))) {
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
  auto joined = runProductJoin(stage.joinHost, conn, std::move(enrollment));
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
  auto readiness = [pkg, attemptCell, connection, hook = config.localAccountReady, useCtx,
                    ready = std::move(ready)]() -> base::Error {
    return productRunReadiness(
        *attemptCell, hook, useCtx,
        [pkg, connection] { return pkg->markProductConnectionReady(connection); }, ready);
  };
  return runProductPostJoinLogin(*loginHost, useCtx, std::move(login), kProductLoginTimeout,
                                 trustNow, joined->AttachmentID, std::move(readiness));
}

}  // namespace csplocalpackage
