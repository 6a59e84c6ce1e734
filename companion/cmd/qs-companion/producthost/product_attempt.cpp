#include "companion/cmd/qs-companion/producthost/product_attempt.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <mutex>

#include "base/bytes.h"
#include "base/context.h"
#include "base/random.h"
#include "companion/cmd/qs-companion/commandbase/at_end.h"
#include "companion/cmd/qs-companion/commandbase/packaged_release_source.h"
#include "companion/cmd/qs-companion/commandbase/receipt_directory.h"
#include "companion/cmd/qs-companion/commandbase/startup_progress.h"
#include "companion/cmd/qs-companion/nativesession/sessions.h"
#include "companion/cmd/qs-companion/productbootstrap/admission.h"
#include "companion/cmd/qs-companion/productbootstrap/product_bootstrap.h"
#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/cmd/qs-companion/productconsole/product_console_access.h"
#include "companion/cmd/qs-companion/productmedia/product_media.h"
#include "companion/cspapplicationruntime/preparation.h"
#include "companion/cspcompanionrecords/connection_info_publication.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/csplocalpackage/local_package_account.h"
#include "companion/csplocalpackage/product_connection_preparation.h"

namespace producthost {
namespace {

using cspcompanionrecords::ConnectionInfoPublication;
using cspsessionhosts::ProductRunConfig;

constexpr auto kMaintenanceWindow = std::chrono::hours(8);
constexpr std::string_view kReadyLine =
    "Companion ready. V shows ID and short password; M shows strong private details; Q ends "
    "locally.\n";

cspcompanionrecords::MaintenanceInstant InstantOf(base::WallTime t) {
  return cspcompanionrecords::MaintenanceInstant(
      std::chrono::nanoseconds(t.UnixNanos().value_or(0)));
}

cspwormhole::Time InvitationTimeOf(base::WallTime t) {
  base::Result<std::int64_t> ns = t.UnixNanos();
  return ns ? cspwormhole::Time::FromUnixNanos(*ns) : cspwormhole::Time();
}

// The account attempt's source: the connection the account target prepared
// (its view's publication) and its run through the target. Handing the
// connection back is the target's: its Close.
class accountTargetPort final : public productAttemptPackage {
 public:
  explicit accountTargetPort(const customerProductAttempt& account) : account_(account) {}
  base::Result<ConnectionInfoPublication> PrepareProductConnection(const base::Context&) override {
    const ConnectionInfoPublication* publication =
        csplocalpackage::packagePublicationOf(account_.view.Publication);
    if (publication == nullptr || publication->empty())
      return base::Fail(ErrAccountOwnerUnavailable);
    return *publication;
  }
  bool AbandonPreparedProductConnection(const ConnectionInfoPublication&) override { return false; }
  base::Result<base::WallTime> RegistryTime() const override {
    return account_.target->RegistryTime();
  }
  std::string RunRoot() const override { return account_.view.RunRoot; }
  base::Error RunProductConnectionObserved(const base::Context& ctx,
                                           std::function<base::Error()> relayOpened,
                                           std::function<base::Error()> published,
                                           std::function<base::Error()> ready,
                                           ProductRunConfig config) override {
    return account_.target->Run(
        ctx, {std::move(relayOpened), std::move(published), std::move(ready)}, std::move(config));
  }

 private:
  const customerProductAttempt& account_;
};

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
  std::optional<accountTargetPort> accountSource;
  std::uint32_t publicID = companion.publicID;
  if (options.account) {
    const customerProductAttempt& account = *options.account;
    if (!account.target || account.view.RunRoot.empty()) return ErrAccountOwnerUnavailable;
    accountSource.emplace(account);
    publicID = account.view.Identity.PublicID.value();
  } else if (companion.package == nullptr) {
    return csplocalpackage::ErrProductConnectionUnavailable;
  }
  productAttemptPackage& package =
      accountSource ? static_cast<productAttemptPackage&>(*accountSource) : *companion.package;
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
  cspapplication::MediaSignalHandler media =
      productmedia::productMediaSignalHandler({runRoot}, options.package);
  base::Result<ProductRunConfig> run =
      cspsessionhosts::NewMaintenanceProductRunConfigWithConfirmationFactory(
          InstantOf(start), InstantOf(*windowEnd),
          productConfirmationFactory(console, output, ctx, options.package), sessions, {media});
  if (!run) return run.error();
  base::Result<ProductRunConfig> withReceipts =
      commandbase::withProductConnectionReceiptDirectory(*run);
  if (!withReceipts) return withReceipts.error();
  ProductRunConfig config = console->tracker()
                                ? withReceipts->WithStartupProgress(console->tracker())
                                : std::move(*withReceipts);
  // 11 The external observers.
  if (!options.externalAuthenticated || !options.externalDisconnected) {
    return ErrExternalObserversRequired;
  }
  base::Result<ProductRunConfig> observed = config.WithExternalApplicationLifecycle(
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
  auto relayOpened = [&]() -> base::Error {
    base::Result<base::WallTime> at = clock();
    if (!at) return at.error();
    commandbase::EmbeddedPackagedReleaseSource release;
    base::Result<cspproductadmission::Admission> admission =
        productbootstrap::packagedCompanionBootstrapAdmission(release, *at);
    if (!admission) return ErrDirectProductAdmission;
    base::Result<std::vector<framedrelay::Carrier>> carriers =
        publication.RelayCarriers([clock] { return clock().value_or(base::WallTime()); });
    if (!carriers) return carriers.error();
    productbootstrap::productBootstrapInputs in;
    in.root = runRoot;
    in.computerID = computerID;
    in.relayAddress = publication.RelayAddress();
    in.connectionInfo = [text = *copyText](const base::Context&) -> base::Result<std::string> {
      return text;
    };
    in.publicRouteHandle = *route;
    in.requestedExpiry = InvitationTimeOf(*expiry);
    in.admission = std::move(*admission);
    in.clock = [clock] { return InvitationTimeOf(clock().value_or(base::WallTime())); };
    in.serve = package.RegistryBootstrapHandler(ctx, runConfig);
    in.relayCarriers = std::move(*carriers);
    // The account attempt's registry setups are served through its target,
    // under the attempt's run configuration.
    if (options.account) in.serve = accountRegistrySetupServe(options.account->target, runConfig);
    base::Result<std::shared_ptr<productbootstrap::productBootstrap>> started =
        productbootstrap::startProductBootstrap(ctx, std::move(in));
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

productbootstrap::ServeFunc accountRegistrySetupServe(
    std::shared_ptr<cspsessionhosts::LocalAccountTarget> target, ProductRunConfig run) {
  return [target = std::move(target), run = std::move(run)](
             const base::Context& ctx, bool isPublic,
             cspbootstrap::ServerConfig server) -> base::Error {
    if (!target) return cspsessionhosts::ErrLocalAccountTargetUnavailable;
    return target->ServeRegistryBootstrap(ctx, isPublic, std::move(server), run);
  };
}

}  // namespace producthost
