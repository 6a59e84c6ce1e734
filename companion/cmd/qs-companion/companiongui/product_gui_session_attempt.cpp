// One attempt of the product GUI session: the customer attempt, or a
// prepared product connection of the package run with its maintenance
// window, native sessions, media and the page's confirmations.
#include "companion/cmd/qs-companion/commandbase/at_end.h"
#include "companion/cmd/qs-companion/commandbase/receipt_directory.h"
#include "companion/cmd/qs-companion/companiongui/customer_once.h"
#include "companion/cmd/qs-companion/companiongui/fresh_agent_guides.h"
#include "companion/cmd/qs-companion/companiongui/product_gui_session.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/nativesession/sessions.h"
#include "companion/cmd/qs-companion/producthost/product_attempt.h"
#include "companion/cmd/qs-companion/productmedia/product_media.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "mediaworker/continuous/clock.h"

namespace companiongui {

namespace {

cspcompanionrecords::MaintenanceInstant instantOf(base::WallTime t) {
  return cspcompanionrecords::MaintenanceInstant(
      std::chrono::milliseconds(t.UnixMillis().value_or(0)));
}

}  // namespace

base::Error productGUISession::runOnce(const base::Context& ctx, std::function<void()> routeReady,
                                       std::function<base::Error()> authenticated) {
  if (customer_) {
    customerOnceSession once;
    once.verifyManifest = parts_.verify;
    once.account = account_;
    once.lifecycle = lifecycle_;
    once.actions = lifecycleActions_;
    once.mu = &mu_;
    once.admissionLimit = &admissionLimit_;
    once.clock = parts_.clock;
    once.newTarget = parts_.newTarget;
    if (parts_.customerRunner) once.runAttempt = parts_.customerRunner(console_, output_);
    once.cleanupError = [this](const base::Error& err) { recordCleanupError(err); };
    return runCustomerOnce(once, ctx, std::move(routeReady), std::move(authenticated));
  }

  guiProductConnectionPort& connection = *parts_.connection;
  auto prepared = connection.Prepare(ctx);
  if (!prepared) return prepared.error();
  commandbase::atEnd abandon{[&] { (*prepared)->Abandon(); }};

  auto now = connection.RegistryTime();
  if (!now) return now.error();
  const base::WallTime start = base::WallTime::FromUnixMillis(now->UnixMillis().value_or(0));
  auto end = start.Add(std::chrono::hours(8));
  if (!end) return end.error();

  const std::string runRoot = connection.RunRoot();
  nativesession::productNativeCallerConfig callers;
  callers.RunRoot = runRoot;
  callers.Manifest = parts_.manifest;
  callers.ManifestHash = parts_.digest;
  callers.ExpiresAt = *end;
  callers.Capabilities = producthost::productNativeCategories();
  callers.Now = [port = parts_.connection] {
    return port->RegistryTime().value_or(base::WallTime());
  };
  std::shared_ptr<nativesession::productNativeSessions> sessions =
      nativesession::productNativeSessions::New(std::move(callers));
  commandbase::atEnd closeSessions{[&] { (void)sessions->Close(); }};

  auto verified = parts_.verify();
  if (!verified) return verified.error();
  cspapplication::MediaSignalHandler media =
      productmedia::productMediaSignalHandler({runRoot}, *verified);

  std::weak_ptr<productGUISession> weak = weak_from_this();
  cspsessionhosts::MaintenanceConfirmationFactory factory =
      [weak, ctx](cspcompanionrecords::MaintenanceInstant at,
                  cspcompanionrecords::MaintenanceInstant until)
      -> base::Result<cspsessionhosts::MaintenanceConfirmations> {
    auto self = weak.lock();
    if (!self) return base::Fail(cspsessionhosts::ErrMaintenanceConfirmationBinding);
    return cspsessionhosts::MaintenanceConfirmations{self->confirmJoin(at, until),
                                                     self->confirmLogin(at, until, ctx)};
  };
  auto config =
      parts_.clock
          ? cspsessionhosts::newMaintenanceProductRunConfigWithConfirmationFactoryOn(
                parts_.clock, instantOf(start), instantOf(*end), factory, sessions, {media})
          : cspsessionhosts::NewMaintenanceProductRunConfigWithConfirmationFactory(
                instantOf(start), instantOf(*end), factory, sessions, {media});
  if (!config) return config.error();
  auto withReceipts = commandbase::withProductConnectionReceiptDirectory(*config);
  if (!withReceipts) return withReceipts.error();

  auto copy = (*prepared)->CopyText();
  if (!copy) return copy.error();
  const std::string guide = companionFreshAgentGuide(*copy);

  base::Error err = connection.Run(
      ctx, [] { return base::Error(); },
      [&] {
        setState(kGUIWaiting, "", guide);
        return base::Error();
      },
      [&] {
        clearPublishedConnection(guide);
        return authenticated();
      },
      std::move(*withReceipts));
  if (base::Is(err, cspcompanionrecords::ErrPreparedReconciliationCompleted)) return {};
  return err;
}

}  // namespace companiongui
