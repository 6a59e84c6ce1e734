// The local account target's view of the account service: the connection
// selection captured at one moment (the selected context with its Registry
// assignment, or the signed-out confirmation), its invalidation context, the
// steps run while it is current, and the endpoint's Registry service grant.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "companion/accountapi/contexts.h"
#include "companion/accountsignin/client.h"
#include "companion/cspsessionhosts/local_account_target.h"

namespace cspsessionhosts {

// Captures the client's connection selection (exactly one of the two must
// come back). Signed in: checks the product trust compiled into the build and
// requests the Registry assignment for the selected context. `requests` are
// the account requests to use (none: the client's own). The account
// service's errors are returned unchanged.
base::Result<std::shared_ptr<localAccountSelection>> captureLocalAccountSelection(
    const base::Context& ctx, const std::shared_ptr<accountsignin::Client>& client,
    std::shared_ptr<accountapi::nativeAccountRequests> requests = nullptr);

// NewLocalAccountTarget for the client's current selection; every failure,
// the account service's included, is ErrLocalAccountTargetUnavailable.
base::Result<std::shared_ptr<LocalAccountTarget>> NewLocalAccountTarget(
    const base::Context& ctx, const std::shared_ptr<localAccountPackage>& parent,
    const std::shared_ptr<accountsignin::Client>& client, localAccountScopes& scopes);

}  // namespace cspsessionhosts
