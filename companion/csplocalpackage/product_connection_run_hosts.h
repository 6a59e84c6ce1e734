// What a product connection run (product_connection_run.cpp) asks of the
// runtime and of its Join and Login hosts, kept apart so the run's own steps
// compile without the runtime's and the hosts' definitions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspsessionhosts/login_host_types.h"

namespace attachsupervisor {
struct AttachmentID;
}  // namespace attachsupervisor
namespace cspcarrier {
class Conn;
}  // namespace cspcarrier
namespace cspcompanionrecords {
struct activeProductConnection;
}  // namespace cspcompanionrecords
namespace cspcompanionruntime {
class LoginApplicationHost;
class Runtime;
}  // namespace cspcompanionruntime
namespace cspidentity {
struct Binding;
}  // namespace cspidentity
namespace cspsessionhosts {
class JoinHost;
struct JoinEnrollmentConfig;
struct JoinEnrollmentResult;
class maintenanceJoinAdmission;
}  // namespace cspsessionhosts
namespace cspsupervisor {
class VaultPersistence;
}  // namespace cspsupervisor
namespace linkapi {
class Caller;
}  // namespace linkapi

namespace csplocalpackage {

// The run's maintenance Join admission over the runtime's continuations for
// `connection`, with `caller` as its notice when it confirms continuations.
std::shared_ptr<cspsessionhosts::maintenanceJoinAdmission> newProductRunAdmission(
    cspcompanionruntime::Runtime& runtime,
    const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection,
    const std::shared_ptr<linkapi::Caller>& caller);
// The admission's authenticate and close (maintenance_join_admission.h).
base::Error authenticateProductRunAdmission(cspsessionhosts::maintenanceJoinAdmission& admission,
                                            const base::Context& ctx, base::ByteView intent,
                                            base::WallTime now, const cspidentity::Binding& agent);
void closeProductRunAdmission(cspsessionhosts::maintenanceJoinAdmission& admission);

// The runtime's vault persistence; null when it has none.
cspsupervisor::VaultPersistence* productRunPersistence(const cspcompanionruntime::Runtime& runtime);

// Closes a host of the run and, with a runtime, takes it off the runtime's
// owned set.
void closeProductRunJoinHost(cspcompanionruntime::Runtime* runtime,
                             cspsessionhosts::JoinHost& host);
void closeProductRunLoginHost(cspcompanionruntime::Runtime* runtime,
                              cspcompanionruntime::LoginApplicationHost& host);

// The Join host's enrolment and prepared reconciliation on `connection`.
base::Result<cspsessionhosts::JoinEnrollmentResult> runProductJoin(
    cspsessionhosts::JoinHost& host, const std::shared_ptr<cspcarrier::Conn>& connection,
    cspsessionhosts::JoinEnrollmentConfig config);
base::Error runProductPreparedReconciliation(cspsessionhosts::JoinHost& host,
                                             const std::shared_ptr<cspcarrier::Conn>& connection,
                                             cspsessionhosts::JoinEnrollmentConfig config);

// The Login host's post-join Login of `attachment` with `readiness` as its
// readiness observer and no offer observer.
base::Error runProductPostJoinLogin(cspcompanionruntime::LoginApplicationHost& host,
                                    const base::Context& ctx,
                                    cspsessionhosts::LocalLoginConsent prompt,
                                    std::chrono::nanoseconds timeout,
                                    std::function<base::WallTime()> clock,
                                    const attachsupervisor::AttachmentID& attachment,
                                    std::function<base::Error()> readiness);

}  // namespace csplocalpackage
