#include "companion/csplocalaccess/time_text_internal.h"

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace csplocalaccess::internal {
namespace {

bool digits(std::string_view text, std::size_t pos, std::size_t n, int& value) {
  if (pos + n > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

constexpr std::int64_t kMillisPerDay = 86400000;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Howard Hinnant's civil-from-days over int64, so any WallTime has a date.
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned day = unsigned(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = unsigned(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

std::optional<base::WallTime> ParseTimeText(std::string_view t) {
  int year, month, day, hour, minute, second;
  if (t.size() < 20 || !digits(t, 0, 4, year) || t[4] != '-' || !digits(t, 5, 2, month) ||
      t[7] != '-' || !digits(t, 8, 2, day) || t[10] != 'T' || !digits(t, 11, 2, hour) ||
      t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second))
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                            std::chrono::day(unsigned(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t millis = 0;
  if (t[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      if (pos - start < 3) millis = millis * 10 + (t[pos] - '0');
      ++pos;
    }
    const std::size_t n = pos - start;
    if (n == 0 || n > 9) return std::nullopt;
    for (std::size_t i = n; i < 3; ++i) millis *= 10;
  }
  const std::string_view zone = t.substr(pos);
  std::int64_t offsetMinutes = 0;
  if (zone != "Z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) ||
        zone[3] != ':' || !digits(zone, 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offsetMinutes = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
  }
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  const std::int64_t ms = days * kMillisPerDay + ((hour * 60 + minute) * 60 + second) * 1000LL +
                          millis - offsetMinutes * 60000;
  return base::WallTime::FromUnixMillis(ms);
}

std::string FormatTimeText(base::WallTime time) {
  if (time.IsZero()) return "0001-01-01T00:00:00Z";
  const std::int64_t ms = *time.UnixMillis();
  const std::int64_t days = floorDiv(ms, kMillisPerDay);
  const std::int64_t inDay = ms - days * kMillisPerDay;
  const Civil date = civilFromDays(days);
  const std::int64_t seconds = inDay / 1000;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d",
                        static_cast<long long>(date.year), date.month, date.day,
                        int(seconds / 3600), int(seconds / 60 % 60), int(seconds % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (const std::int64_t fraction = inDay % 1000; fraction != 0) {
    std::snprintf(buf, sizeof buf, ".%03d", int(fraction));
    std::string text(buf);
    while (text.back() == '0') text.pop_back();
    out += text;
  }
  return out + "Z";
}

std::int64_t YearOf(base::WallTime time) {
  return civilFromDays(floorDiv(time.UnixMillis().value_or(0), kMillisPerDay)).year;
}

}  // namespace csplocalaccess::internal
