#include "companion/cspsessionhosts/product_curl_endpoint_catalog.h"

namespace cspsessionhosts {
namespace {

class endpointCatalog final : public EndpointCatalogManager {
 public:
  explicit endpointCatalog(std::shared_ptr<cspendpointapi::Manager> manager)
      : manager_(std::move(manager)) {}

  linkapi::InterceptResult Intercept(const base::Context& ctx, const linkapi::Call& call,
                                     linkapi::SystemTime now,
                                     const linkapi::CallDeadline& deadline) override {
    return manager_->Intercept(ctx, call, now, deadline);
  }
  base::Result<std::unique_ptr<linkapi::ResponseDeliveryCommit>> PrepareResponseDelivery(
      const base::Context& ctx, const linkapi::Call& call, std::string_view response) override {
    return manager_->PrepareResponseDelivery(ctx, call, response);
  }
  void ChannelClosed(const linkapi::ApplicationBinding& binding) override {
    manager_->ChannelClosed(binding);
  }
  base::Error Publish(std::string_view endpointType, std::string_view availability,
                      std::string_view reason, const attachsupervisor::AttachmentID& attachment,
                      const attachsupervisor::BootGeneration& boot, base::WallTime at) override {
    auto event =
        manager_->Publish(attachment.bytes(), boot.bytes(), endpointType, availability, reason, at);
    return event ? base::Error() : event.error();
  }

 private:
  const std::shared_ptr<cspendpointapi::Manager> manager_;
};

}  // namespace

std::shared_ptr<EndpointCatalogManager> productCurlEndpointCatalog(
    std::shared_ptr<cspendpointapi::Manager> manager) {
  if (!manager) return nullptr;
  return std::make_shared<endpointCatalog>(std::move(manager));
}

}  // namespace cspsessionhosts
