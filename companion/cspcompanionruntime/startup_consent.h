// The start-up progress around a product run's local consents, and the
// cancel latch of a pending registry setup.
//
// A product run sets its start-up attempt to phase 2 once a controller's
// connection is classified and wraps its Join consent with
// startupJoinConsent; after a successful Join it sets phase 4 and wraps its
// Login consent with startupLoginConsent. During either prompt the attempt is
// in phase 3, in which the start-up display stays hidden. The adapters run on
// the consent caller's task; the attempt guards its own phase.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "companion/cspcompanionruntime/join_host_types.h"
#include "companion/cspcompanionruntime/login_host_types.h"
#include "companion/cspcompanionruntime/startup_progress.h"

namespace cspcompanionruntime {

// Without an attempt (or without a consent), `consent` itself. Otherwise a
// consent that sets phase 3, calls `consent` with the same context and
// prompt, sets phase 2 whatever its outcome and returns its results unchanged.
LocalJoinConsent startupJoinConsent(std::shared_ptr<StartupAttempt> attempt,
                                    LocalJoinConsent consent);

// The same for a Login: phase 3 during the call, phase 4 after it.
LocalLoginConsent startupLoginConsent(std::shared_ptr<StartupAttempt> attempt,
                                      LocalLoginConsent consent);

// Cancels pending work whichever comes first, the stop or the work installing
// its cancel function: a stop before install makes install cancel at once and
// report false. The lock guards only the two fields; cancel functions are
// always called outside it. Safe for concurrent use.
class pendingSetupCancel {
 public:
  // Installs `cancel` (replacing an earlier one) unless stopped; when already
  // stopped, calls `cancel` at once. True when the latch was not stopped.
  bool install(std::function<void()> cancel);
  // Marks the latch stopped and calls the installed function, if any, once.
  void stop();
  bool isStopped() const;

 private:
  mutable std::mutex mu;
  bool stopped = false;
  std::function<void()> cancel;
};

}  // namespace cspcompanionruntime
