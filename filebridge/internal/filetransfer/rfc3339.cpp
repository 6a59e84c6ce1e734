#include "filebridge/internal/filetransfer/rfc3339.h"

#include <fmt/format.h>

namespace filetransfer {
namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  bool Digits(std::size_t n, int& out) {
    if (pos_ + n > text_.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos_ += n;
    return true;
  }
  bool Char(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool Done() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::int64_t Time::UnixSeconds() const {
  const std::int64_t days = DaysFromCivil(Year, unsigned(Month), unsigned(Day));
  return days * 86400 + Hour * 3600 + Minute * 60 + Second - OffsetSeconds;
}

base::Result<Time> ParseRFC3339(std::string_view text) {
  Scanner s(text);
  Time t;
  t.Set = true;
  if (!s.Digits(4, t.Year) || !s.Char('-') || !s.Digits(2, t.Month) || !s.Char('-') ||
      !s.Digits(2, t.Day) || !s.Char('T') || !s.Digits(2, t.Hour) || !s.Char(':') ||
      !s.Digits(2, t.Minute) || !s.Char(':') || !s.Digits(2, t.Second))
    return base::Fail(ErrInvalidTime);
  if (t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Day > DaysInMonth(t.Year, t.Month) ||
      t.Hour > 23 || t.Minute > 59 || t.Second > 59)
    return base::Fail(ErrInvalidTime);
  if (s.Char('.')) {
    int digits = 0;
    std::uint32_t scale = 100000000;
    int d = 0;
    while (digits < 9 && s.Digits(1, d)) {
      t.Nanos += static_cast<std::uint32_t>(d) * scale;
      scale /= 10;
      ++digits;
    }
    if (digits == 0 || s.Digits(1, d)) return base::Fail(ErrInvalidTime);
  }
  if (!s.Char('Z')) {
    const bool east = s.Peek('+');
    if (!s.Char('+') && !s.Char('-')) return base::Fail(ErrInvalidTime);
    int hh = 0, mm = 0;
    if (!s.Digits(2, hh) || !s.Char(':') || !s.Digits(2, mm) || hh > 23 || mm > 59)
      return base::Fail(ErrInvalidTime);
    t.OffsetSeconds = (east ? 1 : -1) * (hh * 3600 + mm * 60);
  }
  if (!s.Done()) return base::Fail(ErrInvalidTime);
  return t;
}

std::string FormatRFC3339(const Time& t) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", t.Year, t.Month, t.Day,
                                t.Hour, t.Minute, t.Second);
  if (t.Nanos != 0) {
    std::string fraction = fmt::format("{:09d}", t.Nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  if (t.OffsetSeconds == 0) return out + "Z";
  const std::int32_t magnitude = t.OffsetSeconds < 0 ? -t.OffsetSeconds : t.OffsetSeconds;
  return out + fmt::format("{}{:02d}:{:02d}", t.OffsetSeconds < 0 ? '-' : '+', magnitude / 3600,
                           magnitude / 60 % 60);
}

}  // namespace filetransfer
