// qs-wasapi-process-loopback: the computer's audio output as raw PCM on
// standard output (3840-byte blocks of 16-bit stereo at 48 000 frames per
// second, every 20 ms), diagnostics on standard error; "--level-probe" as the
// only argument captures for 7 seconds and tells by its status whether audio
// played in the last 2.
#include <signal.h>
#include <unistd.h>

#include "processloopback/program.h"

int main(int argc, char** argv) {
  // A reader that goes away is a failed write, which ends the program.
  ::signal(SIGPIPE, SIG_IGN);
  const processloopback::Mode mode = processloopback::ModeFromArguments(argc, argv);
  return processloopback::RunProcessLoopback(mode, STDOUT_FILENO, STDERR_FILENO);
}
