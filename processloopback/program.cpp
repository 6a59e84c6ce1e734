#include "processloopback/program.h"

#include "processloopback/fd_writers.h"
#include "processloopback/pulse_source.h"

namespace processloopback {

int RunProcessLoopback(Mode mode, int out, int err) {
  MonotonicClock clock;
  FdLineWriter lines(err);
  auto source = PulseSource::Open(clock);
  if (!source) {
    if (!source.error().line.empty()) lines.WriteLine(source.error().line);
    return source.error().status;
  }
  FdBlockWriter blocks(out);
  return RunCapture(mode, **source, clock, blocks, lines);
}

}  // namespace processloopback
