// The console's confirmation factories of a product attempt and of direct
// LAN: the local Join and Login consents asked on the product console.
#pragma once

#include <memory>

#include "base/context.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cspsessionhosts/product_run_config.h"

namespace e2ee {
class LocalTextWriter;
}  // namespace e2ee

namespace productconsole {
class productConsole;
}  // namespace productconsole

namespace producthost {

// The confirmation factory of an attempt or of direct LAN: each consent runs
// one console prompt at a time (withPromptContext); the Join prompt runs
// under the call context, the Login prompt under `loginCtx` (the attempt's
// or direct LAN's). The prompts are the local Join and Login consents of
// local_join_login_consent.h, writing to `output`.
cspsessionhosts::MaintenanceConfirmationFactory productConfirmationFactory(
    std::shared_ptr<productconsole::productConsole> console,
    std::shared_ptr<e2ee::LocalTextWriter> output, base::Context loginCtx,
    nativepackage::VerifiedProductNativePackage package);

// Direct LAN's confirmation factory: as the attempt's, but both prompts run
// under the LAN context `lanCtx`.
cspsessionhosts::MaintenanceConfirmationFactory productLANConfirmationFactory(
    std::shared_ptr<productconsole::productConsole> console,
    std::shared_ptr<e2ee::LocalTextWriter> output, base::Context lanCtx,
    nativepackage::VerifiedProductNativePackage package);

}  // namespace producthost
