// Start-up progress of the most recent product connection attempt.
//
// The product host keeps one Tracker per run; every attempt's run begins an
// Attempt on it and moves its phase, and the start-up display reads Snapshot
// on each tick and stops the shown attempt through Stop. Only the latest
// attempt is ever shown or stopped; an earlier one is left as it is.
//
// Phases: 0 no attempt; 1 begun; 2 pairing under way; 3 a local consent prompt
// is open (never visible, so the progress window never covers the prompt);
// 4 pairing succeeded and the login runs. An attempt becomes visible once it
// has been pending for 2 s on the continuous clock.
//
// Concurrency: Snapshot and Stop take the tracker's lock before the
// attempt's; Begin takes only the tracker's, the attempt operations only the
// attempt's. Stop calls the cancel function with no lock held. Publish runs
// its step under the attempt's lock, so the step must not call back into the
// same attempt.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/error.h"
#include "companion/cspcompanionrecords/startup_progress.h"

namespace commandbase {

using Phase = std::uint8_t;

inline constexpr Phase kPhaseNone = 0;
inline constexpr Phase kPhaseBegun = 1;
inline constexpr Phase kPhasePairing = 2;
inline constexpr Phase kPhaseConsent = 3;
inline constexpr Phase kPhaseLogin = 4;

// How long an attempt runs before the display shows it.
inline constexpr base::Duration kStartupVisibleAfter = std::chrono::seconds(2);

struct Snapshot {
  std::uint64_t ID = 0;  // 0: no pending attempt
  Phase phase = kPhaseNone;
  bool Visible = false;

  // The empty snapshot, or a numbered one in phase 1 to 4 that is not
  // visible in phase 3.
  bool Valid() const;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct DisplayState {
  Snapshot snapshot;
  std::string Language;  // exactly "de" or "en"
};

// The run configuration sees an Attempt as its StartupAttempt.
class Attempt final : public cspcompanionrecords::StartupAttempt {
 public:
  Attempt(std::uint64_t id, base::ContinuousTime started, std::function<void()> cancel)
      : id_(id), started_(started), cancel_(std::move(cancel)) {}
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  std::uint64_t ID() const { return id_; }

  // Moves the phase while pending; values outside 1 to 4 and calls after the
  // attempt stopped pending are ignored.
  void SetPhase(int phase) override;

  // Ends pending and runs `step` under the attempt's lock, returning its
  // result; base::ErrCanceled without running it when the attempt is no
  // longer pending or the display stopped it.
  base::Error Publish(const std::function<base::Error()>& step) override;

  // Ends pending and drops the cancel function.
  void Finish() override;

 private:
  friend class Tracker;

  const std::uint64_t id_;
  const base::ContinuousTime started_;
  std::mutex mu_;
  Phase phase_ = kPhaseBegun;
  bool pending_ = true;
  bool cancelled_ = false;
  std::function<void()> cancel_;
};

// The attempt functions on a missing attempt: SetPhase and Finish do
// nothing, Publish simply runs the step.
void SetPhase(Attempt* attempt, Phase phase);
base::Error Publish(Attempt* attempt, const std::function<base::Error()>& step);
void Finish(Attempt* attempt);

// Ready for use as constructed; the clock (the system continuous clock when
// none is given) must outlive the tracker.
class Tracker {
 public:
  Tracker() = default;
  explicit Tracker(const base::ContinuousClock& clock) : clock_(&clock) {}
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // A new latest attempt in phase 1, pending, started now; none without a
  // cancel function or when the attempt numbers are used up.
  std::shared_ptr<Attempt> Begin(std::function<void()> cancel);

  // The latest attempt while pending (visible in a phase other than 3 once
  // it has run 2 s at `now`), else the empty snapshot.
  commandbase::Snapshot Snapshot(base::ContinuousTime now);

  // Stops the latest attempt when `id` is its number and it is pending: it is
  // marked cancelled and its cancel function runs, off every lock. False
  // otherwise (also for 0).
  bool Stop(std::uint64_t id);

  const base::ContinuousClock& Clock() const {
    return clock_ ? *clock_ : base::SystemContinuousClock();
  }

 private:
  const base::ContinuousClock* clock_ = nullptr;
  std::mutex mu_;
  std::uint64_t next_ = 0;
  std::shared_ptr<Attempt> latest_;
};

// The tracker as a run configuration's StartupTracker (WithStartupProgress);
// null for null. The attempts it begins are `tracker`'s own.
std::shared_ptr<cspcompanionrecords::StartupTracker> productStartupTracker(
    std::shared_ptr<Tracker> tracker);

}  // namespace commandbase
