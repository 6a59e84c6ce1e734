// The temporary bootstrap access of one product attempt (the package's own
// file for runProductHostAttemptForCustomer's relay step): once the relay is
// open, a relay password and a wormhole invitation for this computer, served
// under the attempt's run configuration.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cmd/qs-companion/productbootstrap/product_bootstrap.h"

namespace cspcompanionrecords {
class ConnectionInfoPublication;
}  // namespace cspcompanionrecords

namespace cspsessionhosts {
struct ProductRunConfig;
}  // namespace cspsessionhosts

namespace producthost {

class productAttemptPackage;
struct customerProductAttempt;

// What the access shows and offers, fixed for the attempt.
struct productAttemptAccessInputs {
  std::string runRoot;
  std::string computerID;  // nine digits
  std::string copyText;    // the connection information offered
  std::string publicRouteHandle;
  base::WallTime expiry;  // the offer's admission end
  std::function<base::Result<base::WallTime>()> clock;
};

// Starts the access over `publication`'s relay: the packaged companion's
// bootstrap admission at the clock's time (ErrDirectProductAdmission when
// there is none), the registry setups served by `package` under `run`, or,
// for an `account` attempt, through its target. Errors unchanged from the
// clock, the relay carriers and the bootstrap start.
base::Result<std::shared_ptr<productbootstrap::productBootstrap>> startProductAttemptAccess(
    const base::Context& ctx, const productAttemptAccessInputs& inputs,
    const cspcompanionrecords::ConnectionInfoPublication& publication,
    productAttemptPackage& package, const cspsessionhosts::ProductRunConfig& run,
    const customerProductAttempt* account);

}  // namespace producthost
