#include <cerrno>
#include <ctime>

#include "processloopback/capture.h"

namespace processloopback {

std::int64_t MonotonicClock::NowNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void MonotonicClock::SleepFor(std::int64_t nanos) {
  if (nanos <= 0) return;
  timespec left{static_cast<time_t>(nanos / 1'000'000'000),
                static_cast<long>(nanos % 1'000'000'000)};
  // A signal cuts the sleep short; the rest is slept on.
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

}  // namespace processloopback
