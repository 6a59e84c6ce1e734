// The developer page's start of a pinned-curl session over the running
// companion: its package's curl ports, the runtime manifest and the lazy
// native caller of the package.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "companion/cmd/qs-companion/commandbase/build_identity.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/companiongui/fresh_agent_guides.h"
#include "companion/cmd/qs-companion/companiongui/product_curl_gui_session.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/nativesession/native_caller.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/package_curl_ports.h"
#include "companion/cspsessionhosts/maintenance_grant.h"
#include "companion/cspsessionhosts/product_curl_host.h"

namespace companiongui {
namespace {

// The host over the open package: the package's curl ports live as long as
// the host.
class packageCurlHost final : public productCurlHostPort {
 public:
  packageCurlHost(std::unique_ptr<csplocalpackage::packageCurlPorts> ports,
                  std::shared_ptr<cspsessionhosts::ProductCurlHost> host)
      : ports_(std::move(ports)), host_(std::move(host)) {}
  base::Result<cspsessionhosts::ProductCurlPublication> Issue(const base::Context& ctx) override {
    return host_->Issue(ctx);
  }
  base::Error Close() override { return host_->Close(); }
  base::Error Wait() override { return host_->Wait(); }

 private:
  std::unique_ptr<csplocalpackage::packageCurlPorts> ports_;
  std::shared_ptr<cspsessionhosts::ProductCurlHost> host_;
};

// The package's lazy native caller as a curl application's caller.
class lazyCurlCaller final : public cspsessionhosts::ProductCurlCaller {
 public:
  explicit lazyCurlCaller(std::shared_ptr<nativesession::lazyProductNativeCaller> caller)
      : caller_(std::move(caller)) {}
  base::Result<std::string> Call(const base::Context& ctx, std::string_view requestID,
                                 std::string_view category, linkapi::SystemTime deadline,
                                 std::string_view request) override {
    return caller_->Call(ctx, requestID, category, deadline, request);
  }
  base::Error Close() override { return caller_->Close(); }

 private:
  std::shared_ptr<nativesession::lazyProductNativeCaller> caller_;
};

const cspsessionhosts::MaintenanceConsentBuilders& packageConsentBuilders() {
  static const cspsessionhosts::MaintenanceConsentBuilders builders;
  return builders;
}

}  // namespace

base::Result<std::shared_ptr<guiProductCurlSession>> startGUIProductCurlSession(
    const guiModeStart& start) {
  const std::shared_ptr<commandbase::runningCompanion> running = start.running;
  if (!running || !running->product || start.manifest.empty())
    return base::Fail(ErrCurlGUIListener);
  const std::string digest(commandbase::buildIdentity().artifactSet);
  csplocalpackage::LocalPackage* package = running->product.get();
  productCurlSessionPorts ports;
  if (nativepackage::validProductSHA256(digest)) {
    ports.verify = [manifest = start.manifest, digest]() -> base::Error {
      auto verified = nativepackage::verifyProductNativePackage(manifest, digest);
      return verified ? base::Error() : verified.error();
    };
  }
  // The running companion outlives the session: the page closes the session
  // before the companion.
  ports.maintenanceTime = [package] { return package->MaintenanceTime(); };
  ports.builders = &packageConsentBuilders();
  ports.nativeCaller =
      [runRoot = package->RunRoot(), manifest = start.manifest, digest](
          base::WallTime expiry, std::vector<std::string> capabilities,
          cspsessionhosts::ProductCurlClock now) -> cspsessionhosts::ProductCurlCallerBuild {
    nativesession::productNativeCallerConfig config;
    config.RunRoot = runRoot;
    config.Manifest = manifest;
    config.ManifestHash = digest;
    config.ExpiresAt = expiry;
    config.Capabilities = std::move(capabilities);
    config.Now = std::move(now);
    auto caller = nativesession::newLazyProductNativeCaller(std::move(config));
    if (!caller) return {nullptr, caller.error()};
    return {std::make_shared<lazyCurlCaller>(*caller), {}};
  };
  ports.startHost = [package](const base::Context& ctx, cspsessionhosts::ProductCurlConfig config)
      -> base::Result<std::shared_ptr<productCurlHostPort>> {
    auto curlPorts = std::make_unique<csplocalpackage::packageCurlPorts>(*package);
    auto host = cspsessionhosts::StartProductCurlHost(curlPorts.get(), packageConsentBuilders(),
                                                      ctx, std::move(config));
    if (!host) return base::Fail(host.error());
    return std::shared_ptr<productCurlHostPort>(
        std::make_shared<packageCurlHost>(std::move(curlPorts), *host));
  };
  ports.guide = productCurlFreshAgentGuide;
  productCurlStartRequest request{start.routeMode, start.relayAddress, start.lanPublicHost};
  auto session = startGUIProductCurlSessionWith(std::move(ports), std::move(request));
  if (!session) return base::Fail(session.error());
  return std::shared_ptr<guiProductCurlSession>(*session);
}

}  // namespace companiongui
