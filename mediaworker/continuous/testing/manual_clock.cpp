#include "mediaworker/continuous/testing/manual_clock.h"

namespace continuous {

base::Result<std::int64_t> ManualClock::Now() {
  if (failing_.load()) return base::Fail(ErrManualClockFailed);
  return time_.Now().Nanos();
}

}  // namespace continuous
