// What a product run needs of the start-up progress display: a tracker that
// hands out one attempt per attempt of making the computer reachable, and the
// attempt's phase (1 to 4). The start-up and product host loop implements
// both; phase 3 is the local consent phase, during which the start-up display
// stays hidden.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"

namespace cspcompanionrecords {

inline constexpr int kStartupPhaseClassified = 2;  // a controller's connection was classified
inline constexpr int kStartupPhaseConsent = 3;     // a local consent prompt is open
inline constexpr int kStartupPhaseLogin = 4;       // the Join succeeded; the Login runs

// One attempt. Implementations guard their own state; every method may be
// called from any thread.
class StartupAttempt {
 public:
  virtual ~StartupAttempt() = default;
  // Sets the phase while the attempt is pending; values outside 1 to 4, and
  // any call once the attempt is no longer pending, are ignored.
  virtual void SetPhase(int phase) = 0;
  // Ends pending and runs `step`, returning its result; base::ErrCanceled
  // without running it once the attempt is no longer pending or was stopped.
  virtual base::Error Publish(const std::function<base::Error()>& step) = 0;
  // Ends the attempt: no longer pending, its cancel function dropped.
  virtual void Finish() = 0;
};

class StartupTracker {
 public:
  virtual ~StartupTracker() = default;
  // Starts a new attempt in phase 1, pending, as the latest one; null without
  // a cancel function.
  virtual std::shared_ptr<StartupAttempt> Begin(std::function<void()> cancel) = 0;
};

}  // namespace cspcompanionrecords
