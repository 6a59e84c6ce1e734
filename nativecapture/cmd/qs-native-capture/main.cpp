// qs-native-capture: one display as a Y4M stream on standard output, with
// diagnostics on standard error; or, with one of the self-test options as its
// first argument, that self test's exit status.
//
// A capture run needs a capture source, which this build does not have yet:
// any other first argument (or none) ends with status 3, the status of a run
// that finds no capture source.
#include <csignal>
#include <cstdio>

#include "nativecapture/counter.h"
#include "nativecapture/selftest.h"
#include "nativecapture/y4m_output.h"

namespace {

constexpr int kNoCaptureSource = 3;

}  // namespace

int main(int argc, char** argv) {
  // A reader that closes its end must make the next write fail, not end the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  nativecapture::StdioY4MOutput out(stdout);
  if (argc > 1)
    if (auto status = nativecapture::RunSelfTest(argv[1], out, nativecapture::SystemCounter()))
      return *status;
  return kNoCaptureSource;
}
