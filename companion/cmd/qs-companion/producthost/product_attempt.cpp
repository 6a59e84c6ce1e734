#include "companion/cmd/qs-companion/producthost/product_attempt.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <mutex>

#include "base/bytes.h"
#include "base/context.h"
#include "base/random.h"
#include "companion/cmd/qs-companion/commandbase/at_end.h"
#include "companion/cmd/qs-companion/nativesession/sessions.h"
#include "companion/cmd/qs-companion/productbootstrap/product_bootstrap.h"
#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/cmd/qs-companion/productconsole/product_console_access.h"
#include "companion/cmd/qs-companion/producthost/product_attempt_bootstrap.h"
#include "companion/cmd/qs-companion/producthost/product_attempt_run_config.h"
#include "companion/cspcompanionrecords/connection_info_publication.h"
#include "companion/csplocalpackage/product_connection_preparation.h"

namespace producthost {
namespace {

using cspcompanionrecords::ConnectionInfoPublication;
using cspsessionhosts::ProductRunConfig;

constexpr auto kMaintenanceWindow = std::chrono::hours(8);
constexpr std::string_view kReadyLine =
    "Companion ready. V shows ID and short password; M shows strong private details; Q ends "
    "locally.\n";

}  // namespace

const std::vector<std::string>& productNativeCategories() {
  static const std::vector<std::string> categories = {"desktop", "exec",      "files",
                                                      "input",   "privilege", "processes",
                                                      "session", "system",    "transfer"};
  return categories;
}

std::string randomRoute() {
  std::array<std::uint8_t, 32> bytes{};
  base::SystemRandom().Fill(bytes);
  std::string hex = base::ToHex(bytes);
  base::Wipe(bytes);
  return hex;
}

base::Error runProductHostAttemptForCustomer(
    const base::Context& ctx, const productAttemptCompanion& companion,
    const std::shared_ptr<productconsole::productConsole>& console,
    const std::shared_ptr<e2ee::LocalTextWriter>& output,
    const std::shared_ptr<cspcontinuous::Limit>& offer,
    const commandbase::developmentProductConsentArms& arms,
    const std::function<base::Error()>& authenticated, productAttemptOptions options) {
  (void)arms;  // the console prompts ask no development consent
  // 1 The run's public route handle.
  base::Result<std::string> route = console->publicRouteHandle([]() -> base::Result<std::string> {
    std::string r = randomRoute();
    if (r.size() != 64) return base::Fail(ErrPublicRouteUnavailable);
    return r;
  });
  if (!route) return ErrPublicRouteUnavailable;

  // 2 The source: the account target's prepared connection and run, or the
  // companion's package.
  std::unique_ptr<productAttemptPackage> accountSource;
  std::uint32_t publicID = companion.publicID;
  if (options.account) {
    const customerProductAttempt& account = *options.account;
    if (!account.target || account.view.RunRoot.empty()) return ErrAccountOwnerUnavailable;
    accountSource = accountAttemptPort(account);
    publicID = account.view.Identity.PublicID.value();
  } else if (companion.package == nullptr) {
    return csplocalpackage::ErrProductConnectionUnavailable;
  }
  productAttemptPackage& package =
      accountSource ? *accountSource : *companion.package;
  base::Result<ConnectionInfoPublication> prepared = package.PrepareProductConnection(ctx);
  if (!prepared) return prepared.error();
  const ConnectionInfoPublication publication = std::move(*prepared);
  commandbase::atEnd handBack{[&] { (void)package.AbandonPreparedProductConnection(publication); }};
  const std::function<base::Result<base::WallTime>()> clock = [&package] {
    return package.RegistryTime();
  };
  const std::string runRoot = package.RunRoot();

  // 3 to 5 The copy text, the window start and the offer's expiry.
  base::Result<std::string> copyText = publication.CopyText();
  if (!copyText) return copyText.error();
  base::Result<base::WallTime> now = clock();
  if (!now) return now.error();
  const base::WallTime start = *now;  // wall time is whole milliseconds
  base::Result<base::WallTime> expiry = ownerAdmissionExpiry(offer, start);
  if (!expiry) return expiry.error();
  base::Result<base::WallTime> windowEnd = start.Add(kMaintenanceWindow);
  if (!windowEnd) return windowEnd.error();

  // 6 The native session set, closed when the attempt ends.
  nativesession::productNativeCallerConfig callers;
  callers.RunRoot = runRoot;
  callers.Manifest = options.package.manifestPath;
  callers.ManifestHash = companion.manifestHash;
  callers.ExpiresAt = *windowEnd;
  callers.Capabilities = productNativeCategories();
  callers.Now = [clock] { return clock().value_or(base::WallTime()); };
  callers.DirectInvitation = [console]() -> std::pair<std::string, base::WallTime> {
    auto [code, at] = console->directInvitation();
    return {code,
            at.IsZero() ? base::WallTime() : base::WallTime::FromUnixNanosFloor(at.UnixNanos())};
  };
  callers.LocalConsole = console;
  std::shared_ptr<nativesession::productNativeSessions> sessions =
      nativesession::productNativeSessions::New(std::move(callers));
  commandbase::atEnd closeSessions{[&] { (void)sessions->Close(); }};

  // 7 to 10 The run configuration.
  base::Result<ProductRunConfig> config =
      productAttemptRunConfig(ctx, console, output, options.package, runRoot, start, *windowEnd,
                              sessions, console->tracker());
  if (!config) return config.error();
  // 11 The external observers.
  if (!options.externalAuthenticated || !options.externalDisconnected) {
    return ErrExternalObserversRequired;
  }
  base::Result<ProductRunConfig> observed = config->WithExternalApplicationLifecycle(
      options.externalAuthenticated, options.externalDisconnected);
  if (!observed) return ErrExternalObserversRequired;

  // 12 A bootstrap access still current at the end is cleared and retired.
  std::mutex accessMu;
  std::shared_ptr<productbootstrap::productBootstrap> access;
  auto retireAccess = [&] {
    std::shared_ptr<productbootstrap::productBootstrap> current;
    {
      std::lock_guard g(accessMu);
      current = std::exchange(access, nullptr);
    }
    if (current) {
      console->setAccess(nullptr);
      current->retire();
    }
  };
  commandbase::atEnd retireAtEnd{retireAccess};

  const std::string computerID = fmt::format("{:09d}", publicID);
  const ProductRunConfig runConfig = std::move(*observed);
  const productAttemptAccessInputs accessInputs{runRoot,      computerID, *copyText,
                                                *route,       *expiry,    clock};
  auto relayOpened = [&]() -> base::Error {
    base::Result<std::shared_ptr<productbootstrap::productBootstrap>> started =
        startProductAttemptAccess(ctx, accessInputs, publication, package, runConfig,
                                  options.account ? &*options.account : nullptr);
    if (!started) return started.error();
    std::lock_guard g(accessMu);
    access = *started;
    return {};
  };
  auto published = [&]() -> base::Error {
    std::shared_ptr<productbootstrap::productBootstrap> current;
    {
      std::lock_guard g(accessMu);
      current = access;
    }
    if (!current) return ErrBootstrapReadiness;
    console->setAccess(productconsole::bootstrapRelayAccess(current));
    output->WriteText(kReadyLine);
    if (options.ready) options.ready();
    return {};
  };
  auto ready = [&]() -> base::Error {
    retireAccess();
    return authenticated ? authenticated() : base::Error();
  };
  // 13 The connection.
  return package.RunProductConnectionObserved(ctx, relayOpened, published, ready, runConfig);
}

base::Result<base::WallTime> ownerAdmissionExpiry(
    const std::shared_ptr<cspcontinuous::Limit>& offer, base::WallTime now) {
  if (now.IsZero() || !offer) return base::Fail(ErrAdmissionTimeUnavailable);
  base::Result<base::Duration> remaining = offer->RemainingChecked();
  if (!remaining || *remaining <= base::Duration::zero()) {
    return base::Fail(ErrAdmissionTimeUnavailable);
  }
  // Whole milliseconds, rounded down, so the expiry never outlasts the hour.
  base::Result<base::WallTime> expiry =
      now.Add(std::chrono::duration_cast<std::chrono::milliseconds>(*remaining));
  if (!expiry) return base::Fail(ErrAdmissionTimeUnavailable);
  return *expiry;
}

}  // namespace producthost
