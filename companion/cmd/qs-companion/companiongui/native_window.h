// The product window's run (companionGUI::runNativeCustomerPipes and the
// renderer start around it), documented here; the operations are members of
// companionGUI (companion_gui.h).
//
// Tasks per window: the caller's main loop, the start-up task (openCustomer,
// once), the media refresh (ends at once: this product has no media
// permission record), the action worker, the reader and the writer, and at the
// end the process waiter.
//   - reader: ReadAction frames from the renderer's output into the action
//     queue (8), waiting for room unless the I/O context ends; its first error
//     (end of stream included) ends the window with the window error;
//   - writer: a state at once and then on every 200 ms tick of the window's
//     timer service (the timer callback only wakes the writer); a failed write
//     ends the window with the window error;
//   - main loop: "stop", key "Q" and key "CTRL-C" close `stop` at once; any
//     other action goes to the work queue (8) without waiting, a full queue
//     drops it with kNativeBusyQueue as the error line;
//   - action worker: one action at a time, in arrival order; a failure sets
//     kNativeActionFailed as the error line.
// The I/O context is not derived from the window's context, so the renderer
// keeps receiving states while the window shuts down. Shutdown: the window
// context ends (start-up, worker, account work), the record closes (a failure
// joins kNativeStore's error into the result), the I/O side ends, the
// renderer's input closes, the renderer gets 2 s to end (killed after, or on
// an error exit: the window error), its output closes and the tasks are
// joined.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "companion/cmd/qs-companion/companiongui/companion_gui.h"
#include "companion/cmd/qs-companion/instancelease/instance_lease.h"

namespace companiongui {

// The record in customer mode: `env` with a fresh console output buffer as
// the window's output (when none is given).
base::Result<std::unique_ptr<companionGUI>> newCustomerCompanionGUI(companionGUI::environment env);

// The "product-window" command: flags "native-manifest" and "security-relay";
// "customer Companion requires its canonical signed package owner" without a
// manifest, with positional arguments, without a lease or without a valid
// built-in manifest digest. Installs the reopen hook (showNativeCustomer) and
// the parked-yield hook for the window's run and clears both on the way out.
base::Error customerGUI(std::span<const std::string> args,
                        instancelease::canonicalInstanceLease* lease);

inline const base::FixedError ErrCustomerCanonicalOwner{
    "customer Companion requires its canonical signed package owner"};

}  // namespace companiongui
