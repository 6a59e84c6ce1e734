// The runtime and host steps of a product connection run
// (product_connection_run_hosts.h).
#include "companion/csplocalpackage/product_connection_run_hosts.h"

#include <utility>

#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspsessionhosts/join_host.h"
#include "companion/cspsessionhosts/maintenance_join_admission.h"
#include "companion/linkapi/call.h"

namespace csplocalpackage {

std::shared_ptr<cspsessionhosts::maintenanceJoinAdmission> newProductRunAdmission(
    cspcompanionruntime::Runtime& runtime,
    const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection,
    const std::shared_ptr<linkapi::Caller>& caller) {
  return std::make_shared<cspsessionhosts::maintenanceJoinAdmission>(
      runtime.continuations(), connection,
      std::dynamic_pointer_cast<cspsessionhosts::maintenanceContinuationConfirmer>(caller));
}

base::Error authenticateProductRunAdmission(cspsessionhosts::maintenanceJoinAdmission& admission,
                                            const base::Context& ctx, base::ByteView intent,
                                            base::WallTime now, const cspidentity::Binding& agent) {
  return admission.authenticate(ctx, intent, now, agent);
}

void closeProductRunAdmission(cspsessionhosts::maintenanceJoinAdmission& admission) {
  admission.close();
}

cspsupervisor::VaultPersistence* productRunPersistence(
    const cspcompanionruntime::Runtime& runtime) {
  return runtime.persistence();
}

void closeProductRunJoinHost(cspcompanionruntime::Runtime* runtime,
                             cspsessionhosts::JoinHost& host) {
  host.closeRuntime();
  if (runtime) runtime->unregisterOwned(&host);
}

void closeProductRunLoginHost(cspcompanionruntime::Runtime* runtime,
                              cspcompanionruntime::LoginApplicationHost& host) {
  host.closeRuntime();
  if (runtime) runtime->unregisterOwned(&host);
}

base::Result<cspsessionhosts::JoinEnrollmentResult> runProductJoin(
    cspsessionhosts::JoinHost& host, const std::shared_ptr<cspcarrier::Conn>& connection,
    cspsessionhosts::JoinEnrollmentConfig config) {
  return host.Run(connection, std::move(config));
}

base::Error runProductPreparedReconciliation(cspsessionhosts::JoinHost& host,
                                             const std::shared_ptr<cspcarrier::Conn>& connection,
                                             cspsessionhosts::JoinEnrollmentConfig config) {
  return host.RunPreparedReconciliation(connection, std::move(config));
}

base::Error runProductPostJoinLogin(cspcompanionruntime::LoginApplicationHost& host,
                                    const base::Context& ctx,
                                    cspsessionhosts::LocalLoginConsent prompt,
                                    std::chrono::nanoseconds timeout,
                                    std::function<base::WallTime()> clock,
                                    const attachsupervisor::AttachmentID& attachment,
                                    std::function<base::Error()> readiness) {
  return host.runPostJoinObserved(ctx, std::move(prompt), nullptr, timeout, std::move(clock),
                                  attachment, std::move(readiness));
}

}  // namespace csplocalpackage
