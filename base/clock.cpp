#include "base/clock.h"

#include <ostream>

namespace base {

void PrintTo(ContinuousTime t, std::ostream* os) {
  *os << "ContinuousTime(" << t.Nanos() << " ns)";
}

Result<ContinuousTime> ContinuousTimeFromTimespec(const std::timespec& ts) {
  if (ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000) return Fail(ErrBootTimeOverflow);
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(ts.tv_sec), std::int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(ts.tv_nsec), &ns))
    return Fail(ErrBootTimeOverflow);
  return ContinuousTime::FromNanos(ns);
}

Result<ContinuousTime> ReadBootTime() {
  std::timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return Fail(ErrBootTimeUnavailable);
  return ContinuousTimeFromTimespec(ts);
}

namespace {

class SystemWall final : public WallClock {
 public:
  WallTime Now() const override {
    std::timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);  // cannot fail for CLOCK_REALTIME
    return WallTime::FromUnixMillis(static_cast<std::int64_t>(ts.tv_sec) * 1000 +
                                    ts.tv_nsec / 1000000);
  }
};

}  // namespace

WallClock& SystemWallClock() {
  static SystemWall clock;
  return clock;
}

}  // namespace base
