// The channel callbacks of the Login host's own bindings, as
// NewLoginHostBindings hands them to every host it binds (the header note of
// login_host_bindings.h tells what each does).
#pragma once

#include <memory>

#include "companion/cspapplicationruntime/host.h"

namespace cspcompanionrecords {
struct InstallationGrantPreparation;
}  // namespace cspcompanionrecords

namespace cspcompanionruntime {

class LoginApplicationHost;
class LoginHostMaintenance;
struct LoginHostHooks;

// The hooks of `host`'s channels over `maintenance` (never null) and
// `installation` (may be null: installation sessions are refused).
LoginHostHooks loginHostChannelHooks(
    LoginApplicationHost& host, std::shared_ptr<LoginHostMaintenance> maintenance,
    std::shared_ptr<const cspcompanionrecords::InstallationGrantPreparation> installation);

// The connection receipt callback of the channels of `host` (held weakly:
// once it is gone every receipt is refused).
cspapplicationruntime::ConnectionReceiptCallback loginHostConnectionReceipt(
    std::weak_ptr<LoginApplicationHost> host);

}  // namespace cspcompanionruntime
