#include "mediaworker/continuous/clock.h"

namespace continuous {

base::TimerService& Clock::Timers() { return base::SharedTimers(); }

base::Result<std::int64_t> platformContinuousNow() {
  auto now = base::ReadBootTime();
  if (!now) return base::Fail(now.error());
  return now->Nanos();
}

namespace {

class systemClock final : public Clock {
 public:
  base::Result<std::int64_t> Now() override {
    auto now = platformContinuousNow();
    if (!now || *now < 0) return base::Fail(ErrSystemClockUnavailable);
    return *now;
  }
};

}  // namespace

base::Result<std::shared_ptr<Clock>> NewSystemClock() {
  auto clock = std::make_shared<systemClock>();
  if (!clock->Now()) return base::Fail(ErrSystemClockUnavailable);
  return clock;
}

}  // namespace continuous
