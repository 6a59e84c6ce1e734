#include <algorithm>
#include <chrono>

#include "mediaworker/worker/worker.h"

namespace worker {

namespace {

constexpr base::Duration kDefaultStart = std::chrono::seconds(10);
constexpr base::Duration kMaxStart = std::chrono::seconds(60);
constexpr base::Duration kDefaultStop = std::chrono::seconds(1);
constexpr base::Duration kMaxStop = std::chrono::seconds(10);

// 0 takes the default; anything else must lie in (0, max]: a negative value
// is out of range, not a default.
bool normalise(base::Duration& d, base::Duration byDefault, base::Duration max) {
  if (d == base::Duration::zero()) d = byDefault;
  return d > base::Duration::zero() && d <= max;
}

}  // namespace

base::Result<Spec> validate(const Spec& spec) {
  Spec out = spec;  // lists copied
  if (out.Executable.empty() || out.Executable.front() != '/') return base::Fail(ErrCouldNotStart);
  if (out.Env) {
    for (const std::string& e : *out.Env) {
      if (e.find('=') == std::string::npos || e.find('\0') != std::string::npos)
        return base::Fail(ErrCouldNotStart);
    }
  }
  if (out.ReadyEvent.empty()) out.ReadyEvent = "ready";
  if (out.ReadyEvent.size() > kMaxEventType) return base::Fail(ErrCouldNotStart);
  if (!normalise(out.StartTimeout, kDefaultStart, kMaxStart) ||
      !normalise(out.StopTimeout, kDefaultStop, kMaxStop))
    return base::Fail(ErrCouldNotStart);
  if (out.EventTypes.size() > kMaxEventTypes) return base::Fail(ErrCouldNotStart);
  for (const std::string& t : out.EventTypes) {
    if (t.empty() || t.size() > kMaxEventType) return base::Fail(ErrCouldNotStart);
  }
  if (out.DropTelemetry) {
    const bool forwarded = std::find(out.EventTypes.begin(), out.EventTypes.end(), "telemetry") !=
                           out.EventTypes.end();
    if (!forwarded || out.ReadyEvent == "telemetry") return base::Fail(ErrCouldNotStart);
  }
  return out;
}

}  // namespace worker
