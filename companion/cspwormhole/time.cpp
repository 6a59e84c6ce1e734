#include "companion/cspwormhole/time.h"

#include <fmt/format.h>

#include "base/clock.h"

namespace cspwormhole {

Time Time::Add(std::chrono::nanoseconds d) const {
  if (!set_) return Time();
  return Time(base::SaturatingAdd(ns_, d.count()), offset_);
}

std::string Time::RFC3339() const {
  using namespace std::chrono;
  const std::int64_t local = base::SaturatingAdd(ns_, std::int64_t(offset_) * 1'000'000'000);
  std::int64_t secs = local / 1'000'000'000;
  std::int64_t frac = local % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), sod / 3600, sod / 60 % 60, sod % 60);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  if (offset_ == 0) return out + "Z";
  const std::int32_t a = offset_ < 0 ? -offset_ : offset_;
  return out + fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

Time SystemNow() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return Time();
  return Time::FromUnixNanos(std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
}

}  // namespace cspwormhole
