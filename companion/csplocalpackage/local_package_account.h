// The local account target's ports (local_account_target.h) over the open
// package and its external producer scopes.
//
//   auto target = NewLocalAccountTarget(ctx, *package, client);
//   auto view = (*target)->Prepare(ctx);
//   const ConnectionInfoPublication* publication = packagePublicationOf(view->Publication);
//
// The package port of a package that owns its Runtime reaches it by pointer:
// the package must outlive the port and every target made on it (the product
// window closes its targets before the package). A scope's producer package
// is reached through a port that holds the scope, so it lives as long as the
// target that opened the scope.
//
// A producer package made for a signed-in target is recorded as the target's
// (LocalPackage::recordLocalAccountOwner): its registry setups and external
// scopes are owned by the target's parent and are offered only while
// registrySetupOwnerCurrent holds for it, so once the target is closed, or
// the account's selection has moved on, its setup handlers are none and its
// direct setups are refused.
//
// Locks: the port's own mutex is a leaf; the package's connectionMu is taken
// briefly for the connection reads and the admission's installation, inside
// the account lock and the scope's mutex where the target holds them.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace accountsignin {
class Client;
}  // namespace accountsignin
namespace cspcompanionrecords {
class ConnectionInfoPublication;
}  // namespace cspcompanionrecords
namespace cspsessionhosts {
class LocalAccountTarget;
class localAccountPackage;
class localAccountScopes;
struct accountConnectionPublication;
}  // namespace cspsessionhosts

namespace csplocalpackage {

class LocalPackage;

// The port of `package` (see the header note).
std::shared_ptr<cspsessionhosts::localAccountPackage> localAccountPackageOf(LocalPackage& package);

// The package behind a port made here (a package's, or a scope's producer
// package); null for another kind of port.
LocalPackage* packageOf(cspsessionhosts::localAccountPackage* port);

// Opens the external producer scope of a port made by localAccountPackageOf
// (LocalPackage::newExternalProductScope, its errors unchanged);
// ErrLocalAccountTargetUnavailable for another kind of port.
cspsessionhosts::localAccountScopes& localPackageAccountScopes();

// The package's publication of a connection prepared through a package
// port; null for a publication of another kind or none.
const cspcompanionrecords::ConnectionInfoPublication* packagePublicationOf(
    const cspsessionhosts::accountConnectionPublication& publication);

// NewLocalAccountTarget (local_account_selection.h) for `package` and the
// client's current selection. Every failure: ErrLocalAccountTargetUnavailable.
base::Result<std::shared_ptr<cspsessionhosts::LocalAccountTarget>> NewLocalAccountTarget(
    const base::Context& ctx, LocalPackage& package,
    const std::shared_ptr<accountsignin::Client>& client);

}  // namespace csplocalpackage
