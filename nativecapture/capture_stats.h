// Order statistics and durations of the capture loop's statistics lines.
#pragma once

#include <cstdint>
#include <vector>

namespace nativecapture {

// The element at index n / 2 of the sorted list; 0 for an empty list.
std::int64_t Median(std::vector<std::int64_t> samples);
// The element at index min(p x n / 100, n - 1) of the sorted list; 0 for an
// empty list.
std::int64_t Percentile(std::vector<std::int64_t> samples, int percent);
// Counter ticks as milliseconds: ticks x 1000 / frequency.
double TicksMs(std::int64_t ticks, std::int64_t frequency);

}  // namespace nativecapture
