// The performance counter that every capture time is read from.
//
// On this platform the counter is CLOCK_MONOTONIC in nanoseconds, so its
// frequency is 1 000 000 000 ticks per second. It never jumps with the wall
// clock; unlike the companion's continuous clock it stops while the computer
// is suspended, which is what a frame's presentation time wants (a stream does
// not run on through a suspend).
//
// Components that read the counter take it as an argument, so tests can drive
// it by hand.
#pragma once

#include <cstdint>

namespace nativecapture {

inline constexpr std::int64_t kCounterFrequency = 1'000'000'000;

class Counter {
 public:
  virtual ~Counter() = default;
  // The current counter value in ticks.
  virtual std::int64_t Now() const = 0;
  // Ticks per second; above 0.
  virtual std::int64_t Frequency() const = 0;
};

// CLOCK_MONOTONIC in nanoseconds. Process-wide, stateless, thread-safe.
const Counter& SystemCounter();

}  // namespace nativecapture
