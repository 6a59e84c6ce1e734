#include "companion/cspconnectioninfo/fresh_context.h"

#include "base/ct.h"

namespace cspconnectioninfo {

std::shared_ptr<FreshContext> FreshContext::Create(base::ByteView connectionInfoID,
                                                   std::uint64_t receivedWallMS,
                                                   std::uint64_t expiresAtMS,
                                                   base::Duration received,
                                                   base::Duration deadline) {
  FreshReadings r;
  r.firstReceivedWallMS = r.greatestSeenWallMS = receivedWallMS;
  r.expiresAtMS = expiresAtMS;
  r.firstReceivedContinuous = r.greatestSeenContinuous = received;
  r.effectiveContinuousDeadline = deadline;
  return std::shared_ptr<FreshContext>(new FreshContext(connectionInfoID, r));
}

FreshContext::FreshContext(base::ByteView connectionInfoID, const FreshReadings& initial)
    : connectionInfoID_(connectionInfoID.begin(), connectionInfoID.end()), r_(initial) {}

base::Error FreshContext::requireCurrentLocked(base::ByteView connectionInfoID, std::int64_t wallMS,
                                               base::Duration continuous) {
  if (wallMS < 0) return ErrFreshnessUnavailable;
  const auto w = std::uint64_t(wallMS);
  const bool sameDocument = connectionInfoID.size() == 32 && connectionInfoID_.size() == 32 &&
                            base::crypto::ConstantTimeEqual(connectionInfoID, connectionInfoID_);
  const bool wallInOrder =
      w >= r_.greatestSeenWallMS || r_.greatestSeenWallMS - w <= kFreshWallFallbackMS;
  if (!sameDocument || continuous < r_.greatestSeenContinuous ||
      continuous > r_.effectiveContinuousDeadline || w > r_.expiresAtMS || !wallInOrder)
    return ErrFreshnessRejected;
  if (w > r_.greatestSeenWallMS) r_.greatestSeenWallMS = w;
  r_.greatestSeenContinuous = continuous;
  return {};
}

base::Error FreshContext::requireCurrent(base::ByteView connectionInfoID, std::int64_t wallMS,
                                         base::Duration continuous) {
  if (connectionInfoID.size() != 32 || wallMS < 0 || continuous.count() < 0)
    return ErrFreshnessUnavailable;
  std::lock_guard lock(mu_);
  return requireCurrentLocked(connectionInfoID, wallMS, continuous);
}

base::Error FreshContext::requireCurrentSample(base::ByteView connectionInfoID,
                                               const WallSampler& wall,
                                               const base::ContinuousClock* continuous) {
  if (!wall || !continuous || connectionInfoID.size() != 32) return ErrFreshnessUnavailable;
  std::lock_guard lock(mu_);
  const base::WallTime now = wall();
  const base::Duration reading(continuous->Now().Nanos());
  if (now.IsZero()) return ErrFreshnessUnavailable;
  auto wallMS = now.UnixMillis();
  if (!wallMS || *wallMS < 0 || reading.count() < 0) return ErrFreshnessUnavailable;
  return requireCurrentLocked(connectionInfoID, *wallMS, reading);
}

base::Result<FreshReading> FreshContext::requireCurrentReading(base::ByteView connectionInfoID,
                                                               const ReadingSampler& sample) {
  if (!sample || connectionInfoID.size() != 32) return base::Fail(ErrFreshnessUnavailable);
  std::lock_guard lock(mu_);
  auto reading = sample();
  if (!reading) return base::Fail(reading.error());
  if (reading->wall.IsZero()) return base::Fail(ErrFreshnessUnavailable);
  auto wallMS = reading->wall.UnixMillis();
  if (!wallMS || *wallMS < 0 || reading->continuous.count() < 0)
    return base::Fail(ErrFreshnessUnavailable);
  if (base::Error err = requireCurrentLocked(connectionInfoID, *wallMS, reading->continuous))
    return base::Fail(err);
  return *reading;
}

FreshReadings FreshContext::readings() const {
  std::lock_guard lock(mu_);
  return r_;
}

}  // namespace cspconnectioninfo
