// What the native caller needs of the product console and of a bounded
// maintenance scope. The console host and the maintenance continuation
// implement these; testkit has fakes of both.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/e2ee/process_dispatcher.h"

namespace nativesession {

inline const base::FixedError ErrLocalCoreUnavailable{
    "local Companion core is unavailable or ambiguous"};

// A native caller as a target of the console's local keys.
class productNativeControlTarget {
 public:
  virtual ~productNativeControlTarget() = default;
  // True when the caller holds a running core that takes local keys.
  virtual bool localControlReady() = 0;
  // Forwards one key to the core; only the error comes back.
  // ErrLocalCoreUnavailable when the caller is not ready.
  virtual base::Error localControl(const base::Context& ctx, std::string_view key) = 0;
};

// The console's calibration owner: told when a core begins and ends.
class localCalibrationOwner {
 public:
  virtual ~localCalibrationOwner() = default;
  // `core` (the native caller whose core starts) counts as running until
  // its endCore, however many cores it starts meanwhile. Stops a running
  // calibration; "local calibration unavailable" when the owner is closed
  // or the calibration would not stop.
  virtual base::Error beginCore(const void* core) = 0;
  virtual void endCore(const void* core) = 0;
};

// The product console as a native caller sees it. Every operation may be
// called from any task; none calls back into the caller under its own locks.
class productConsole {
 public:
  virtual ~productConsole() = default;
  // Adds the caller to the console's local-key targets (held weakly).
  virtual void registerNativeControl(std::weak_ptr<productNativeControlTarget> target) = 0;
  virtual void unregisterNativeControl(const productNativeControlTarget* target) = 0;
  // Where a core's console text goes.
  virtual std::shared_ptr<e2ee::LocalTextWriter> output() = 0;
  // The calibration owner, or null when the console has none.
  virtual localCalibrationOwner* calibration() = 0;
};

// A bounded maintenance scope (the maintenance continuation's authority).
class maintenanceScope {
 public:
  virtual ~maintenanceScope() = default;
  // "maintenance native scope unavailable", the lifetime limit's own error,
  // or "maintenance native scope expired or clock unavailable".
  virtual base::Error Validate() const = 0;
  // The projected wall time; the zero time once Validate fails.
  virtual base::WallTime Now() const = 0;
  // The scope's end.
  virtual base::WallTime End() const = 0;
};
using MaintenanceScopeBinding = std::shared_ptr<const maintenanceScope>;

}  // namespace nativesession
