// The start-up progress display: the packaged dialog renderer, started with
// "--startup-progress", shows the tracker's latest attempt once it has run
// 2 s and may ask to stop it.
//
// The driver is a task of its own. A timer on the clock's service wakes it
// every 200 ms (the callback only wakes it); each tick takes the tracker's
// snapshot. The first visible snapshot verifies the package again (the same
// manifest and digest must name the same renderer) and starts the renderer in
// a process group of its own, pipes on its standard input and output,
// standard error discarded; ending the display kills the group, and its
// streams are waited for at most 1 s after that. A state frame (language
// "de") is written whenever the snapshot changes. A stop reader task passes
// up to 1024 stop frames to Tracker::Stop; its first error, end of output or
// invalid frame ends the display.
//
// Failures never reach the product host: the display simply ends, and no
// renderer is started again in that run.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "companion/cmd/qs-companion/commandbase/startup_progress.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"

namespace commandbase {

inline constexpr base::Duration kStartupDisplayTick = std::chrono::milliseconds(200);
inline constexpr base::Duration kStartupDisplayStreamWait = std::chrono::seconds(1);
inline constexpr base::Duration kStartupDisplayStopWait = std::chrono::seconds(2);
inline constexpr int kStartupDisplayMaxStops = 1024;

// Starts the display for one run and returns its stop function: it ends the
// display and waits until the driver has ended (renderer killed and reaped)
// or 2 s have passed. Without a tracker or a renderer in `verified`, the stop
// function does nothing. `clock` drives the ticks (its timer service) and
// must outlive the display; it should be the tracker's clock.
std::function<void()> startProductStartupDisplay(
    const base::Context& run, std::shared_ptr<Tracker> tracker,
    const nativepackage::VerifiedProductNativePackage& verified,
    base::ContinuousClock& clock = base::SystemContinuousClock());

}  // namespace commandbase
