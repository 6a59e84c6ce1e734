// The capture program's self tests: each checks one building block on the
// machine it runs on and answers with an exit status that names the first
// check that failed (0 when all passed).
//
//   "--quiet-selftest"            idle-proof rules on a prepared state: 7, 8, 0
//   "--damage-hint-selftest"      four damage tag checks: 31, 32, 33, 34, 0
//   "--compute-color-selftest"    11: this build cannot create the device (no line)
//   "--compare-selftest"          10: this build cannot create the device (no line)
//   "--adaptive-compare-selftest" 0 at once
//   "--async-write-selftest"      header and 100 frames of a 4 x 4 stream through
//                                 the asynchronous writer: 2 when the header
//                                 fails, 3 when a submission found the writer
//                                 failed, else 0
//
// The option is compared exactly; nothing else (later arguments, environment)
// is read. Only "--async-write-selftest" writes, and only to `out`.
#pragma once

#include <optional>
#include <string_view>

#include "nativecapture/counter.h"
#include "nativecapture/y4m_output.h"

namespace nativecapture {

// The self test's exit status when `option` is one of the six options;
// nullopt otherwise.
std::optional<int> RunSelfTest(std::string_view option, Y4MOutput& out, const Counter& counter);

}  // namespace nativecapture
