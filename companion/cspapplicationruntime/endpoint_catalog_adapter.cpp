#include "companion/cspapplicationruntime/endpoint_catalog_adapter.h"

#include "companion/cspendpointcatalog/vault.h"

namespace cspapplicationruntime {

base::Error managerCatalog::Publish(const attachsupervisor::AttachmentID& attachment,
                                    const attachsupervisor::BootGeneration& boot,
                                    std::string_view endpoint, std::string_view state,
                                    std::string_view reason, base::WallTime at) {
  auto event = manager_->Publish(attachment.bytes(), boot.bytes(), endpoint, state, reason, at);
  if (event) return {};
  if (base::Is(event.error(), cspendpointcatalog::ErrAvailabilityUnchanged))
    return ErrAvailabilityUnchanged;
  return event.error();
}

base::Result<std::shared_ptr<EndpointCatalogManager>> EndpointCatalogOf(
    std::shared_ptr<cspendpointapi::Manager> manager) {
  if (!manager) return base::Fail(ErrHostConfiguration);
  return std::shared_ptr<EndpointCatalogManager>(
      std::make_shared<managerCatalog>(std::move(manager)));
}

}  // namespace cspapplicationruntime
