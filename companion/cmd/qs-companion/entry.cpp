// The process entry: the lease for the commands that need it, the table, and
// the one place a failure is printed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "companion/cmd/qs-companion/commands.h"
#include "companion/cmd/qs-companion/instancelease/canonical_surface.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_product_host_command.h"
#include "companion/cmd/qs-companion/producthost/product_connection_failure.h"
#include "companion/cmd/qs-companion/producthost/product_host_command.h"

namespace qscompanion {
namespace {

bool TakesLease(const std::vector<std::string>& args) {
  return args.empty() || args[0] == "console" || args[0] == "product-window" ||
         args[0] == "product-host";
}

int PrintFailure(const base::Error& err) {
  const std::string line = "qs-companion: " + err.Message() + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return 1;
}

}  // namespace

int companionMain(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The Mobile command takes its own instance, as a Mobile start, before
  // anything else happens.
  if (!args.empty() && args[0] == "mobile-product-host") {
    const std::span<const std::string> rest(args.data() + 1, args.size() - 1);
    if (base::Error err = mobilehost::runMobileProductCommand(rest)) {
      producthost::writeProductConnectionFailure(std::cerr, err);
      std::cerr << std::flush;
      std::_Exit(1);
    }
    return 0;
  }
  // The product host takes its signals on one thread of its own: they are
  // blocked before the lease or anything else starts a thread.
  if (!args.empty() && args[0] == "product-host") producthost::blockProductHostSignals();
  commandbase::FdOutput out(STDOUT_FILENO);
  std::unique_ptr<instancelease::canonicalInstanceLease> lease;
  if (TakesLease(args)) {
    base::Result<instancelease::AcquiredInstance> acquired =
        instancelease::acquireCanonicalInstanceWithMobileStart(
            [] { return instancelease::activateCurrentCanonicalSurface(); }, false);
    if (!acquired) return PrintFailure(acquired.error());
    if (acquired->reopened) {
      out << kReopenedLine << "\n" << std::flush;
      return 0;
    }
    lease = std::move(acquired->lease);
    instancelease::prepareCanonicalSurface();
  }
  if (base::Error err = runWithLease(args, STDIN_FILENO, out, lease.get())) {
    // Exits at once; the system drops the lease with the process.
    std::_Exit(PrintFailure(err));
  }
  if (lease) lease->Close();
  return 0;
}

}  // namespace qscompanion
