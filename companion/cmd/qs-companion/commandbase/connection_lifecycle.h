// connectionLifecycle: admission and the exit policy of one product run.
//
// It counts the authenticated controller connections of the run, decides
// whether new ones are admitted and, when the last one ends, applies the
// policy the local person chose: end the run, park it (running, closed to new
// connections) or keep waiting. It only decides; callers print, close
// listeners and end the run.
//
// States, derived from the flags: open (not parked, not ended), parked,
// ended (terminal). Every park advances the admission generation by one and a
// resume keeps it, so a connection admitted under an earlier admission period
// is refused even after admission reopened.
//
// Concurrency: one mutex over every field, held for each operation's whole
// body and never while calling out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "companion/cspcontinuous/limit.h"

namespace commandbase {

inline const base::FixedError ErrExitPolicyRejected{"Companion connection exit policy rejected"};
inline const base::FixedError ErrLifecycleUnavailable{"Companion connection lifecycle unavailable"};
inline const base::FixedError ErrClosedToNewConnections{"Companion is closed to new connections"};
inline const base::FixedError ErrConnectionCountUnderflow{"Companion connection count underflow"};

// "end", "park" or "wait".
using connectionExitPolicy = std::string;
inline constexpr std::string_view kExitPolicyEnd = "end";
inline constexpr std::string_view kExitPolicyPark = "park";
inline constexpr std::string_view kExitPolicyWait = "wait";

enum class connectionExitAction : std::uint8_t { kNone = 0, kEnd = 1, kPark = 2 };

struct connectionLocalStatus {
  connectionExitPolicy policy;
  std::int64_t active = 0;
  bool parked = false;
  bool seen = false;
};

// The lifecycle members of a Mobile local view; the rest of the view is zero.
struct connectionLocalView {
  std::uint64_t admissionGeneration = 0;
  std::int64_t active = 0;
  bool parked = false;
  bool ended = false;
  bool seen = false;
};

struct localAdmissionResult {
  bool changed = false;
  std::string result;  // "applied", "stale", "unchanged", "ended" or "rejected"
};

class connectionLifecycle {
 public:
  connectionLifecycle(const connectionLifecycle&) = delete;
  connectionLifecycle& operator=(const connectionLifecycle&) = delete;

  std::uint64_t admissionGeneration();
  // Admits one connection: ErrClosedToNewConnections when parked, ended, or
  // `expectedGeneration` is given and is not the current one. Sets `signal`
  // (when given) to true on admission.
  base::Error connectedInGeneration(std::atomic<bool>* signal,
                                    std::optional<std::uint64_t> expectedGeneration);
  base::Error connected() { return connectedInGeneration(nullptr, std::nullopt); }
  base::Error connectedWithSignal(std::atomic<bool>* signal) {
    return connectedInGeneration(signal, std::nullopt);
  }
  // One connection ended; at zero the policy decides. ErrConnectionCountUnderflow
  // (nothing changed) with none open.
  base::Result<connectionExitAction> disconnected();
  // A Mobile start with policy "end" that has seen, holds and ended nothing
  // ends when its start-up limit has no time left (or no clock).
  bool startupExpired();
  // The same at `now`: without a start-up limit, the window is over once
  // `now` is not before the wall-clock start-up end.
  bool startupExpired(base::WallTime now);
  // The start-up window: a continuous limit, or a wall-clock end, or neither.
  std::shared_ptr<cspcontinuous::Limit> startupLimit();
  std::optional<base::WallTime> startupEnd();
  const connectionExitPolicy& policy() const { return policy_; }
  // The same without the time check.
  bool mobileOwnerClosedBeforeFirst();
  bool park();
  bool resume();
  // Ends a parked lifecycle without open connections (hands the computer to
  // a Mobile start).
  bool yieldIfParked();
  bool isParked();
  connectionLocalStatus localStatus();
  connectionLocalView localView();
  // The parent's park/resume bound to an admission generation; the first
  // matching row of the admission table decides.
  localAdmissionResult setLocalAdmission(std::string_view kind, std::uint64_t expectedGeneration);

 private:
  friend base::Result<std::shared_ptr<connectionLifecycle>> newConnectionLifecycle(
      std::string_view policy);
  friend base::Result<std::shared_ptr<connectionLifecycle>> newMobileConnectionLifecycle(
      std::string_view policy, base::Duration startup);
  friend base::Result<std::shared_ptr<connectionLifecycle>> newMobileConnectionLifecycleUntil(
      std::string_view policy, base::WallTime startupEnd);
  explicit connectionLifecycle(std::string policy) : policy_(std::move(policy)) {}
  bool mobileUnstartedLocked() const;
  void parkLocked();

  std::mutex mu_;
  const connectionExitPolicy policy_;
  std::int64_t active_ = 0;
  bool seen_ = false;
  bool parked_ = false;
  bool ended_ = false;
  std::uint64_t generation_ = 0;
  std::shared_ptr<cspcontinuous::Limit> startupLimit_;
  std::optional<base::WallTime> startupEnd_;
  bool mobileStart_ = false;
};

// ErrExitPolicyRejected for a policy other than the three.
base::Result<std::shared_ptr<connectionLifecycle>> newConnectionLifecycle(std::string_view policy);
// ErrExitPolicyRejected for a bad policy or a start-up time <= 0; the
// limit's own error when it cannot be made.
base::Result<std::shared_ptr<connectionLifecycle>> newMobileConnectionLifecycle(
    std::string_view policy, base::Duration startup);
// A Mobile start whose start-up window ends at the wall-clock `startupEnd`.
// ErrExitPolicyRejected for a bad policy or the zero time.
base::Result<std::shared_ptr<connectionLifecycle>> newMobileConnectionLifecycleUntil(
    std::string_view policy, base::WallTime startupEnd);

// Forms for callers that may hold no lifecycle: admission and the end of a
// connection fail with ErrLifecycleUnavailable, the questions answer false.
base::Error lifecycleConnected(const std::shared_ptr<connectionLifecycle>& lifecycle,
                               std::atomic<bool>* signal = nullptr,
                               std::optional<std::uint64_t> expectedGeneration = std::nullopt);
base::Result<connectionExitAction> lifecycleDisconnected(
    const std::shared_ptr<connectionLifecycle>& lifecycle);
bool lifecycleParked(const std::shared_ptr<connectionLifecycle>& lifecycle);

}  // namespace commandbase
