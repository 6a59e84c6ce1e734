// A capture run of qs-native-capture on the X display: the command line, the
// set-up, the loop, the clean-up and the exit status.
//
//   qs-native-capture [index [limit [cursor-name]]]
//
// index and limit are read with the C atoi rule; the display is the active
// RandR monitor `index` (0 to 16) of the display named by DISPLAY; a non-empty
// cursor-name is the POSIX shared-memory object of the cursor switch
// (cursor_switch.h).
//
// Exit statuses:
//   0  the frame limit was reached, whatever the last result
//   2  index below 0 or above 16, or a negative limit (nothing written); the
//      cursor object cannot be opened or mapped (its line)
//   3  the display cannot be opened (nothing written)
//   5  any later failure, after "native capture error 0x%08lx"
//
// GPU objects (gpu_objects.h): when the switches ask for the compute converter
// or the comparator, the run opens the default GPU device (gpu_device.h); a
// missing device or an object that cannot be initialised is no failure, the
// availability lines then say 0 and the run works on the CPU.
//
// X gives physical pixels, so the geometry line always says dpi_awareness=2
// and the desktop rectangle always equals the surface; the rotation is
// reported as 1 (identity). QS_STREAM_DUPLICATE_OUTPUT1 is read but there is
// only one duplication: "QS_DUPLICATION selected=DuplicateOutput". The lines
// keep their Windows words ("(DXGI to VP9)"): the stream sender reads them.
#pragma once

#include "nativecapture/switches.h"

namespace nativecapture {

// Runs a capture with the program's arguments (argv[0] is the program) and
// returns the exit status. Writes the stream on standard output and the
// diagnostics on standard error.
int RunCapture(int argc, char** argv, const EnvLookup& env);

}  // namespace nativecapture
