#include "companion/cmd/qs-companion/companiongui/product_curl_gui_package.h"

#include <memory>
#include <utility>

#include "companion/cmd/qs-companion/companiongui/product_curl_gui_session.h"
#include "companion/cmd/qs-companion/companiongui/running_package.h"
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

const cspsessionhosts::MaintenanceConsentBuilders& packageConsentBuilders() {
  static const cspsessionhosts::MaintenanceConsentBuilders builders;
  return builders;
}

}  // namespace

void setPackageCurlPorts(csplocalpackage::LocalPackage& package, productCurlSessionPorts& ports) {
  csplocalpackage::LocalPackage* p = &package;
  ports.maintenanceTime = [p] { return packageMaintenanceTime(*p); };
  ports.builders = &packageConsentBuilders();
  ports.startHost = [p](const base::Context& ctx, cspsessionhosts::ProductCurlConfig config)
      -> base::Result<std::shared_ptr<productCurlHostPort>> {
    auto curlPorts = std::make_unique<csplocalpackage::packageCurlPorts>(*p);
    auto host = cspsessionhosts::StartProductCurlHost(curlPorts.get(), packageConsentBuilders(),
                                                      ctx, std::move(config));
    if (!host) return base::Fail(host.error());
    return std::shared_ptr<productCurlHostPort>(
        std::make_shared<packageCurlHost>(std::move(curlPorts), *host));
  };
}

}  // namespace companiongui
