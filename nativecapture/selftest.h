// The capture program's self tests: each checks one building block on the
// machine it runs on and answers with an exit status that names the first
// check that failed (0 when all passed).
//
//   "--quiet-selftest"            idle-proof rules on a prepared state: 7, 8, 0
//   "--damage-hint-selftest"      four damage tag checks: 31, 32, 33, 34, 0
//   "--compute-color-selftest"    the compute converter on the software GPU device
//                                 (gpu_device.h) against the CPU conversion of an
//                                 8 x 4 picture: 11 without the device (no line),
//                                 12 when it cannot be initialised, 13 when the
//                                 conversion fails, 14 on a mismatch (after
//                                 "QS_COMPUTE_COLOR_SELFTEST first_mismatch=..."),
//                                 else 0; then "QS_COMPUTE_COLOR_SELFTEST result=%d"
//   "--compare-selftest"          the comparator on the software device, 64 x 64:
//                                 10 without the device (no line), 11 when it
//                                 cannot be initialised, 12 to 16 for its five
//                                 checks (no previous picture, equal, blue of
//                                 (13, 11), blue of (0, 0), fourth byte only),
//                                 else 0; then "QS_GPU_COMPARE_SELFTEST result=%d"
//   "--adaptive-compare-selftest" 0 at once
//   "--async-write-selftest"      header and 100 frames of a 4 x 4 stream through
//                                 the asynchronous writer: 2 when the header
//                                 fails, 3 when a submission found the writer
//                                 failed, else 0
//
// The option is compared exactly; nothing else (later arguments, the
// program's switches) is read. Only "--async-write-selftest" writes to `out`;
// the two GPU tests write their lines on `diagnostics`.
#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

#include "nativecapture/counter.h"
#include "nativecapture/y4m_output.h"

namespace nativecapture {

// The self test's exit status when `option` is one of the six options;
// nullopt otherwise.
std::optional<int> RunSelfTest(std::string_view option, Y4MOutput& out, const Counter& counter,
                               std::FILE* diagnostics = stderr);

}  // namespace nativecapture
