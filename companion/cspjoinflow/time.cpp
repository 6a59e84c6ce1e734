#include "companion/cspjoinflow/time.h"

#include "base/clock.h"

namespace cspjoinflow {

Time Time::FromWallTime(base::WallTime t) {
  auto ns = t.UnixNanos();
  if (!ns) return Time();
  return Time(*ns);
}

Time Time::AddNanos(std::int64_t ns) const {
  if (!set_) return Time();
  return Time(base::SaturatingAdd(ns_, ns));
}

void PrintTo(Time t, std::ostream* os) {
  if (t.IsZero())
    *os << "(no time)";
  else
    *os << t.UnixNanos() << "ns";
}

}  // namespace cspjoinflow
