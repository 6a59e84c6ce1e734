#include <unicode/uchar.h>

#include <chrono>
#include <cstdio>

#include "base/utf8.h"
#include "companion/cspconnectionreceipt/receipt.h"
#include "companion/cspconnectionreceipt/statement_internal.h"

namespace cspconnectionreceipt {
namespace {

struct CivilTime {
  int year;
  unsigned month, day, hour, minute, second, millis;
};

std::optional<CivilTime> Civil(base::WallTime t) {
  using namespace std::chrono;
  auto ms = t.UnixMillis();
  if (!ms) return std::nullopt;
  // Years 1 to 9999 lie well inside this; anything else has no RFC 3339 text.
  constexpr std::int64_t kFirst = -62135596800000;  // 0001-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799999;   // 9999-12-31T23:59:59.999Z
  if (*ms < kFirst || *ms > kLast) return std::nullopt;
  const sys_time<milliseconds> tp{milliseconds(*ms)};
  const auto day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> hms{tp - day};
  return CivilTime{int(ymd.year()),
                   unsigned(ymd.month()),
                   unsigned(ymd.day()),
                   unsigned(hms.hours().count()),
                   unsigned(hms.minutes().count()),
                   unsigned(hms.seconds().count()),
                   unsigned(hms.subseconds().count())};
}

}  // namespace

std::optional<std::string> ReceiptTimeText(base::WallTime t) {
  if (t.IsZero()) return std::string("0001-01-01T00:00:00Z");
  auto c = Civil(t);
  if (!c) return std::nullopt;
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", c->year, c->month, c->day,
                        c->hour, c->minute, c->second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (c->millis != 0) {
    std::snprintf(buf, sizeof buf, ".%03u", c->millis);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

bool ValidReceiptText(std::string_view text, std::size_t minBytes, std::size_t maxBytes) {
  if (text.size() < minBytes || text.size() > maxBytes) return false;
  bool first = true;
  bool lastSpace = false;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    if (!base::DecodeUTF8(text, pos, c)) return false;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    const std::int8_t type = u_charType(static_cast<UChar32>(c));
    if (type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR)
      return false;
    lastSpace = u_isUWhiteSpace(static_cast<UChar32>(c));
    if (first && lastSpace) return false;
    first = false;
  }
  return !lastSpace;
}

namespace internal {

std::optional<std::string> FileNameTime(base::WallTime t) {
  auto c = Civil(t);
  if (!c) return std::nullopt;
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02u%02u%02u.%03uZ", c->year, c->month,
                        c->day, c->hour, c->minute, c->second, c->millis);
  return std::string(buf, static_cast<std::size_t>(n));
}

bool LowerHex(std::string_view text, std::size_t bytes) {
  if (text.size() != bytes * 2) return false;
  for (char ch : text) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

}  // namespace internal
}  // namespace cspconnectionreceipt
