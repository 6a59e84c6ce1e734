// The process entry: the lease for the commands that need it, the table, and
// the one place a failure is printed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "companion/cmd/qs-companion/canonical_surface.h"
#include "companion/cmd/qs-companion/commands.h"

namespace qscompanion {
namespace {

// "product-host" takes the lease too once it is served; until then it is an
// unknown word and needs none.
bool TakesLease(const std::vector<std::string>& args) {
  return args.empty() || args[0] == "console" || args[0] == "product-window";
}

int PrintFailure(const base::Error& err) {
  const std::string line = "qs-companion: " + err.Message() + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return 1;
}

}  // namespace

int companionMain(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  FdOutput out(STDOUT_FILENO);
  // "mobile-product-host" (the Mobile command with its own acquirer) is not
  // served by this build; it falls through to the table as an unknown word.
  std::unique_ptr<canonicalInstanceLease> lease;
  if (TakesLease(args)) {
    base::Result<AcquiredInstance> acquired = acquireCanonicalInstanceWithMobileStart(
        [] { return activateCurrentCanonicalSurface(); }, false);
    if (!acquired) return PrintFailure(acquired.error());
    if (acquired->reopened) {
      out << kReopenedLine << "\n" << std::flush;
      return 0;
    }
    lease = std::move(acquired->lease);
    prepareCanonicalSurface();
  }
  if (base::Error err = runWithLease(args, STDIN_FILENO, out, lease.get())) {
    // Exits at once; the system drops the lease with the process.
    std::_Exit(PrintFailure(err));
  }
  if (lease) lease->Close();
  return 0;
}

}  // namespace qscompanion
