// The bridge's log: one line per event on standard error, led by the local
// date and time ("2026/01/31 14:05:09 ") and written with one write call so
// that lines of several tasks never mix.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace virtualfilepipe {

void Log(std::string_view line);

// A duration with unit letters, the way the diagnostics print it: "0s",
// "250ms", "1.5s", "2m3.004s", "1h0m0s"; below a second as whole
// milliseconds, rounded to the nearest one.
std::string FormatMilliseconds(std::chrono::nanoseconds d);

}  // namespace virtualfilepipe
