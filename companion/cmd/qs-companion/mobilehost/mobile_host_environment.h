// What the Mobile host's serve loop and workers take from their
// surroundings: where their lines for the person at the computer go, and
// the clocks their pauses, timers and start-up checks run on.
#pragma once

#include <functional>
#include <iostream>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace mobilehost {

struct mobileHostEnvironment {
  // One line of text (without its line feed). Standard error when none;
  // standard output carries the lane and gets nothing.
  std::function<void(std::string_view)> line;
  base::ContinuousClock* clock = nullptr;  // the system continuous clock when none
  base::WallClock* wall = nullptr;         // the system wall clock when none

  void print(std::string_view text) const {
    if (line) {
      line(text);
      return;
    }
    std::string out(text);
    out.push_back('\n');
    std::cerr << out << std::flush;
  }
  base::ContinuousClock& continuous() const {
    return clock ? *clock : base::SystemContinuousClock();
  }
  base::WallTime now() const { return (wall ? *wall : base::SystemWallClock()).Now(); }
};

}  // namespace mobilehost
