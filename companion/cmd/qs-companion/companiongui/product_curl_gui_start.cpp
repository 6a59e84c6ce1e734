// The developer page's start of a pinned-curl session over the running
// companion: its package's curl ports (product_curl_gui_package.cpp), the
// runtime manifest and the lazy native caller of the package.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "companion/cmd/qs-companion/commandbase/build_identity.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/companiongui/fresh_agent_guides.h"
#include "companion/cmd/qs-companion/companiongui/product_curl_gui_package.h"
#include "companion/cmd/qs-companion/companiongui/product_curl_gui_session.h"
#include "companion/cmd/qs-companion/companiongui/running_package.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/nativesession/native_caller.h"

namespace companiongui {
namespace {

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
  setPackageCurlPorts(*package, ports);
  ports.nativeCaller =
      [runRoot = packageRunRoot(*package), manifest = start.manifest, digest](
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
  ports.guide = productCurlFreshAgentGuide;
  productCurlStartRequest request{start.routeMode, start.relayAddress, start.lanPublicHost};
  auto session = startGUIProductCurlSessionWith(std::move(ports), std::move(request));
  if (!session) return base::Fail(session.error());
  return std::shared_ptr<guiProductCurlSession>(*session);
}

}  // namespace companiongui
