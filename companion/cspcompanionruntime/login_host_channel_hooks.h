// The channel callbacks of the Login host's own bindings, as
// NewLoginHostBindings hands them to every host it binds (the header note of
// login_host_bindings.h tells what each does).
#pragma once

#include <memory>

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

}  // namespace cspcompanionruntime
