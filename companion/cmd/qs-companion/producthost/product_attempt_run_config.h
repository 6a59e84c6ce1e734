// The run configuration of one product attempt (the package's own file for
// runProductHostAttemptForCustomer's configuration step): an eight-hour
// maintenance configuration with the attempt's native callers, media, local
// consent and receipts, and the console's start-up progress when it tracks
// one.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cspsessionhosts/product_run_config.h"

namespace cspcompanionrecords {
class StartupTracker;
}  // namespace cspcompanionrecords

namespace e2ee {
class LocalTextWriter;
}  // namespace e2ee

namespace linkapi {
class Caller;
}  // namespace linkapi

namespace productconsole {
class productConsole;
}  // namespace productconsole

namespace producthost {

// The configuration for a window from `start` to `windowEnd`: the native
// `callers`, the media signalling of the verified `package` over `runRoot`,
// the console's consent prompts under `ctx`, the receipt directory, and
// `tracker`'s start-up progress when `tracker` is set. Errors unchanged from
// the parts called; on an error nothing is to be run.
base::Result<cspsessionhosts::ProductRunConfig> productAttemptRunConfig(
    const base::Context& ctx, const std::shared_ptr<productconsole::productConsole>& console,
    const std::shared_ptr<e2ee::LocalTextWriter>& output,
    const nativepackage::VerifiedProductNativePackage& package, const std::string& runRoot,
    base::WallTime start, base::WallTime windowEnd, std::shared_ptr<linkapi::Caller> callers,
    const std::shared_ptr<cspcompanionrecords::StartupTracker>& tracker);

}  // namespace producthost
