// Named phase timings of the account operations.
//
// A caller that wants to know how long the network-facing steps of an account
// operation took attaches a PhaseTimings collector to the operation's context
// (WithPhaseTimings) and reads Records() afterwards. Each measured step calls
// measureAccountPhase at its start and the returned finish function once at
// its end, with a pointer to its final error. Without a collector measuring
// costs one context lookup and records nothing.
//
// A collector keeps at most 64 records, in the order the phases finished (so an
// enclosing phase stands after the phases inside it); later ones are dropped.
// Finish functions may run on any thread; one short lock serialises the appends.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace accountsignin {

inline constexpr std::size_t kMaxPhaseTimings = 64;

// The phase names.
inline constexpr std::string_view kPhaseLogin = "account.login";
inline constexpr std::string_view kPhaseBrowserOpen = "account.browser_open";
inline constexpr std::string_view kPhaseBrowserWait = "account.browser_wait";
inline constexpr std::string_view kPhaseCredentialsSave = "account.credentials_save";
inline constexpr std::string_view kPhaseDiscovery = "account.discovery";
inline constexpr std::string_view kPhaseTokenExchange = "account.token_exchange";
inline constexpr std::string_view kPhaseTokenRefresh = "account.token_refresh";
inline constexpr std::string_view kPhaseTimeQuery = "account.time_query";
inline constexpr std::string_view kPhaseClockPrepare = "account.clock_prepare";
inline constexpr std::string_view kPhaseContexts = "account.contexts";
inline constexpr std::string_view kPhaseRevocation = "account.revocation";
inline constexpr std::string_view kPhasePresentation = "account.presentation";
inline constexpr std::string_view kPhasePresentationResponse = "account.presentation_response";
inline constexpr std::string_view kPhasePresentationParse = "account.presentation_parse";
inline constexpr std::string_view kPhasePresentationVerify = "account.presentation_verify";
inline constexpr std::string_view kPhasePresentationMaturity = "account.presentation_maturity";
inline constexpr std::string_view kPhaseDisplayProfile = "account.display_profile";
inline constexpr std::string_view kPhaseRegistryAssignment = "account.registry_assignment";
inline constexpr std::string_view kPhaseServiceGrant = "account.service_grant";

// One finished phase (JSON names "phase", "start_ms", "duration_ms",
// "succeeded").
struct PhaseTiming {
  std::string Phase;
  std::int64_t StartMS = 0;     // whole ms from the collector's start to the phase's start
  std::int64_t DurationMS = 0;  // whole ms the phase took
  bool Succeeded = false;
  friend bool operator==(const PhaseTiming&, const PhaseTiming&) = default;
};

// The collector. Phases are timed on `clock` (the system's continuous clock
// by default), counted from `started`.
class PhaseTimings {
 public:
  explicit PhaseTimings(base::ContinuousTime started,
                        base::ContinuousClock& clock = base::SystemContinuousClock())
      : started_(started), clock_(clock) {}
  // Started now.
  static std::shared_ptr<PhaseTimings> StartNow(
      base::ContinuousClock& clock = base::SystemContinuousClock()) {
    return std::make_shared<PhaseTimings>(clock.Now(), clock);
  }

  // A copy of the records.
  std::vector<PhaseTiming> Records() const;

  base::ContinuousClock& Clock() const { return clock_; }
  // Appends unless 64 are stored.
  void Append(PhaseTiming record);
  base::ContinuousTime Started() const { return started_; }

 private:
  const base::ContinuousTime started_;
  base::ContinuousClock& clock_;
  mutable std::mutex mu_;
  std::vector<PhaseTiming> records_;  // guarded by mu_
};

// `parent` with `timings` attached (replacing one attached further up).
base::Context WithPhaseTimings(const base::Context& parent, std::shared_ptr<PhaseTimings> timings);

// Ends one measured phase. Call it once with a pointer to the phase's final
// error (nullptr records the phase as not succeeded); further calls do nothing.
class PhaseFinish {
 public:
  PhaseFinish() = default;
  void operator()(const base::Error* err);

 private:
  friend struct MeasuredPhase measureAccountPhase(const base::Context&, std::string_view);
  std::shared_ptr<PhaseTimings> timings_;
  std::string phase_;
  base::ContinuousTime start_;
};

struct MeasuredPhase {
  PhaseFinish finish;
  PhaseTimings* collector = nullptr;  // the collector found, or none
};

// Starts timing `phase` when `ctx` carries a collector.
MeasuredPhase measureAccountPhase(const base::Context& ctx, std::string_view phase);

// Finishes the phase with `*err` when the scope ends, on every way out.
class PhaseScope {
 public:
  PhaseScope(const base::Context& ctx, std::string_view phase, const base::Error& err)
      : finish_(measureAccountPhase(ctx, phase).finish), err_(err) {}
  ~PhaseScope() { finish_(&err_); }
  PhaseScope(const PhaseScope&) = delete;
  PhaseScope& operator=(const PhaseScope&) = delete;

 private:
  PhaseFinish finish_;
  const base::Error& err_;
};

}  // namespace accountsignin
