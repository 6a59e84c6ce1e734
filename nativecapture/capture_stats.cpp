#include "nativecapture/capture_stats.h"

#include <algorithm>

namespace nativecapture {

std::int64_t Median(std::vector<std::int64_t> samples) {
  if (samples.empty()) return 0;
  const auto at = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), at, samples.end());
  return *at;
}

std::int64_t Percentile(std::vector<std::int64_t> samples, int percent) {
  if (samples.empty()) return 0;
  const std::size_t n = samples.size();
  const std::size_t index = std::min(static_cast<std::size_t>(percent) * n / 100, n - 1);
  const auto at = samples.begin() + static_cast<std::ptrdiff_t>(index);
  std::nth_element(samples.begin(), at, samples.end());
  return *at;
}

double TicksMs(std::int64_t ticks, std::int64_t frequency) {
  return static_cast<double>(ticks) * 1000.0 / static_cast<double>(frequency);
}

}  // namespace nativecapture
