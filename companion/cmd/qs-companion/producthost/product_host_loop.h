// The console product host's loop: it keeps the computer on offer, one
// attempt after another, until the host context ends.
//
// At most two attempt workers run, and never more than one whose controller
// has not yet authenticated. Every hour the offer is renewed: a waiting
// attempt is cancelled (a new one with a new offer follows), connected ones
// run on, and direct LAN is renewed to the maintenance time plus the new
// hour. P parks or resumes admission; the exit policy's end and park actions
// come back through the exit actions queue or the end of a counted
// connection.
//
// The loop waits for the first of five sources with one wake-up: the hour's
// end, the P key, an exit action, the host context's end and an attempt
// event. It is one task and the only writer of its state; workers reach it
// only through the events queue. A failure that deserves a diagnostic prints
// one sentence, then the loop pauses 1 s on the continuous clock (less when
// the host context ends), so failing attempts never spin.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/wall_time.h"
#include "companion/cmd/qs-companion/commandbase/connection_lifecycle.h"
#include "companion/cmd/qs-companion/commandbase/exit_action_queue.h"
#include "companion/cmd/qs-companion/commandbase/external_lifecycle_observers.h"
#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/cmd/qs-companion/producthost/product_host_run.h"
#include "companion/cspwormhole/time.h"
#include "companion/e2ee/process_dispatcher.h"
#include "mediaworker/continuous/clock.h"

namespace producthost {

inline constexpr base::Duration kProductOfferPeriod = std::chrono::seconds(3600);
inline constexpr base::Duration kProductDiagnosticPause = std::chrono::seconds(1);

// What one attempt worker hands its attempt.
struct productHostAttemptArgs {
  base::Context ctx;                            // the attempt context
  std::shared_ptr<cspcontinuous::Limit> offer;  // the hour current at its start
  std::function<base::Error()> authenticated;   // admits the controller
  commandbase::externalLifecycleObservers observers;
};

// Runs one attempt to its end (runProductHostAttemptForCustomer in the
// command; a fake in tests).
using productHostAttemptRunner = std::function<base::Error(const productHostAttemptArgs&)>;

// What the loop does to direct LAN; each member may be empty (no LAN).
struct productHostLANActions {
  std::function<void()> park;
  std::function<base::Error()> resume;
  std::function<base::Error(cspwormhole::Time expiresAt)> renew;
};

struct productHostLoopConfig {
  base::Context host;
  base::CancelFunc stop;  // cancels the host context
  std::shared_ptr<commandbase::connectionLifecycle> lifecycle;
  std::shared_ptr<productconsole::productConsole> console;  // takeResumed, setAccess
  std::shared_ptr<e2ee::LocalTextWriter> output;
  std::shared_ptr<commandbase::exitActionQueue> exitActions;
  std::shared_ptr<connectionEventQueue> events;
  std::shared_ptr<productHostWake> wake;  // the one the queues and the console notify
  std::shared_ptr<base::WaitGroup> workers;
  std::shared_ptr<continuous::Clock> clock;  // the offer's hours and the pause
  productHostLANActions lan;
  std::function<base::Result<base::WallTime>()> maintenanceTime;
  productHostAttemptRunner attempt;
};

struct productHostLoopResult {
  base::Error err;  // a new hour's limit or its context could not be made
  bool endedByPolicy = false;
};

// Runs the loop until the host context ends. `offer` is the current hour,
// made by the caller; the loop replaces it every hour (and cancels the old
// context), so on return it holds the hour that was current last. Returns
// without waiting for the workers (the caller waits on `workers`).
productHostLoopResult runProductHostLoop(const productHostLoopConfig& config, productOffer& offer);

// A new hour of kProductOfferPeriod on `clock` and its context under `host`.
base::Result<productOffer> newProductOffer(const std::shared_ptr<continuous::Clock>& clock,
                                           const base::Context& host);

}  // namespace producthost
