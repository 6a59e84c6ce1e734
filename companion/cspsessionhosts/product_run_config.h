// The configuration of one product run: a bounded maintenance run that offers
// the controller the fixed maintenance grant (maintenance_grant.h) for a
// window longer than 5 s and at most 8 h, and ends when that window's
// continuous lifetime runs out.
//
// A configuration is a value. Its lifetime object is shared by every copy and
// by a re-based configuration, so all of them run out together; each copy's
// lists are its own.
//
// Both constructors take the window's times to whole Unix milliseconds first
// and create the lifetime as a continuous limit of the window's length; the
// factory constructor does so before it calls the factory, so the run's
// lifetime is counting while the factory builds the consents.
//
//   auto run = NewMaintenanceProductRunConfig(now, now + 2h, confirmJoin, confirmLogin, caller);
//   auto tracked = run->WithStartupProgress(tracker);           // the original unchanged
//   auto rebased = run->rebaseMaintenanceRegistryTime(registryNow);  // same lifetime object
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspapplication/server.h"
#include "companion/cspcompanionrecords/external_application_lifecycle.h"
#include "companion/cspcompanionrecords/maintenance_instant.h"
#include "companion/cspcompanionrecords/maintenance_scope_binding.h"
#include "companion/cspsessionhosts/local_consents.h"
#include "companion/cspsupervisor/consent_records.h"

namespace cspcompanionrecords {
class StartupAttempt;
class StartupTracker;
}  // namespace cspcompanionrecords

namespace csplocalaccess {
struct PresentationNotice;
}  // namespace csplocalaccess

namespace continuous {
class Clock;
}  // namespace continuous
namespace cspcontinuous {
class Limit;
}  // namespace cspcontinuous
namespace linkapi {
class Caller;
}  // namespace linkapi

namespace cspsessionhosts {

inline const base::FixedError ErrMaintenanceLifetime{"bounded maintenance lifetime unavailable"};
inline const base::FixedError ErrMaintenanceConfirmationFactory{
    "bounded maintenance confirmation factory rejected"};
inline const base::FixedError ErrMaintenanceConfirmationBinding{
    "bounded maintenance confirmation binding unavailable"};
inline const base::FixedError ErrOriginalMaintenanceLifetime{
    "original maintenance lifetime unavailable"};
inline const base::FixedError ErrConnectionReceiptDirectory{
    "connection receipt directory rejected"};

struct MaintenanceConfirmations {
  LocalJoinConsent Join;
  LocalLoginConsent Login;
};

// Builds both consents for a window; it receives the window's reduced times,
// so that the consents can match each candidate against exactly this grant.
using MaintenanceConfirmationFactory = std::function<base::Result<MaintenanceConfirmations>(
    cspcompanionrecords::MaintenanceInstant authorizedAt,
    cspcompanionrecords::MaintenanceInstant expiresAt)>;

// Replaces the plain publish of readiness; it calls `publish` itself.
using LocalAccountReadyHook =
    std::function<base::Error(const base::Context&, const std::function<base::Error()>& publish)>;

struct OwnedMaintenanceRun;

struct ProductRunConfig {
  cspsupervisor::ConsentRequest Consent;  // the maintenance grant
  LocalJoinConsent ConfirmJoin;
  LocalLoginConsent ConfirmLogin;
  std::shared_ptr<linkapi::Caller> Caller;             // executes the controller's agent calls
  cspapplication::MediaSignalHandler mediaSignal;      // may be empty
  std::shared_ptr<cspcontinuous::Limit> lifetime;      // shared by every copy
  MaintenanceConfirmationFactory confirmationFactory;  // factory constructor only
  std::function<void(const csplocalaccess::PresentationNotice&)> ObserveControllerPresentation;
  std::shared_ptr<cspcompanionrecords::StartupTracker> startup;  // set by WithStartupProgress
  std::shared_ptr<cspcompanionrecords::StartupAttempt>
      startupAttempt;  // empty: the run begins its own
  std::function<base::Error()> externalAuthenticated;
  std::function<void()> externalDisconnected;
  std::string connectionReceiptDirectory;  // empty: no receipts
  ::cspcompanionrecords::MaintenanceScopeBinding nativeScope;
  LocalAccountReadyHook localAccountReady;

  // The native scope while it still belongs to this configuration: the very
  // same lifetime object and the consent's AuthorizedAt and
  // AuthorizationExpiry, with its Validate; ErrMaintenanceScopePolicyChanged
  // otherwise.
  base::Result<::cspcompanionrecords::MaintenanceScopeBinding> MaintenanceScopeBinding() const;

  // A copy whose Caller is a native caller of its own bound to the scope,
  // with the cleanup that closes it (once); the caller of this runs the
  // cleanup when the run is over. A Caller without the scope factory gives
  // this configuration unchanged and a cleanup that does nothing. Errors as
  // the free withOwnedMaintenanceScopeCaller; nothing stays open on failure.
  base::Result<OwnedMaintenanceRun> withOwnedMaintenanceScopeCaller() const;

  // A copy with both external Application observers set;
  // ErrExternalLifecycleObserversRequired unless both are given.
  base::Result<ProductRunConfig> WithExternalApplicationLifecycle(
      std::function<base::Error()> authenticated, std::function<void()> disconnected) const;

  // Runs `run` with this configuration's observers (see
  // observeExternalApplication in external_application_lifecycle.h).
  base::Error observeExternalApplication(
      const std::function<base::Error(const cspcompanionrecords::ExternalAuthentication&)>& run)
      const;

  // A copy whose startup is `tracker`; this configuration stays unchanged.
  ProductRunConfig WithStartupProgress(
      std::shared_ptr<cspcompanionrecords::StartupTracker> tracker) const;

  // A copy with the receipt directory set. ErrConnectionReceiptDirectory
  // unless `directory` is absolute and already clean (no "." or ".." parts,
  // no doubled or trailing separators).
  base::Result<ProductRunConfig> WithConnectionReceiptDirectory(std::string_view directory) const;

  // This run moved onto registry time: the window [registryNow, registryNow
  // + the time left on the lifetime], built again through the factory
  // constructor when a factory is recorded (with the caller and media
  // handler), else through NewMaintenanceProductRunConfig with the existing
  // consents. The result keeps this configuration's lifetime object (its native
  // scope bound again to it) and carries over the presentation observer,
  // the start-up tracker and attempt, both external hooks, the receipt
  // directory and the local account hook; grant, consents, caller, media
  // handler and factory come from the new construction. Errors:
  // ErrOriginalMaintenanceLifetime without a lifetime; the lifetime's
  // RemainingChecked (before and after the construction); the construction's.
  base::Result<ProductRunConfig> rebaseMaintenanceRegistryTime(
      cspcompanionrecords::MaintenanceInstant registryNow) const;
};

struct OwnedMaintenanceRun {
  ProductRunConfig config;
  std::function<void()> cleanup;  // any task, any number of calls; closes once
};

// A configuration for [authorizedAt, expiresAt] with both consents, the
// caller and at most one media signal handler. Errors:
// ErrMaintenanceProductPolicy (the grant is refused, a consent or the caller
// missing, more than one handler); ErrMaintenanceLifetime (the limit cannot
// be created); newMaintenanceScopeBinding's.
base::Result<ProductRunConfig> NewMaintenanceProductRunConfig(
    cspcompanionrecords::MaintenanceInstant authorizedAt,
    cspcompanionrecords::MaintenanceInstant expiresAt, LocalJoinConsent confirmJoin,
    LocalLoginConsent confirmLogin, std::shared_ptr<linkapi::Caller> caller,
    std::vector<cspapplication::MediaSignalHandler> mediaSignal = {});

// The same with both consents from `factory`, which is called with the
// reduced times after the lifetime and the native scope were made. Errors:
// ErrMaintenanceConfirmationFactory (the grant is refused, the factory or the
// caller missing, more than one handler); the limit's and the scope's errors
// unchanged; ErrMaintenanceConfirmationBinding (the factory failed or left a
// consent out); NewMaintenanceProductRunConfig's; the lifetime's
// RemainingChecked.
base::Result<ProductRunConfig> NewMaintenanceProductRunConfigWithConfirmationFactory(
    cspcompanionrecords::MaintenanceInstant authorizedAt,
    cspcompanionrecords::MaintenanceInstant expiresAt, MaintenanceConfirmationFactory factory,
    std::shared_ptr<linkapi::Caller> caller,
    std::vector<cspapplication::MediaSignalHandler> mediaSignal = {});

// The two constructors with their lifetimes on `clock` (null: the system
// continuous clock), for callers that measure the run on a clock of their own.
base::Result<ProductRunConfig> newMaintenanceProductRunConfigOn(
    std::shared_ptr<continuous::Clock> clock, cspcompanionrecords::MaintenanceInstant authorizedAt,
    cspcompanionrecords::MaintenanceInstant expiresAt, LocalJoinConsent confirmJoin,
    LocalLoginConsent confirmLogin, std::shared_ptr<linkapi::Caller> caller,
    std::vector<cspapplication::MediaSignalHandler> mediaSignal = {});
base::Result<ProductRunConfig> newMaintenanceProductRunConfigWithConfirmationFactoryOn(
    std::shared_ptr<continuous::Clock> clock, cspcompanionrecords::MaintenanceInstant authorizedAt,
    cspcompanionrecords::MaintenanceInstant expiresAt, MaintenanceConfirmationFactory factory,
    std::shared_ptr<linkapi::Caller> caller,
    std::vector<cspapplication::MediaSignalHandler> mediaSignal = {});

}  // namespace cspsessionhosts
