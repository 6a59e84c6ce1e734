#include "filebridge/internal/filetransfer/virtualfilepipe/log.h"

#include <unistd.h>

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace virtualfilepipe {

void Log(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::string text =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, line);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string FormatMilliseconds(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count() < 0 ? 0 : d.count();
  const std::int64_t ms = (ns + 500000) / 1000000;
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  const std::int64_t hours = ms / 3600000;
  const std::int64_t minutes = ms / 60000 % 60;
  const std::int64_t seconds = ms / 1000 % 60;
  const std::int64_t fraction = ms % 1000;
  std::string secs = std::to_string(seconds);
  if (fraction != 0) {
    std::string digits = fmt::format("{:03}", fraction);
    while (digits.back() == '0') digits.pop_back();
    secs += "." + digits;
  }
  if (hours > 0) return fmt::format("{}h{}m{}s", hours, minutes, secs);
  if (minutes > 0) return fmt::format("{}m{}s", minutes, secs);
  return secs + "s";
}

}  // namespace virtualfilepipe
