// The Login application host's own bindings: the local login consent
// decision the login runtime asks before it admits a Login, and the channel
// callbacks the application host calls for every committed channel (local
// access reader, customer runtime start and lease renewal, connection
// receipt with its signer, maintenance action policy).
//
// The bindings read everything from the host they are asked for: its
// runtime (join approvals, local access records, cooperative admission,
// supervisor), its login manager, its configuration (`Caller`, receipt
// directory, whether a customer runtime is required) and its copy of the
// companion key. They hold no state of their own but the maintenance ports.
//
//   auto host = NewLoginApplicationHost(runtime, std::move(config), nullptr);  // these bindings
#pragma once

#include <memory>

#include "companion/cspcompanionruntime/login_host.h"

namespace cspcompanionruntime {

// The real bindings, with the "none" maintenance continuation: no Login
// continues a maintenance window and no channel gets a maintenance action
// policy.
std::shared_ptr<LoginHostBindings> NewLoginHostBindings();

}  // namespace cspcompanionruntime
