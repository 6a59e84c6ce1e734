// Owned time: an authenticated wall time carried forward on the continuous
// clock.
//
// The registry time of the registry trust store is captured once as an
// OwnedTimeAnchor (the wall time, the continuous reading it corresponds to, a
// validity of 1 to 600 s) and from then on the current wall time is the
// anchored one plus the continuous time elapsed, for as long as the window
// lasts and the owner's context is alive. Changes of the computer's wall clock
// do not move it. Because continuous readings share one origin across
// processes, the anchor (in its JSON form, owned_time_json.h) can be handed to
// another process on the same computer, which carries the same wall time
// forward with its own OwnedTime.
//
// Every refusal of CaptureOwnedTime, NewOwnedTime and OwnedTime::Now is the one
// value ErrOwnedTimeUnavailable, whatever the cause.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "mediaworker/continuous/clock.h"

namespace continuous {

inline const base::FixedError ErrOwnedTimeUnavailable{"owned media time unavailable"};

inline constexpr base::Duration kMinOwnedValidity = std::chrono::seconds(1);
inline constexpr base::Duration kMaxOwnedValidity = std::chrono::seconds(600);
// The longest the wall-time source may take during a capture: the anchored
// wall time is at most this much later than the true time at ContinuousNS.
inline constexpr base::Duration kMaxCaptureSpan = std::chrono::milliseconds(250);

struct OwnedTimeAnchor {
  std::int64_t RegistryUnixNS = 0;  // the wall time at capture, ns since 1970-01-01 UTC
  std::int64_t ContinuousNS = 0;    // the continuous reading that corresponds to it
  std::int64_t ValidForNS = 0;      // validity from ContinuousNS, 1 s to 600 s

  friend bool operator==(const OwnedTimeAnchor&, const OwnedTimeAnchor&) = default;
};

// Returns the current authenticated wall time (the zero time when it has none).
using WallTimeSource = std::function<base::WallTime()>;

// Captures an anchor: reads the clock (c1), asks the source for the wall time
// w, reads the clock again (c2). Refused unless `owner` can end and has not
// ended (also after the second reading), the clock and source are present,
// 1 s <= validity <= 600 s, both readings succeed with 0 <= c1 <= c2 and
// c2 - c1 <= 250 ms, w is not the zero time, u = w in Unix nanoseconds is
// representable and positive, and u + validity fits in int64. The anchor pairs
// u with c1, the reading taken before the wall time was read.
base::Result<OwnedTimeAnchor> CaptureOwnedTime(const base::Context& owner,
                                               std::shared_ptr<Clock> clock,
                                               const WallTimeSource& source,
                                               base::Duration validity);

class OwnedTime;

// Checks an anchor and starts carrying it forward. Refused unless `owner` can
// end and has not ended, the clock is present, RegistryUnixNS > 0,
// ContinuousNS >= 0, ValidForNS within 1 s to 600 s, RegistryUnixNS +
// ValidForNS fits in int64, and a first Now() succeeds.
base::Result<std::shared_ptr<OwnedTime>> NewOwnedTime(const base::Context& owner,
                                                      std::shared_ptr<Clock> clock,
                                                      const OwnedTimeAnchor& anchor);

// Live from NewOwnedTime until the first of: the owner's context ends; the
// clock fails, or reads below the last reading or below the anchor; the window
// [ContinuousNS, ContinuousNS + ValidForNS) is left. Then ended for good: a
// fresh anchor must be captured. Safe for concurrent use.
class OwnedTime {
 public:
  // The anchored wall time plus the continuous time elapsed since
  // ContinuousNS (rounded down to the millisecond), or ErrOwnedTimeUnavailable
  // (and the time ends) as described above.
  base::Result<base::WallTime> Now();

  const OwnedTimeAnchor& Anchor() const { return anchor_; }

 private:
  friend base::Result<std::shared_ptr<OwnedTime>> NewOwnedTime(const base::Context&,
                                                               std::shared_ptr<Clock>,
                                                               const OwnedTimeAnchor&);
  OwnedTime(base::Context owner, std::shared_ptr<Clock> clock, const OwnedTimeAnchor& anchor)
      : owner_(std::move(owner)),
        clock_(std::move(clock)),
        anchor_(anchor),
        last_(anchor.ContinuousNS) {}

  std::mutex mu_;
  const base::Context owner_;
  const std::shared_ptr<Clock> clock_;
  const OwnedTimeAnchor anchor_;
  std::int64_t last_;   // never decreases
  bool ended_ = false;  // once set, stays set
};

}  // namespace continuous
