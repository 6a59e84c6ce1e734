#include "companion/cmd/qs-companion/producthost/product_attempt_run_config.h"

#include <chrono>
#include <utility>
#include <vector>

#include "companion/cmd/qs-companion/commandbase/receipt_directory.h"
#include "companion/cmd/qs-companion/productmedia/product_media.h"
#include "companion/cmd/qs-companion/producthost/product_confirmation_factory.h"
#include "companion/cspcompanionrecords/maintenance_instant.h"

namespace producthost {
namespace {

using cspsessionhosts::ProductRunConfig;

cspcompanionrecords::MaintenanceInstant InstantOf(base::WallTime t) {
  return cspcompanionrecords::MaintenanceInstant(
      std::chrono::nanoseconds(t.UnixNanos().value_or(0)));
}

}  // namespace

base::Result<ProductRunConfig> productAttemptRunConfig(
    const base::Context& ctx, const std::shared_ptr<productconsole::productConsole>& console,
    const std::shared_ptr<e2ee::LocalTextWriter>& output,
    const nativepackage::VerifiedProductNativePackage& package, const std::string& runRoot,
    base::WallTime start, base::WallTime windowEnd, std::shared_ptr<linkapi::Caller> callers,
    const std::shared_ptr<cspcompanionrecords::StartupTracker>& tracker) {
  cspapplication::MediaSignalHandler media =
      productmedia::productMediaSignalHandler({runRoot}, package);
  base::Result<ProductRunConfig> run =
      cspsessionhosts::NewMaintenanceProductRunConfigWithConfirmationFactory(
          InstantOf(start), InstantOf(windowEnd),
          productConfirmationFactory(console, output, ctx, package), std::move(callers), {media});
  if (!run) return base::Fail(run.error());
  base::Result<ProductRunConfig> withReceipts =
      commandbase::withProductConnectionReceiptDirectory(*run);
  if (!withReceipts) return base::Fail(withReceipts.error());
  return tracker ? withReceipts->WithStartupProgress(tracker) : std::move(*withReceipts);
}

}  // namespace producthost
