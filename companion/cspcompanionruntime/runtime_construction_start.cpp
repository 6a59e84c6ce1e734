// Steps 11 to 17 of the runtime's construction (runtime_construction.cpp):
// the start authorizer and service, with a control transport the start
// bridge, endpoint and link adapter, the Mobile detach coordinator and its
// recovery, and the lifecycle task.
#include <memory>
#include <utility>

#include "base/context.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspcompanionruntime/runtime_build.h"
#include "companion/cspendpointcatalog/mobile_detach_coordinator.h"
#include "companion/cspsessionhosts/cooperative_admission_authority.h"
#include "companion/cspstartapi/service.h"
#include "companion/cspstartapi/supervisor_authorizer.h"
#include "companion/cspstartbridge/bridge.h"
#include "companion/cspstartbridge/transport.h"
#include "companion/cspstartendpoint/endpoint.h"
#include "companion/cspstartlink/adapter.h"

namespace cspcompanionruntime {

void runtimePartDelete::operator()(cspstartapi::SupervisorAuthorizer* part) const { delete part; }
void runtimePartDelete::operator()(cspstartapi::Service* part) const { delete part; }
void runtimePartDelete::operator()(cspstartbridge::Bridge* part) const { delete part; }
void runtimePartDelete::operator()(cspstartendpoint::Endpoint* part) const { delete part; }
void runtimePartDelete::operator()(cspendpointcatalog::MobileDetachCoordinator* part) const {
  delete part;
}

std::shared_ptr<linkapi::OperationInterceptor> Runtime::startLink() const { return startLink_; }

void Runtime::closeStartServices() {
  if (startEndpoint_) startEndpoint_->Close();
  if (startAuth_) startAuth_->Close();
  if (admission_) admission_->close();
}

// From step 6: the emergency stop with `reason` (its result dropped), the
// start endpoint and authorizer closed, then `err`.
base::Error runtimeBuild::fail(std::string_view reason, base::Error err) {
  (void)r->supervisor_->EmergencyStop(reason);
  r->closeStartServices();
  return err;
}

base::Error runtimeBuild::buildStart(const cspvault::Store& vault,
                                     cspendpointcatalog::MobileDetachProductAdapter* product,
                                     cspstartbridge::ControlTransport* transport,
                                     cspendpointcatalog::MobileDetachStreamSource* detachStreams) {
  base::WallClock* wall = r->clocks_.wall;
  // 11. Make the start authorizer.
  auto auth = cspstartapi::NewSupervisorAuthorizer(r->supervisor_.get());
  if (!auth) return fail(kStopAuthorizerFailed, auth.error());
  r->startAuth_ = std::move(*auth);
  // 12. Make the start service.
  auto service = cspstartapi::New(r->startBroker_.get(), r->startAuth_.get());
  if (!service) return fail(kStopServiceFailed, cspstartapi::ErrDependencies);
  r->startAPI_ = std::move(*service);
  if (transport != nullptr) {
    // 13. Make the start bridge.
    Runtime* self = r.get();
    auto bridge = cspstartbridge::NewWithClock(r->startAPI_.get(), transport,
                                               [self] { return self->currentTime(); });
    if (!bridge) return fail(kStopBridgeFailed, cspstartbridge::ErrDependencies);
    r->startBridge_ = std::move(*bridge);
    // 14. Make the start endpoint.
    auto endpoint = cspstartendpoint::New(base::Context::Background(), r->startAPI_.get(),
                                          r->startBridge_.get());
    if (!endpoint) return fail(kStopEndpointFailed, endpoint.error());
    r->startEndpoint_ = std::move(*endpoint);
    // 15. Make the start link adapter.
    auto link = cspstartlink::New(r->startEndpoint_.get(), r->startAuth_.get());
    if (!link) return fail(kStopLinkFailed, cspstartlink::ErrConfiguration);
    r->startLink_ = std::move(*link);
  }
  // 16. Make and recover the Mobile detach coordinator, or require an open Mobile gate.
  if (product != nullptr) {
    auto coordinator = cspendpointcatalog::NewMobileDetachCoordinator(
        r->supervisor_, vault, detachStreams, product, [wall] { return wall->Now(); });
    if (!coordinator) return fail(kStopMobileControlFailed, coordinator.error());
    r->mobileControl_ = std::move(*coordinator);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kMobileRecoveryLimit,
                                           *r->clocks_.continuous);
    base::Error err = r->mobileControl_->Recover(&ctx);
    cancel();
    if (err) return fail(kStopMobileRecoveryFailed, err);
  } else if (r->supervisor_->MobileGateSnapshot().State !=
             attachsupervisor::MobileGateState::kOpen) {
    return fail(kStopMobileProductUnavailable, ErrMobileProductRequired);
  }
  // 17. Start the lifecycle task.
  std::unique_ptr<LifecycleTicker> ticker =
      r->clocks_.ticker ? r->clocks_.ticker() : NewLifecycleTicker(*r->clocks_.continuous);
  r->startLifecycle(std::move(ticker));
  return base::Error();
}

}  // namespace cspcompanionruntime
