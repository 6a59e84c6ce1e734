// The native scope of a bounded maintenance run: the authorised window, a
// clock that starts at the authorisation time and runs on the continuous
// clock, and the run's continuous lifetime limit. The native-session owner
// checks it before it starts or uses a native session and takes its expiry
// and clock for the sessions.
//
// MaintenanceScopeBinding is a small value over one shared immutable inner
// record; copies share it and the zero value has none. It never shows its
// content: printed in any form it is "Telvora maintenance scope [local]", and
// MarshalJSON fails with ErrMaintenanceScopeNotSerializable (no other encoder
// exists). Changes of the wall clock neither end nor extend it: the scope
// ends, at the latest, once as much continuous time has passed since it was
// made as lies between the authorisation time and the expiry.
//
// Concurrency: the inner record never changes and may be read from any task;
// the limit and the projection carry their own locks.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspcontinuous/projection.h"
#include "companion/linkapi/call.h"
#include "mediaworker/continuous/clock.h"

namespace cspcompanionrecords {

inline const base::FixedError ErrMaintenanceScopeUnavailable{
    "maintenance native scope unavailable"};
inline const base::FixedError ErrMaintenanceScopeExpired{
    "maintenance native scope expired or clock unavailable"};
inline const base::FixedError ErrMaintenanceScopePolicyChanged{
    "maintenance native scope policy changed"};
inline const base::FixedError ErrMaintenanceScopeNotSerializable{
    "maintenance scope cannot be serialized"};
inline const base::FixedError ErrIndependentMaintenanceOwner{
    "independent maintenance native owner required"};
inline const base::FixedError ErrMaintenanceOwnerCleanup{
    "maintenance native owner cleanup unavailable"};
inline const base::FixedError ErrMaintenanceScopeOwner{
    "maintenance scope native owner unavailable"};

inline constexpr std::string_view kMaintenanceScopeText = "Telvora maintenance scope [local]";

class maintenanceScopeBinding;

// The two values a native session takes from the scope.
struct MaintenanceScopeLocalValues {
  base::WallTime expiry;
  std::function<base::WallTime()> clock;  // Now of the binding
};

class MaintenanceScopeBinding {
 public:
  MaintenanceScopeBinding() = default;

  // In this order: ErrMaintenanceScopeUnavailable without an inner record, a
  // clock or a lifetime, with a zero authorisation time or an expiry not
  // after it; the lifetime's error unchanged (cspcontinuous::ErrLifetimeExpired
  // once the window has run out, ErrClockUnavailable); ErrMaintenanceScopeExpired
  // when the projected time is zero or not before the expiry.
  base::Error Validate() const;
  // The projected time; the zero time when Validate fails.
  base::WallTime Now() const;
  // Validate's error, or the expiry and a clock reading Now of this binding.
  base::Result<MaintenanceScopeLocalValues> LocalValues() const;

  std::string String() const { return std::string(kMaintenanceScopeText); }
  std::string GoString() const { return String(); }
  // Always ErrMaintenanceScopeNotSerializable.
  base::Result<std::string> MarshalJSON() const;

  // Whether the binding still belongs to a configuration: present, the very
  // same lifetime object, and these times as instants.
  bool Matches(const std::shared_ptr<cspcontinuous::Limit>& lifetime, base::WallTime authorizedAt,
               base::WallTime expiry) const;

  friend std::ostream& operator<<(std::ostream& os, const MaintenanceScopeBinding&) {
    return os << kMaintenanceScopeText;
  }
  friend void PrintTo(const MaintenanceScopeBinding& b, std::ostream* os) { *os << b; }

 private:
  friend base::Result<MaintenanceScopeBinding> newMaintenanceScopeBinding(
      base::WallTime, base::WallTime, std::shared_ptr<cspcontinuous::Limit>,
      std::shared_ptr<continuous::Clock>);
  explicit MaintenanceScopeBinding(std::shared_ptr<const maintenanceScopeBinding> inner)
      : inner_(std::move(inner)) {}

  std::shared_ptr<const maintenanceScopeBinding> inner_;
};

// Binds the window to `lifetime` (the run configuration's own limit) with a
// projection whose epoch is `authorizedAt`, anchored at the clock's current
// reading (the system continuous clock when none is given). The projection's
// error when the clock is unavailable; otherwise the binding's Validate.
base::Result<MaintenanceScopeBinding> newMaintenanceScopeBinding(
    base::WallTime authorizedAt, base::WallTime expiry,
    std::shared_ptr<cspcontinuous::Limit> lifetime,
    std::shared_ptr<continuous::Clock> clock = nullptr);

// A configuration's binding while it still matches the configuration (see
// Matches), with its Validate; ErrMaintenanceScopePolicyChanged otherwise.
base::Result<MaintenanceScopeBinding> currentMaintenanceScopeBinding(
    const MaintenanceScopeBinding& binding, const std::shared_ptr<cspcontinuous::Limit>& lifetime,
    base::WallTime authorizedAt, base::WallTime expiry);

// Offered by a Caller that can make a caller restricted to a scope (the
// native-session owner). The answer may carry a caller and an error at once.
class maintenanceScopeCallerFactory {
 public:
  virtual ~maintenanceScopeCallerFactory() = default;
  virtual std::pair<std::shared_ptr<linkapi::Caller>, base::Error> NewMaintenanceScopeCaller(
      const MaintenanceScopeBinding& binding) = 0;
};

// Offered by a scope caller that can be closed.
class maintenanceScopeCallerCloser {
 public:
  virtual ~maintenanceScopeCallerCloser() = default;
  virtual void Close() = 0;
};

struct OwnedMaintenanceScopeCaller {
  std::shared_ptr<linkapi::Caller> caller;
  std::function<void()> cleanup;  // closes the new caller once; any task, any number of calls
};

// Gives a run its own native caller bound to the scope. A caller without the
// factory comes back unchanged with a cleanup that does nothing. Otherwise,
// in this order: the lifetime's error; `binding`'s error (the configuration's
// current binding); ErrIndependentMaintenanceOwner when the factory gives no
// caller or the same object as `caller`; ErrMaintenanceOwnerCleanup when the
// new caller cannot be closed; ErrMaintenanceScopeOwner (the new caller
// closed) when the factory also failed; the binding's Validate (the new
// caller closed). Nothing stays open on any failure.
base::Result<OwnedMaintenanceScopeCaller> withOwnedMaintenanceScopeCaller(
    const std::shared_ptr<linkapi::Caller>& caller,
    const std::shared_ptr<cspcontinuous::Limit>& lifetime,
    const std::function<base::Result<MaintenanceScopeBinding>()>& binding);

}  // namespace cspcompanionrecords
