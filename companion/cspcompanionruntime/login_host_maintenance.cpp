// The maintenance continuations as the Login host's own bindings ask them:
// none, or a runtime's continuation store asked afresh for each Login and
// channel.
#include "companion/cspcompanionruntime/login_host_bindings.h"

#include <utility>

#include "companion/cspapplicationlink/action_policy.h"
#include "companion/cspapplicationlink/call_action_policy.h"
#include "companion/cspsessionhosts/maintenance_login_access.h"

namespace cspcompanionruntime {

namespace {

class noMaintenance final : public LoginHostMaintenance {
 public:
  cspsessionhosts::continuedLogin continuedLoginAccess(
      base::WallTime, const csploginflow::OfferSummary&,
      const cspsessionhosts::CooperativeCandidateOverview&) override {
    return {};
  }
  base::Result<std::shared_ptr<cspapplicationlink::CallActionPolicy>> maintenanceActionPolicy(
      const base::Context&, const base::Context&,
      std::shared_ptr<cspsessionhosts::maintenanceActionConfirmer>,
      const attachsupervisor::CommittedApplicationBinding&) override {
    return std::shared_ptr<cspapplicationlink::CallActionPolicy>();
  }
};

// A runtime's continuations, asked afresh for each Login and channel.
class storeMaintenance final : public LoginHostMaintenance {
 public:
  storeMaintenance(std::weak_ptr<cspsessionhosts::SessionHostRuntime> runtime,
                   std::weak_ptr<cspsessionhosts::maintenanceContinuationStore> store)
      : runtime_(std::move(runtime)), store_(std::move(store)) {}

  cspsessionhosts::continuedLogin continuedLoginAccess(
      base::WallTime now, const csploginflow::OfferSummary& summary,
      const cspsessionhosts::CooperativeCandidateOverview& candidate) override {
    auto runtime = runtime_.lock();
    auto store = store_.lock();
    auto supervisor = runtime ? runtime->supervisor() : nullptr;
    if (!store || !supervisor)
      return {csplocalaccess::Session{}, true,
              cspsessionhosts::ErrMaintenanceContinuationUnavailable};
    return ::cspsessionhosts::continuedLoginAccess(*store, *supervisor, now, summary, candidate);
  }

  base::Result<std::shared_ptr<cspapplicationlink::CallActionPolicy>> maintenanceActionPolicy(
      const base::Context& ctx, const base::Context& policyCtx,
      std::shared_ptr<cspsessionhosts::maintenanceActionConfirmer> confirmer,
      const attachsupervisor::CommittedApplicationBinding& binding) override {
    auto runtime = runtime_.lock();
    auto store = store_.lock();
    if (!runtime || !store)
      return base::Fail(cspsessionhosts::ErrMaintenanceContinuationUnavailable);
    auto policy = ::cspsessionhosts::maintenanceActionPolicy(*runtime, *store, ctx, policyCtx,
                                                             std::move(confirmer), binding);
    if (!policy) return base::Fail(policy.error());
    return std::shared_ptr<cspapplicationlink::CallActionPolicy>(std::move(*policy));
  }

 private:
  const std::weak_ptr<cspsessionhosts::SessionHostRuntime> runtime_;
  const std::weak_ptr<cspsessionhosts::maintenanceContinuationStore> store_;
};

}  // namespace

std::shared_ptr<LoginHostMaintenance> NoLoginHostMaintenance() {
  static const auto none = std::make_shared<noMaintenance>();
  return none;
}

std::shared_ptr<LoginHostMaintenance> NewLoginHostMaintenance(
    std::weak_ptr<cspsessionhosts::SessionHostRuntime> runtime,
    std::weak_ptr<cspsessionhosts::maintenanceContinuationStore> store) {
  return std::make_shared<storeMaintenance>(std::move(runtime), std::move(store));
}

}  // namespace cspcompanionruntime
