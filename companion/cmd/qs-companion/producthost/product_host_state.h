// What one "product-host" run sets up, shared by its set-up steps
// (product_host_startup.cpp: the flags, the prompts and the package opened)
// and the rest of the run (product_host_command.cpp: the console, the LAN
// control, the loop and the shutdown).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/producthost/product_host_run.h"
#include "companion/cmd/qs-companion/productlan/lan_listener.h"

namespace base {
class WaitGroup;
}  // namespace base

namespace commandbase {
class FdOutput;
class LineReader;
class Tracker;
class connectionLifecycle;
class exitActionQueue;
}  // namespace commandbase

namespace cspwormhole {
class Time;
}  // namespace cspwormhole

namespace productconsole {
class productConsole;
class productConsoleWriter;
}  // namespace productconsole

namespace productlan {
class productLANControl;
}  // namespace productlan

namespace producthost {

class productHostSetup;
class productHostSignals;

struct productHostFlags {
  std::string manifest;
  bool lan = false;
  std::string lanBind;
  long lanPort = 0;
  std::string securityRelay;
  std::uint16_t port = 0;
};

// Everything one run sets up, in set-up order; the shutdown takes down what
// exists in the reverse order.
struct productHostRun {
  productHostRun();
  ~productHostRun();
  productHostRun(const productHostRun&) = delete;
  productHostRun& operator=(const productHostRun&) = delete;

  productHostFlags flags;
  std::string artifactSet;
  nativepackage::VerifiedProductNativePackage package;
  commandbase::localCompanionOptions options;  // the passphrase, wiped last
  productHostSetup* setup = nullptr;
  std::unique_ptr<productHostSignals> signals;
  std::unique_ptr<commandbase::runningCompanion> companion;
  std::shared_ptr<commandbase::connectionLifecycle> lifecycle;
  base::CancelableContext host;
  bool hostMade = false;
  std::atomic<bool> yielded{false};
  bool hookInstalled = false;
  std::shared_ptr<productconsole::productConsoleWriter> writer;
  std::shared_ptr<commandbase::Tracker> tracker;
  std::shared_ptr<productconsole::productConsole> console;
  std::function<void()> stopDisplay;
  std::shared_ptr<productHostWake> wake;
  std::shared_ptr<commandbase::exitActionQueue> exitActions;
  std::optional<productOffer> offer;
  std::shared_ptr<productlan::productLANControl> lan;
  std::shared_ptr<connectionEventQueue> events;
  std::shared_ptr<base::WaitGroup> workers;

  void cancelHost() {
    if (hostMade) host.cancel();
  }

  // The open package's maintenance time and run root.
  base::Result<base::WallTime> maintenanceTime() const;
  std::string runRoot() const;

  // Shutdown steps 1 to 9 for what exists.
  void Shutdown();

  // The direct LAN start: called by the LAN control with its lock held, so
  // it only builds and starts.
  productlan::productLANOpened StartLAN(base::ByteView password, cspwormhole::Time& expiresAt);
};

// Set-up steps 1 to 14: the artifact set and the flags, the console and the
// signals, the native package and the package root, the passphrase, a first
// start's identity, the Security-Relay, the companion opened, its realm and
// controller policy checked, the exit policy and the connection lifecycle.
// `reader` reads the console `input` for every prompt.
base::Error startProductHostRun(productHostRun& r, std::span<const std::string> args, int input,
                                commandbase::LineReader& reader, commandbase::FdOutput& out);

}  // namespace producthost
