#include "base/wall_time.h"

namespace base {

Result<std::int64_t> WallTime::UnixMillis() const {
  if (!set_) return Fail(ErrZeroWallTime);
  return ms_;
}

Result<std::int64_t> WallTime::UnixNanos() const {
  if (!set_) return Fail(ErrZeroWallTime);
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(ms_, std::int64_t{1000000}, &ns)) return Fail(ErrWallTimeRange);
  return ns;
}

Result<WallTime> WallTime::Add(std::chrono::milliseconds d) const {
  if (!set_) return Fail(ErrZeroWallTime);
  std::int64_t out = 0;
  if (__builtin_add_overflow(ms_, static_cast<std::int64_t>(d.count()), &out))
    return Fail(ErrWallTimeRange);
  return WallTime(out);
}

Result<std::chrono::milliseconds> WallTime::Since(WallTime earlier) const {
  if (!set_ || !earlier.set_) return Fail(ErrZeroWallTime);
  std::int64_t out = 0;
  if (__builtin_sub_overflow(ms_, earlier.ms_, &out)) return Fail(ErrWallTimeRange);
  return std::chrono::milliseconds(out);
}

std::ostream& operator<<(std::ostream& os, WallTime t) {
  if (t.IsZero()) return os << "WallTime(zero)";
  return os << "WallTime(" << *t.UnixMillis() << " ms)";
}

void PrintTo(WallTime t, std::ostream* os) { *os << t; }

}  // namespace base
