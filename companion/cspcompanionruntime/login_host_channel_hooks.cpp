// The channel callbacks of the Login host's own bindings
// (login_host_bindings.h): local access, customer runtime and its lease,
// the connection receipt and the maintenance action policy.
#include "companion/cspcompanionruntime/login_host_channel_hooks.h"

#include <string>
#include <utility>

#include "companion/cspapplicationlink/call_action_policy.h"
#include "companion/cspcompanionrecords/customer_runtime_application.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspcompanionruntime/login_host_bindings.h"
#include "companion/cspcompanionruntime/login_host_customer_ports.h"
#include "companion/cspsessionhosts/local_access_record.h"
#include "companion/cspsessionhosts/maintenance_action_confirmer.h"
#include "companion/cspsessionhosts/maintenance_continuation_error.h"
#include "companion/linkapi/call.h"

namespace cspcompanionruntime {

namespace {

cspcustomeraccess::LocalSession customerSession(const csplocalaccess::Session& s) {
  return {{s.Policy.Agent, s.Policy.Media}, s.ConnectionLabel, s.ConnectionReceipt};
}

cspcustomeraccess::LocalAccessReader customerReader(csplocalaccess::Reader reader) {
  return [reader = std::move(reader)]() -> base::Result<cspcustomeraccess::LocalSession> {
    auto s = reader();
    if (!s) return base::Fail(s.error());
    return customerSession(*s);
  };
}

}  // namespace

LoginHostHooks loginHostChannelHooks(
    LoginApplicationHost& host, std::shared_ptr<LoginHostMaintenance> maintenance,
    std::shared_ptr<const cspcompanionrecords::InstallationGrantPreparation> installation) {
  const std::weak_ptr<LoginApplicationHost> weak = host.weak_from_this();
  auto customer = std::make_shared<cspcompanionrecords::CustomerApplicationRuntime>(
      loginHostCustomerPorts(host.runtime()), std::move(installation));
  LoginHostHooks h;
  h.LocalAccess = cspapplicationruntime::LocalAccessCallback(
      [weak](const base::Context& ctx, const attachsupervisor::CommittedApplicationBinding& binding)
          -> base::Result<cspcustomeraccess::LocalAccessReader> {
        auto host = weak.lock();
        if (!host) return base::Fail(csplocalaccess::ErrSessionPolicyUnavailable);
        const std::string* stream = ctx.Value(mobileOwnerStreamContextKey);
        auto reader = host->runtime().localAccess().bindLocalAccess(
            !host->viaMobile(), stream ? *stream : std::string(), binding);
        if (!reader) return base::Fail(reader.error());
        return customerReader(std::move(*reader));
      });
  h.CustomerRuntime = [weak, customer](const base::Context& ctx,
                                       const std::shared_ptr<cspcarrier::Conn>& conn,
                                       const std::shared_ptr<csplogin::SecureChannel>& secure,
                                       const attachsupervisor::CommittedApplicationBinding& binding,
                                       const cspcustomeraccess::LocalAccessReader& reader)
      -> base::Result<std::shared_ptr<cspcustomeraccess::Owner>> {
    auto host = weak.lock();
    if (!host) return base::Fail(cspcompanionrecords::ErrRuntimeAuthorityUnavailable);
    return customer->initializeCustomerApplication(ctx, conn.get(), secure.get(), reader,
                                                   host->requireCustomerRuntime(), binding,
                                                   host->companion(), host->receiptPrivate());
  };
  h.RuntimeLease =
      [weak, customer](
          const base::Context& ctx, const attachsupervisor::CommittedApplicationBinding& binding,
          const cspapplication::RuntimeLeaseRequest& request) -> base::Result<base::Bytes> {
    auto host = weak.lock();
    if (!host) return base::Fail(cspcompanionrecords::ErrRuntimeAuthorityUnavailable);
    auto* runtime = &host->runtime();
    cspcustomeraccess::LocalAccessReader reader =
        [runtime, binding]() -> base::Result<cspcustomeraccess::LocalSession> {
      auto s = runtime->localAccess().readBoundLocalAccess(binding);
      if (!s) return base::Fail(s.error());
      return customerSession(*s);
    };
    auto response = customer->renewCustomerApplication(ctx, request.Lease, binding, reader);
    if (!response) return base::Fail(response.error());
    return base::Bytes(response->begin(), response->end());
  };
  h.ConnectionReceipt = loginHostConnectionReceipt(weak);
  h.ActionPolicy = cspapplicationruntime::ActionPolicyCallback(
      [weak, maintenance = std::move(maintenance)](
          const base::Context& ctx, const base::Context& policyCtx,
          const attachsupervisor::CommittedApplicationBinding& binding)
          -> base::Result<std::shared_ptr<cspapplicationlink::CallActionPolicy>> {
        auto host = weak.lock();
        if (!host) return base::Fail(cspsessionhosts::ErrMaintenanceContinuationUnavailable);
        return maintenance->maintenanceActionPolicy(
            ctx, policyCtx,
            std::dynamic_pointer_cast<cspsessionhosts::maintenanceActionConfirmer>(host->caller()),
            binding);
      });
  return h;
}

}  // namespace cspcompanionruntime
