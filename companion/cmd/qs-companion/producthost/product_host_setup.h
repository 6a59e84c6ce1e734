// What the "product-host" command's set-up reaches outside itself, one call
// for each step that can fail or that the shutdown takes down again. The
// command takes one as a dependency; newProductHostSetup gives the program's
// own (the signal task, the packaged runtime's verification, the portable
// package, the lease, the start-up display, the system clock, the LAN
// control, the console reader and the loop).
//
// The command's shutdown runs, for what exists and in this order: the
// workers' end (awaited), closeLAN, the offer's context, the stop function
// of startDisplay, the console, setParkedYield(nullptr), the signals' Stop,
// closeCompanion; then the passphrase is wiped.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "companion/cmd/qs-companion/instancelease/instance_lease.h"

namespace commandbase {
class LineReader;
class Tracker;
class runningCompanion;
struct localCompanionOptions;
}  // namespace commandbase

namespace productconsole {
class productConsole;
}  // namespace productconsole

namespace continuous {
class Clock;
}  // namespace continuous
namespace nativepackage {
struct VerifiedProductNativePackage;
}  // namespace nativepackage
namespace productlan {
class productLANControl;
struct productLANControlConfig;
}  // namespace productlan

namespace producthost {

struct productHostLoopConfig;
struct productHostLoopResult;
struct productOffer;

// The run's interrupt and terminate signals.
class productHostSignals {
 public:
  virtual ~productHostSignals() = default;
  // Ends with the first signal.
  virtual const base::Context& ctx() const = 0;
  // Waits until `reader` has a line to give, or fails with ctx's error once
  // a signal came: a prompt never holds up a signal.
  virtual base::Error WaitInput(const commandbase::LineReader& reader) const = 0;
  // Stops listening; later signals are not taken.
  virtual void Stop() = 0;
};

class productHostSetup {
 public:
  virtual ~productHostSetup() = default;

  // From the terminal check on.
  virtual std::unique_ptr<productHostSignals> armSignals() = 0;
  virtual base::Result<nativepackage::VerifiedProductNativePackage> verifyPackage(
      const std::string& manifest, const std::string& artifactSet) = 0;
  virtual base::Result<std::string> packageRoot() = 0;
  virtual base::Result<std::unique_ptr<commandbase::runningCompanion>> openCompanion(
      const std::string& root, commandbase::localCompanionOptions options) = 0;
  virtual base::Error closeCompanion(commandbase::runningCompanion& companion) = 0;
  // Installs, or with none clears, the lease's parked-yield hook; false
  // (nothing installed) when the run has no lease.
  virtual bool setParkedYield(instancelease::ParkedYieldHook hook) = 0;
  // Returns the display's stop function.
  virtual std::function<void()> startDisplay(
      const base::Context& host, std::shared_ptr<commandbase::Tracker> tracker,
      const nativepackage::VerifiedProductNativePackage& package) = 0;
  // The continuous clock of the offer's hours.
  virtual base::Result<std::shared_ptr<continuous::Clock>> offerClock() = 0;
  virtual std::shared_ptr<productlan::productLANControl> newLANControl(
      productlan::productLANControlConfig config) = 0;
  virtual void closeLAN(productlan::productLANControl& lan) = 0;
  // Starts the console reader on `input`.
  virtual base::Error startConsole(productconsole::productConsole& console, int input) = 0;
  virtual productHostLoopResult runLoop(const productHostLoopConfig& config,
                                        productOffer& offer) = 0;
};

// The program's own; `lease` may be null and must outlive the result.
std::unique_ptr<productHostSetup> newProductHostSetup(instancelease::canonicalInstanceLease* lease);

}  // namespace producthost
