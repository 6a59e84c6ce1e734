// The clocks a bootstrap reads: the wall clock of the offer's expiry and the
// handshake, the continuous clock of the exchange deadlines and the channel,
// and the clock of the offer's admission limit. The system's by default; they
// must outlive every bootstrap that uses them.
#pragma once

#include <memory>

#include "base/clock.h"
#include "companion/e2ee/handshake.h"
#include "mediaworker/continuous/clock.h"

namespace cspbootstrap {

struct Clocks {
  base::WallClock* wall = &base::SystemWallClock();
  base::ContinuousClock* continuous = &base::SystemContinuousClock();
  std::shared_ptr<continuous::Clock> limit;  // null: the system's continuous clock

  e2ee::Clocks handshake() const { return e2ee::Clocks{wall, continuous}; }
};

}  // namespace cspbootstrap
