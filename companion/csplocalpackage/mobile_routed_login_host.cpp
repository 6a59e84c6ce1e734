#include "companion/csplocalpackage/mobile_routed_login_host.h"

#include <utility>

#include "companion/cspcarrier/conn.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspcompanionruntime/login_host_bindings.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/csplocalpackage/companion_post_join_owner.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/mobile_companion_product.h"
#include "companion/linkapi/call.h"

namespace csplocalpackage {

namespace {

// The Login host's runtime part closed and its registration dropped.
void closeLoginHost(const std::shared_ptr<cspcompanionruntime::LoginApplicationHost>& host,
                    const std::shared_ptr<cspsessionhosts::SessionHostRuntime>& runtime) {
  if (!host) return;
  host->closeRuntime();
  if (runtime) runtime->unregisterOwned(host.get());
}

}  // namespace

base::Result<std::shared_ptr<MobileRoutedProductHost>> OpenMobileRoutedProductHost(
    MobileCompanionProduct* product, MobileRoutedProductHostConfig config) {
  // 1. Refuse a missing product, caller or endpoint, then begin a package use.
  if (product == nullptr || !config.caller || config.endpointID.empty())
    return base::Fail(ErrMobileRoutedProductUnavailable);
  auto [pkg, release] = product->beginPackageUse();
  // 6: the use covers the build only.
  struct releaseAtEnd {
    std::function<void()>& fn;
    ~releaseAtEnd() { fn(); }
  } end{release};
  if (pkg == nullptr || !pkg->runtime()) return base::Fail(ErrMobileRoutedProductUnavailable);
  std::shared_ptr<cspcompanionruntime::Runtime> runtime = pkg->runtime();
  auto now = [runtime] { return runtime->currentTime(); };

  // 2. Configure the routed login host.
  cspsessionhosts::LoginApplicationConfig login;
  login.MaximumPending = kMobileRoutedMaximumPending;
  login.MaximumConnections = kMobileRoutedMaximumConnections;
  login.Caller = std::move(config.caller);
  login.EndpointID = std::move(config.endpointID);
  login.Random = config.random;
  login.Now = now;
  login.mediaSignal = std::move(config.mediaSignal);

  // 3. Build the persistent login host for the route.
  auto built = pkg->newPersistentLoginApplicationHostForRoute(true, std::move(login));
  if (!built) return base::Fail(built.error());
  std::shared_ptr<cspcompanionruntime::LoginApplicationHost> host = std::move(*built);

  // 4. Retain its post-join owner for Mobile.
  std::shared_ptr<companionPostJoinOwner> owner;
  if (const auto& carried = host->postJoinOwner()) {
    owner = std::dynamic_pointer_cast<companionPostJoinOwner>(carried);
    base::Error err = owner ? owner->retainForMobile() : ErrMobilePostJoinOwnerUnavailable;
    if (err) {
      closeLoginHost(host, runtime);
      return base::Fail(err);
    }
  }

  // 5. Hand out the routed host.
  std::shared_ptr<MobileRoutedProductHost> routed(new MobileRoutedProductHost());
  routed->host_ = std::move(host);
  routed->postJoin_ = std::move(owner);
  routed->now_ = now;
  routed->runtime_ = runtime;
  return routed;
}

MobileRoutedProductHost::~MobileRoutedProductHost() { Close(); }

void MobileRoutedProductHost::Close() {
  std::call_once(once_, [this] {
    closeLoginHost(host_, runtime_);
    if (postJoin_) postJoin_->releaseFromMobile();
  });
}

base::Error MobileRoutedProductHost::RunObserved(const base::Context& ctx,
                                                 std::shared_ptr<cspcarrier::Conn> connection,
                                                 cspsessionhosts::LocalLoginConsent consent,
                                                 MobileRoutedReadinessObserver observer) {
  if (!observer) return ErrMobileRoutedReadinessObserverRequired;
  return run(ctx, std::move(connection), std::move(consent), std::move(observer));
}

base::Error MobileRoutedProductHost::RunStreamObserved(const base::Context& ctx,
                                                       std::shared_ptr<cspcarrier::Conn> connection,
                                                       std::string_view ownerStreamID,
                                                       cspsessionhosts::LocalLoginConsent consent,
                                                       MobileRoutedReadinessObserver observer) {
  if (!cspcompanionrecords::validMobileIdentifier(ownerStreamID) || !observer)
    return ErrMobileRoutedOwnerStreamRejected;
  return run(base::WithValue(ctx, cspcompanionruntime::mobileOwnerStreamContextKey,
                             std::string(ownerStreamID)),
             std::move(connection), std::move(consent), std::move(observer));
}

base::Error MobileRoutedProductHost::run(const base::Context& ctx,
                                         std::shared_ptr<cspcarrier::Conn> connection,
                                         cspsessionhosts::LocalLoginConsent consent,
                                         MobileRoutedReadinessObserver observer) {
  if (!host_ || ctx.Done() || !connection || !consent) return ErrMobileRoutedLoginUnavailable;
  return host_->runObserved(ctx, std::move(connection), std::move(consent), nullptr,
                            kMobileRoutedLoginTimeout, now_, std::move(observer));
}

}  // namespace csplocalpackage
