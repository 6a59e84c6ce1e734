// The product host's direct LAN start: the host the LAN control opens when
// direct LAN is turned on. Its maintenance window is the eight hours from the
// package's maintenance time; its run configuration has the native callers,
// media, the console's Join and Login consents and the receipts; its
// connections drive the host's connection lifecycle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cmd/qs-companion/productlan/lan_listener.h"

namespace commandbase {
class connectionLifecycle;
class exitActionQueue;
}  // namespace commandbase

namespace csplocalpackage {
class LocalPackage;
}  // namespace csplocalpackage

namespace cspwormhole {
class Time;
}  // namespace cspwormhole

namespace nativepackage {
struct VerifiedProductNativePackage;
}  // namespace nativepackage

namespace productconsole {
class productConsole;
class productConsoleWriter;
}  // namespace productconsole

namespace producthost {

// What the start uses of the running host; every pointer is set and outlives
// the call. The host's native callers keep `maintenanceTime`: what it refers
// to outlives the host.
struct productHostLANStart {
  csplocalpackage::LocalPackage* package = nullptr;
  std::function<base::Result<base::WallTime>()> maintenanceTime;  // the package's
  std::string runRoot;                                            // the package's
  const nativepackage::VerifiedProductNativePackage* nativePackage = nullptr;
  const std::string* manifest = nullptr;
  const std::string* artifactSet = nullptr;
  std::string bind;
  std::uint16_t port = 0;
  base::Context host;
  std::shared_ptr<productconsole::productConsole> console;
  std::shared_ptr<productconsole::productConsoleWriter> writer;
  std::shared_ptr<commandbase::connectionLifecycle> lifecycle;
  std::shared_ptr<commandbase::exitActionQueue> exitActions;
};

// Builds and starts the direct LAN host with `password`, setting `expiresAt`
// to the window's end. Called by the LAN control with its lock held, so it
// only builds and starts.
productlan::productLANOpened startProductHostLAN(const productHostLANStart& in,
                                                 base::ByteView password,
                                                 cspwormhole::Time& expiresAt);

}  // namespace producthost
