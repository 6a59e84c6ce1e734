// Freshness of one received connection information.
//
// A FreshContext ties one document to the wall clock (which the user may set
// and which may step back) and to the continuous clock (which cannot be set
// and never falls back). It remembers when the document arrived on each
// clock, the greatest readings confirmed since, and a deadline on the
// continuous clock equal to the document's remaining lifetime at arrival.
//
//   auto fresh = FreshContext::Create(id, arrivalMS, body.ExpiresAtMS, arrival,
//                                     arrival + remainingLifetime);
//   if (base::Error err = fresh->requireCurrentSample(id, [&] { return wall.Now(); }, &clock))
//     return err;
//
// A confirmation succeeds while: the continuous reading has not fallen below
// the greatest one confirmed and not passed the deadline; the wall time has
// not passed the signed expiry and lies at most 120000 ms behind the greatest
// wall time confirmed. Each success moves the remembered readings forward; a
// failure leaves them as the last success set them.
//
// One context is shared (std::shared_ptr) by the VerifiedConnection and the
// VerifiedTrust of its document and by all their copies; it is never copied.
// Its own lock guards every field and is held only for one comparison and
// update (and, when sampling, the two clock readings), never while calling out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/wall_time.h"

namespace cspconnectioninfo {

inline constexpr std::uint64_t kFreshWallFallbackMS = 120000;

inline const base::FixedError ErrFreshnessUnavailable{
    "phone-free connection freshness unavailable"};
inline const base::FixedError ErrFreshnessRejected{"phone-free connection freshness rejected"};

// One paired reading of a wall clock and the continuous clock.
struct FreshReading {
  base::WallTime wall;
  base::Duration continuous{0};
};

// The remembered readings of a context, read together under its lock.
struct FreshReadings {
  std::uint64_t firstReceivedWallMS = 0;
  std::uint64_t greatestSeenWallMS = 0;
  std::uint64_t expiresAtMS = 0;
  base::Duration firstReceivedContinuous{0};
  base::Duration greatestSeenContinuous{0};
  base::Duration effectiveContinuousDeadline{0};
};

class FreshContext {
 public:
  // The wall clock a sampling confirmation reads: any function returning the
  // current point in time (the zero time stands for "no answer").
  using WallSampler = std::function<base::WallTime()>;
  // The clocks a reading confirmation reads: both at once (wall first); a
  // failure is handed on unchanged.
  using ReadingSampler = std::function<base::Result<FreshReading>()>;

  // A context for the document `connectionInfoID` that arrived at wall time
  // `receivedWallMS` and continuous reading `received`, with signed expiry
  // `expiresAtMS` and continuous deadline `deadline`. Checks nothing: the
  // produced-envelope verification is the only caller and has checked all of
  // it (see produced_connection.h).
  static std::shared_ptr<FreshContext> Create(base::ByteView connectionInfoID,
                                              std::uint64_t receivedWallMS,
                                              std::uint64_t expiresAtMS, base::Duration received,
                                              base::Duration deadline);

  FreshContext(const FreshContext&) = delete;
  FreshContext& operator=(const FreshContext&) = delete;

  // Confirms the document `connectionInfoID` at wall time `wallMS` and
  // continuous reading `continuous`. Errors: ErrFreshnessUnavailable for an ID
  // not 32 bytes or a negative reading; ErrFreshnessRejected for another
  // document, a stale or expired one, or a clock that ran back too far.
  base::Error requireCurrent(base::ByteView connectionInfoID, std::int64_t wallMS,
                             base::Duration continuous);

  // As requireCurrent, reading both clocks under the lock (wall first), so
  // concurrent confirmations are recorded in the order of their readings.
  // A missing sampler or clock, an ID not 32 bytes, a zero or pre-epoch wall
  // time or a negative continuous reading: ErrFreshnessUnavailable.
  base::Error requireCurrentSample(base::ByteView connectionInfoID, const WallSampler& wall,
                                   const base::ContinuousClock* continuous);

  // As requireCurrentSample, with both clocks read through `sample` under the
  // lock; gives the reading it confirmed. The sampler's error unchanged; no
  // sampler, an ID not 32 bytes, a zero or pre-epoch wall time or a negative
  // reading: ErrFreshnessUnavailable; then requireCurrent's answer.
  base::Result<FreshReading> requireCurrentReading(base::ByteView connectionInfoID,
                                                   const ReadingSampler& sample);

  // The readings as they stand now.
  FreshReadings readings() const;

 private:
  FreshContext(base::ByteView connectionInfoID, const FreshReadings& initial);
  // The comparison and update; mu_ is held.
  base::Error requireCurrentLocked(base::ByteView connectionInfoID, std::int64_t wallMS,
                                   base::Duration continuous);

  mutable std::mutex mu_;
  const base::Bytes connectionInfoID_;
  FreshReadings r_;
};

}  // namespace cspconnectioninfo
