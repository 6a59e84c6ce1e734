// Steps 8 to 10 of the runtime's construction (runtime_construction.cpp):
// the endpoint readiness, the endpoint catalog API manager, the curl
// endpoint catalog, the Mobile detach streams and the join approval table.
#include <memory>
#include <utility>

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspapplicationruntime/readiness.h"
#include "companion/cspcompanionrecords/runtime_mobile_detach_streams.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspcompanionruntime/runtime_build.h"
#include "companion/cspendpointapi/manager.h"
#include "companion/cspsessionhosts/join_approvals.h"
#include "companion/cspsessionhosts/product_curl_endpoint_catalog.h"

namespace cspcompanionruntime {
namespace {

// The application layer's endpoint readiness as the endpoint API asks it.
class readinessLinearizer final : public cspendpointapi::ReadinessLinearizer {
 public:
  explicit readinessLinearizer(std::shared_ptr<cspapplicationruntime::EndpointReadiness> readiness)
      : readiness_(std::move(readiness)) {}

  base::Result<std::unique_ptr<cspendpointapi::ConfirmationFinalizationLease>>
  AcquireConfirmationFinalization(const base::Context& ctx, const cspendpointapi::Binding& binding,
                                  const cspendpointcatalog::Snapshot& snapshot,
                                  base::WallTime now) override {
    auto lease =
        readiness_->AcquireConfirmationFinalization(ctx, channelBinding(binding), snapshot, now);
    if (!lease) return base::Fail(lease.error());
    return std::unique_ptr<cspendpointapi::ConfirmationFinalizationLease>(
        std::make_unique<finalization>(std::move(*lease)));
  }
  base::Result<bool> MobileDetachReadiness(const base::Context& ctx,
                                           const cspendpointapi::Binding& binding,
                                           const cspendpointcatalog::Snapshot& snapshot) override {
    return readiness_->MobileDetachReadiness(ctx, channelBinding(binding), snapshot);
  }

 private:
  class finalization final : public cspendpointapi::ConfirmationFinalizationLease {
   public:
    explicit finalization(std::shared_ptr<cspapplicationruntime::FinalizationLease> lease)
        : lease_(std::move(lease)) {}
    void Release() override {
      if (lease_) lease_->Release();
    }

   private:
    std::shared_ptr<cspapplicationruntime::FinalizationLease> lease_;
  };

  static cspapplicationruntime::EndpointChannelBinding channelBinding(
      const cspendpointapi::Binding& b) {
    return {b.AttachmentID,   b.GrantVersion,  b.EffectiveGrantHash,
            b.BootGeneration, b.ChannelSlotID, b.ChannelGeneration};
  }

  std::shared_ptr<cspapplicationruntime::EndpointReadiness> readiness_;
};

}  // namespace

void runtimePartDelete::operator()(cspcompanionrecords::runtimeMobileDetachStreams* part) const {
  delete part;
}
void runtimePartDelete::operator()(cspsessionhosts::joinApprovalTable* part) const { delete part; }

cspendpointcatalog::MobileDetachStreamSource& Runtime::mobileDetachStreams() {
  return *detachStreams_;
}

base::Error runtimeBuild::buildEndpoints(const cspvault::Store& vault,
                                         cspendpointcatalog::MobileDetachProductAdapter* product,
                                         cspstartbridge::ControlTransport* transport, int maximum) {
  // 8. Make the endpoint readiness.
  auto direct = cspapplicationruntime::SupervisorReadiness(r->supervisor_);
  if (!direct) return fail(kStopReadinessFailed, ErrEndpointReadinessSupervisor);
  auto readiness = std::make_shared<readinessLinearizer>(
      std::make_shared<cspapplicationruntime::EndpointReadiness>(std::move(direct),
                                                                 product != nullptr));
  // 9. Make the endpoint catalog API manager.
  base::WallClock* wall = r->clocks_.wall;
  auto endpointAPI =
      cspendpointapi::NewWithClock(vault, std::move(readiness), [wall] { return wall->Now(); });
  if (!endpointAPI) return fail(kStopCatalogFailed, cspendpointapi::ErrManagerConfiguration);
  r->endpointAPI_ = std::move(*endpointAPI);
  // 10. Make the curl endpoint catalog, the Mobile detach streams and the join
  // approval table.
  r->endpointCatalog_ = cspsessionhosts::productCurlEndpointCatalog(r->endpointAPI_);
  r->detachStreams_ = std::make_unique<cspcompanionrecords::runtimeMobileDetachStreams>(
      r->supervisor_, r->endpointAPI_, [wall] { return wall->Now(); });
  r->joinApprovals_ = std::make_unique<cspsessionhosts::joinApprovalTable>(maximum, r->supervisor_,
                                                                           *r->clocks_.continuous);
  return buildStart(vault, product, transport, r->detachStreams_.get());
}

}  // namespace cspcompanionruntime
