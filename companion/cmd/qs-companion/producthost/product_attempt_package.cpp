#include "companion/cmd/qs-companion/producthost/product_attempt.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "companion/cmd/qs-companion/productbootstrap/product_bootstrap.h"
#include "companion/cspcompanionrecords/connection_info_publication.h"
#include "companion/csplocalpackage/local_package.h"

namespace producthost {
namespace {

using cspcompanionrecords::ConnectionInfoPublication;
using cspsessionhosts::ProductRunConfig;

class localPackagePort final : public productAttemptPackage {
 public:
  explicit localPackagePort(csplocalpackage::LocalPackage& p) : p_(p) {}
  base::Result<ConnectionInfoPublication> PrepareProductConnection(
      const base::Context& ctx) override {
    return p_.PrepareProductConnection(ctx);
  }
  bool AbandonPreparedProductConnection(const ConnectionInfoPublication& publication) override {
    return p_.AbandonPreparedProductConnection(publication);
  }
  base::Result<base::WallTime> RegistryTime() const override { return p_.RegistryTime(); }
  std::string RunRoot() const override { return p_.RunRoot(); }
  base::Error RunProductConnectionObserved(const base::Context& ctx,
                                           std::function<base::Error()> relayOpened,
                                           std::function<base::Error()> published,
                                           std::function<base::Error()> ready,
                                           ProductRunConfig config) override {
    return p_.RunProductConnectionObserved(ctx, std::move(relayOpened), std::move(published),
                                           std::move(ready), std::move(config));
  }
  productbootstrap::ServeFunc RegistryBootstrapHandler(const base::Context& ctx,
                                                       const ProductRunConfig& run) override {
    if (!p_.registrySetupOwnerCurrent(ctx)) return {};
    return [&p = p_, run](const base::Context& serveCtx, bool isPublic,
                          cspbootstrap::ServerConfig config) {
      return p.ServeProductRegistryBootstrap(serveCtx, isPublic, std::move(config), run);
    };
  }

 private:
  csplocalpackage::LocalPackage& p_;
};

}  // namespace

std::unique_ptr<productAttemptPackage> localPackageAttemptPort(
    csplocalpackage::LocalPackage& package) {
  return std::make_unique<localPackagePort>(package);
}

}  // namespace producthost
