// qs-native-capture: one display as a Y4M stream on standard output, with
// diagnostics on standard error (capture_run.h); or, with one of the self-test
// options as its first argument, that self test's exit status.
#include <csignal>
#include <cstdio>

#include "nativecapture/capture_run.h"
#include "nativecapture/counter.h"
#include "nativecapture/selftest.h"
#include "nativecapture/switches.h"
#include "nativecapture/y4m_output.h"

int main(int argc, char** argv) {
  // A reader that closes its end must make the next write fail, not end the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1) {
    nativecapture::StdioY4MOutput out(stdout);
    if (auto status = nativecapture::RunSelfTest(argv[1], out, nativecapture::SystemCounter()))
      return *status;
  }
  return nativecapture::RunCapture(argc, argv, nativecapture::ProcessEnvironment);
}
