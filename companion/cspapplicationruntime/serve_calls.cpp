// Host::newServeCalls: the agent call service of one committed channel, its
// customer runtime and catalog availability, and the dispatcher over it.
#include "companion/cspapplicationruntime/serve_internal.h"

#include <chrono>

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/attachsupervisor/login_adoption.h"
#include "companion/cspapplicationlink/call_action_policy.h"
#include "companion/cspapplicationlink/dispatcher.h"
#include "companion/cspapplicationruntime/host.h"
#include "companion/linkapi/call.h"
#include "companion/linkapi/service.h"

namespace cspapplicationruntime {
namespace {

linkapi::SystemTime systemTimeOf(base::WallTime t) {
  auto ms = t.UnixMillis();
  if (!ms) return linkapi::SystemTime{};
  return linkapi::SystemTime(std::chrono::milliseconds(*ms));
}

}  // namespace

base::Result<serveCalls> Host::newServeCalls(const serveCallsRequest& request) const {
  const attachsupervisor::CommittedApplicationBinding& binding = request.binding;
  const std::function<base::WallTime()>& maintenance = request.maintenance;
  const std::optional<cspcustomeraccess::LocalSession>& local = request.local;
  const std::shared_ptr<cspcustomeraccess::Owner>& owner = request.owner;
  const std::shared_ptr<cspapplicationlink::CallActionPolicy>& policy = request.policy;
  linkapi::ServiceConfig sc;
  sc.EndpointType = endpointType_;
  sc.EndpointID = endpointID_;
  sc.SessionID = request.sessionID;
  sc.ExpiresAt = systemTimeOf(request.expiry);
  sc.GrantVersion = static_cast<std::int64_t>(binding.Snapshot.GrantVersion);
  sc.SequenceBase = request.sequenceBase;
  sc.Capabilities = binding.Capabilities;
  sc.Caller = caller_;
  sc.Interceptor = request.interceptor;
  sc.EffectiveGrantHash = binding.Snapshot.EffectiveGrantHash;
  const linkapi::Clock serviceClock = [maintenance] { return systemTimeOf(maintenance()); };
  auto service = local ? linkapi::NewLocallyRestrictedBoundServiceWithOwnerClock(
                             sc, serviceClock, *local, request.bound)
                       : linkapi::newServiceWithClock(sc, serviceClock);
  if (!service) return base::Fail(service.error());
  if (owner) {
    if (auto err = (*service)->BindCustomerRuntime(owner)) return base::Fail(err);
  }
  if (endpointCatalog_) {
    base::Error err = endpointCatalog_->Publish(binding.Snapshot.AttachmentID,
                                                binding.Snapshot.BootGeneration, catalogEndpoint_,
                                                "available", "transport_restored", request.start);
    if (err && !base::Is(err, ErrAvailabilityUnchanged)) return base::Fail(err);
  }
  auto dispatcher =
      policy
          ? cspapplicationlink::Dispatcher::NewWithActionPolicy(
                *service, &supervisor_->OperationJournal(), supervisor_.get(), maintenance, policy)
          : cspapplicationlink::Dispatcher::New(*service, &supervisor_->OperationJournal(),
                                                supervisor_.get(), maintenance);
  if (!dispatcher) return base::Fail(dispatcher.error());
  return serveCalls{*service, *dispatcher};
}

}  // namespace cspapplicationruntime
