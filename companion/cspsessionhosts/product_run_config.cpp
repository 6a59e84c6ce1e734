#include "companion/cspsessionhosts/product_run_config.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspsessionhosts/maintenance_grant.h"
#include "companion/linkapi/call.h"
#include "mediaworker/continuous/clock.h"

#include <limits>

namespace cspsessionhosts {
namespace {

base::Result<std::shared_ptr<cspcontinuous::Limit>> windowLifetime(
    const std::shared_ptr<continuous::Clock>& clock, cspcompanionrecords::MaintenanceInstant at,
    cspcompanionrecords::MaintenanceInstant until) {
  const base::Duration length = reduceMaintenanceInstant(until) - reduceMaintenanceInstant(at);
  return clock ? cspcontinuous::newLimit(clock, length) : cspcontinuous::NewLimit(length);
}

// Lexically clean: "/" alone, or "/" followed by parts that are neither
// empty, "." nor "..".
bool cleanAbsolutePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path == "/") return true;
  std::string_view rest = path.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

std::vector<cspapplication::MediaSignalHandler> handlerList(
    const cspapplication::MediaSignalHandler& h) {
  if (!h) return {};
  return {h};
}

}  // namespace

base::Result<ProductRunConfig> newMaintenanceProductRunConfigOn(
    std::shared_ptr<continuous::Clock> clock, cspcompanionrecords::MaintenanceInstant authorizedAt,
    cspcompanionrecords::MaintenanceInstant expiresAt, LocalJoinConsent confirmJoin,
    LocalLoginConsent confirmLogin, std::shared_ptr<linkapi::Caller> caller,
    std::vector<cspapplication::MediaSignalHandler> mediaSignal) {
  auto consent = newMaintenanceProductConsent(authorizedAt, expiresAt);
  if (!consent || !confirmJoin || !confirmLogin || !caller || mediaSignal.size() > 1)
    return base::Fail(ErrMaintenanceProductPolicy);
  auto lifetime = windowLifetime(clock, authorizedAt, expiresAt);
  if (!lifetime) return base::Fail(ErrMaintenanceLifetime);
  auto scope = cspcompanionrecords::newMaintenanceScopeBinding(
      consent->AuthorizedAt, consent->AuthorizationExpiry, *lifetime, clock);
  if (!scope) return base::Fail(scope.error());

  ProductRunConfig out;
  out.Consent = std::move(*consent);
  out.ConfirmJoin = std::move(confirmJoin);
  out.ConfirmLogin = std::move(confirmLogin);
  out.Caller = std::move(caller);
  if (!mediaSignal.empty()) out.mediaSignal = std::move(mediaSignal.front());
  out.lifetime = std::move(*lifetime);
  out.nativeScope = std::move(*scope);
  return out;
}

base::Result<ProductRunConfig> NewMaintenanceProductRunConfig(
    cspcompanionrecords::MaintenanceInstant authorizedAt,
    cspcompanionrecords::MaintenanceInstant expiresAt, LocalJoinConsent confirmJoin,
    LocalLoginConsent confirmLogin, std::shared_ptr<linkapi::Caller> caller,
    std::vector<cspapplication::MediaSignalHandler> mediaSignal) {
  return newMaintenanceProductRunConfigOn(nullptr, authorizedAt, expiresAt, std::move(confirmJoin),
                                          std::move(confirmLogin), std::move(caller),
                                          std::move(mediaSignal));
}

base::Result<ProductRunConfig> newMaintenanceProductRunConfigWithConfirmationFactoryOn(
    std::shared_ptr<continuous::Clock> clock, cspcompanionrecords::MaintenanceInstant authorizedAt,
    cspcompanionrecords::MaintenanceInstant expiresAt, MaintenanceConfirmationFactory factory,
    std::shared_ptr<linkapi::Caller> caller,
    std::vector<cspapplication::MediaSignalHandler> mediaSignal) {
  auto consent = newMaintenanceProductConsent(authorizedAt, expiresAt);
  if (!consent || !factory || !caller || mediaSignal.size() > 1)
    return base::Fail(ErrMaintenanceConfirmationFactory);
  // The run's lifetime starts counting before the factory runs.
  auto lifetime = windowLifetime(clock, authorizedAt, expiresAt);
  if (!lifetime) return base::Fail(lifetime.error());
  auto scope = cspcompanionrecords::newMaintenanceScopeBinding(
      consent->AuthorizedAt, consent->AuthorizationExpiry, *lifetime, clock);
  if (!scope) return base::Fail(scope.error());

  const auto at = reduceMaintenanceInstant(authorizedAt);
  const auto until = reduceMaintenanceInstant(expiresAt);
  auto confirmations = factory(at, until);
  if (!confirmations || !confirmations->Join || !confirmations->Login)
    return base::Fail(ErrMaintenanceConfirmationBinding);
  auto out = newMaintenanceProductRunConfigOn(clock, at, until, std::move(confirmations->Join),
                                              std::move(confirmations->Login), std::move(caller),
                                              std::move(mediaSignal));
  if (!out) return out;
  if (auto left = (*lifetime)->RemainingChecked(); !left) return base::Fail(left.error());
  out->lifetime = std::move(*lifetime);
  out->nativeScope = std::move(*scope);
  out->confirmationFactory = std::move(factory);
  return out;
}

base::Result<ProductRunConfig> NewMaintenanceProductRunConfigWithConfirmationFactory(
    cspcompanionrecords::MaintenanceInstant authorizedAt,
    cspcompanionrecords::MaintenanceInstant expiresAt, MaintenanceConfirmationFactory factory,
    std::shared_ptr<linkapi::Caller> caller,
    std::vector<cspapplication::MediaSignalHandler> mediaSignal) {
  return newMaintenanceProductRunConfigWithConfirmationFactoryOn(
      nullptr, authorizedAt, expiresAt, std::move(factory), std::move(caller),
      std::move(mediaSignal));
}

ProductRunConfig ProductRunConfig::WithStartupProgress(
    std::shared_ptr<cspcompanionrecords::StartupTracker> tracker) const {
  ProductRunConfig out = *this;
  out.startup = std::move(tracker);
  return out;
}

base::Result<ProductRunConfig> ProductRunConfig::WithConnectionReceiptDirectory(
    std::string_view directory) const {
  if (!cleanAbsolutePath(directory)) return base::Fail(ErrConnectionReceiptDirectory);
  ProductRunConfig out = *this;
  out.connectionReceiptDirectory = std::string(directory);
  return out;
}

base::Result<ProductRunConfig> ProductRunConfig::rebaseMaintenanceRegistryTime(
    cspcompanionrecords::MaintenanceInstant registryNow) const {
  if (!lifetime) return base::Fail(ErrOriginalMaintenanceLifetime);
  auto remaining = lifetime->RemainingChecked();
  if (!remaining) return base::Fail(remaining.error());
  // A window past the instant's range is no window the grant accepts.
  if (registryNow.time_since_epoch() > base::Duration::max() - *remaining)
    return base::Fail(confirmationFactory ? ErrMaintenanceConfirmationFactory
                                          : ErrMaintenanceProductPolicy);
  const cspcompanionrecords::MaintenanceInstant until = registryNow + *remaining;

  auto next = confirmationFactory
                  ? NewMaintenanceProductRunConfigWithConfirmationFactory(
                        registryNow, until, confirmationFactory, Caller, handlerList(mediaSignal))
                  : NewMaintenanceProductRunConfig(registryNow, until, ConfirmJoin, ConfirmLogin,
                                                   Caller, handlerList(mediaSignal));
  if (!next) return next;
  if (auto left = lifetime->RemainingChecked(); !left) return base::Fail(left.error());

  // The scope is bound again to this run's lifetime object, so that it stays
  // current for the re-based configuration.
  auto scope = cspcompanionrecords::newMaintenanceScopeBinding(
      next->Consent.AuthorizedAt, next->Consent.AuthorizationExpiry, lifetime);
  if (!scope) return base::Fail(scope.error());
  next->lifetime = lifetime;
  next->nativeScope = std::move(*scope);
  next->ObserveControllerPresentation = ObserveControllerPresentation;
  next->startup = startup;
  next->startupAttempt = startupAttempt;
  next->externalAuthenticated = externalAuthenticated;
  next->externalDisconnected = externalDisconnected;
  next->connectionReceiptDirectory = connectionReceiptDirectory;
  next->localAccountReady = localAccountReady;
  return next;
}

base::Result<::cspcompanionrecords::MaintenanceScopeBinding>
ProductRunConfig::MaintenanceScopeBinding() const {
  return cspcompanionrecords::currentMaintenanceScopeBinding(
      nativeScope, lifetime, Consent.AuthorizedAt, Consent.AuthorizationExpiry);
}

base::Result<OwnedMaintenanceRun> ProductRunConfig::withOwnedMaintenanceScopeCaller() const {
  auto owned = ::cspcompanionrecords::withOwnedMaintenanceScopeCaller(
      Caller, lifetime, [this] { return MaintenanceScopeBinding(); });
  if (!owned) return base::Fail(owned.error());
  OwnedMaintenanceRun out{*this, std::move(owned->cleanup)};
  out.config.Caller = std::move(owned->caller);
  return out;
}

base::Result<ProductRunConfig> ProductRunConfig::WithExternalApplicationLifecycle(
    std::function<base::Error()> authenticated, std::function<void()> disconnected) const {
  auto pair = cspcompanionrecords::pairedExternalApplicationLifecycle(std::move(authenticated),
                                                                      std::move(disconnected));
  if (!pair) return base::Fail(pair.error());
  ProductRunConfig out = *this;
  out.externalAuthenticated = std::move(pair->externalAuthenticated);
  out.externalDisconnected = std::move(pair->externalDisconnected);
  return out;
}

base::Error ProductRunConfig::observeExternalApplication(
    const std::function<base::Error(const cspcompanionrecords::ExternalAuthentication&)>& run)
    const {
  return ::cspcompanionrecords::observeExternalApplication(
      {externalAuthenticated, externalDisconnected}, run);
}

}  // namespace cspsessionhosts
