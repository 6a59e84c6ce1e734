// qs-wasapi-process-loopback as a function: the default sink's monitor as
// paced PCM blocks on `out` and diagnostics lines on `err`.
#pragma once

#include "processloopback/capture.h"

namespace processloopback {

// Opens the PulseSource (set-up failures end with status 1 or 2 and their
// line) and runs the capture loop on CLOCK_MONOTONIC; returns the exit
// status. Normal mode ends only when a capture call or a write fails, so the
// caller ignores SIGPIPE to have a closed reader end it.
int RunProcessLoopback(Mode mode, int out, int err);

}  // namespace processloopback
