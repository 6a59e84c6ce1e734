// The runtime's endpoint catalog as the Login host's application host sees it.
#include "companion/cspcompanionruntime/login_host_catalog.h"

#include <string_view>
#include <utility>

#include "companion/cspapplicationruntime/host.h"
#include "companion/cspendpointcatalog/vault.h"
#include "companion/cspsessionhosts/product_curl_application.h"

namespace cspcompanionruntime {

namespace {

// The runtime's endpoint catalog manager as the application host publishes
// through it and stands it in front of the channel's calls.
class catalogAdapter final : public cspapplicationruntime::EndpointCatalogManager {
 public:
  explicit catalogAdapter(std::shared_ptr<cspsessionhosts::EndpointCatalogManager> manager)
      : manager_(std::move(manager)) {}
  base::Error Publish(const attachsupervisor::AttachmentID& attachment,
                      const attachsupervisor::BootGeneration& boot, std::string_view endpoint,
                      std::string_view state, std::string_view reason, base::WallTime at) override {
    base::Error err = manager_->Publish(endpoint, state, reason, attachment, boot, at);
    if (base::Is(err, cspendpointcatalog::ErrAvailabilityUnchanged))
      return cspapplicationruntime::ErrAvailabilityUnchanged;
    return err;
  }
  std::shared_ptr<linkapi::OperationInterceptor> Interceptor() override { return manager_; }

 private:
  std::shared_ptr<cspsessionhosts::EndpointCatalogManager> manager_;
};

}  // namespace

std::shared_ptr<cspapplicationruntime::EndpointCatalogManager> loginHostEndpointCatalog(
    std::shared_ptr<cspsessionhosts::EndpointCatalogManager> manager) {
  return std::make_shared<catalogAdapter>(std::move(manager));
}

}  // namespace cspcompanionruntime
