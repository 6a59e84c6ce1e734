// The endpoint catalog manager of cspendpointapi as the host's
// EndpointCatalogManager.
//
// Publish passes the availability change to the Manager (which also drops
// every challenge issued for an older catalog state); an availability that
// did not change answers the host's ErrAvailabilityUnchanged, which serving
// does not count as a failure. Interceptor is the Manager itself: it claims
// the four endpoint catalog operations, prepares the delivery of the
// responses that carry a challenge, and is told when a channel closes (the
// server tells the dispatcher, which tells the chain), dropping that
// channel's challenges.
//
//   auto manager = cspendpointapi::New(store, readiness);
//   config.EndpointCatalog = *cspapplicationruntime::EndpointCatalogOf(*manager);
#pragma once

#include <memory>

#include "companion/cspapplicationruntime/host.h"
#include "companion/cspendpointapi/manager.h"
#include "companion/linkapi/call.h"

namespace cspapplicationruntime {

class managerCatalog final : public EndpointCatalogManager {
 public:
  explicit managerCatalog(std::shared_ptr<cspendpointapi::Manager> manager)
      : manager_(std::move(manager)) {}
  base::Error Publish(const attachsupervisor::AttachmentID& attachment,
                      const attachsupervisor::BootGeneration& boot, std::string_view endpoint,
                      std::string_view state, std::string_view reason, base::WallTime at) override;
  std::shared_ptr<linkapi::OperationInterceptor> Interceptor() override { return manager_; }

 private:
  std::shared_ptr<cspendpointapi::Manager> manager_;
};

// ErrHostConfiguration without a manager.
base::Result<std::shared_ptr<EndpointCatalogManager>> EndpointCatalogOf(
    std::shared_ptr<cspendpointapi::Manager> manager);

}  // namespace cspapplicationruntime
