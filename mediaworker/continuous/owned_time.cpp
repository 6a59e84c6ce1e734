#include "mediaworker/continuous/owned_time.h"

#include <limits>

namespace continuous {

namespace {

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

bool Live(const base::Context& owner) { return owner.CanEnd() && !owner.Done(); }

bool ValidityInRange(std::int64_t ns) {
  return ns >= kMinOwnedValidity.count() && ns <= kMaxOwnedValidity.count();
}

std::unexpected<base::Error> Refuse() { return base::Fail(ErrOwnedTimeUnavailable); }

}  // namespace

base::Result<OwnedTimeAnchor> CaptureOwnedTime(const base::Context& owner,
                                               std::shared_ptr<Clock> clock,
                                               const WallTimeSource& source,
                                               base::Duration validity) {
  if (!Live(owner) || !clock || !source || !ValidityInRange(validity.count())) return Refuse();
  auto c1 = clock->Now();
  if (!c1 || *c1 < 0) return Refuse();
  base::WallTime w = source();
  auto c2 = clock->Now();
  if (owner.Done() || !c2 || *c2 < *c1 || *c2 - *c1 > kMaxCaptureSpan.count()) return Refuse();
  auto u = w.UnixNanos();  // the zero time and times beyond int64 nanoseconds fail here
  if (!u || *u <= 0 || *u > kMaxInt64 - validity.count()) return Refuse();
  return OwnedTimeAnchor{*u, *c1, validity.count()};
}

base::Result<std::shared_ptr<OwnedTime>> NewOwnedTime(const base::Context& owner,
                                                      std::shared_ptr<Clock> clock,
                                                      const OwnedTimeAnchor& anchor) {
  if (!Live(owner) || !clock || anchor.RegistryUnixNS <= 0 || anchor.ContinuousNS < 0 ||
      !ValidityInRange(anchor.ValidForNS) || anchor.RegistryUnixNS > kMaxInt64 - anchor.ValidForNS)
    return Refuse();
  std::shared_ptr<OwnedTime> time(new OwnedTime(owner, std::move(clock), anchor));
  if (!time->Now()) return Refuse();
  return time;
}

base::Result<base::WallTime> OwnedTime::Now() {
  std::lock_guard lock(mu_);
  if (ended_ || owner_.Done()) {
    ended_ = true;
    return Refuse();
  }
  auto c = clock_->Now();
  if (!c || *c < last_ || *c < anchor_.ContinuousNS ||
      *c - anchor_.ContinuousNS >= anchor_.ValidForNS || owner_.Done()) {
    ended_ = true;
    return Refuse();
  }
  last_ = *c;
  // No overflow: the elapsed time is below ValidForNS, and RegistryUnixNS +
  // ValidForNS fits (checked by NewOwnedTime).
  return base::WallTime::FromUnixNanosFloor(anchor_.RegistryUnixNS + (*c - anchor_.ContinuousNS));
}

}  // namespace continuous
