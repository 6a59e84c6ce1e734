#include "nativecapture/counter.h"

#include <ctime>

namespace nativecapture {
namespace {

class MonotonicCounter final : public Counter {
 public:
  std::int64_t Now() const override {
    std::timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kCounterFrequency + ts.tv_nsec;
  }
  std::int64_t Frequency() const override { return kCounterFrequency; }
};

}  // namespace

const Counter& SystemCounter() {
  static const MonotonicCounter counter;
  return counter;
}

}  // namespace nativecapture
