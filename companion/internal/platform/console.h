// The console: whether a descriptor is a terminal, reading without echo, the
// title, and the path of the running program.
//
// On Linux a "console" is a terminal whose mode can be read (isatty and
// tcgetattr succeed on the descriptor); a pipe, a file or /dev/null is not one.
// The title is the xterm escape "ESC ] 0 ; title BEL", which terminals that do
// not know it ignore.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// True when `fd` is a terminal whose mode can be read.
bool ConsoleModeReadable(int fd);

// Runs `read` with echo turned off on the terminal `fd` and returns its
// error. The terminal's previous mode is restored on every way out: when
// `read` returns, and when SIGINT, SIGTERM or SIGHUP arrives meanwhile (the
// mode is restored inside the handler, then the signal is delivered again
// under the disposition it had before, so the program ends as it would have).
// A signal the process ignores stays ignored and leaves echo off.
// Input typed ahead is kept (the mode changes without flushing). One call at
// a time per process. Errors: ErrEchoBusy while another call runs; the
// tcgetattr/tcsetattr failure (ENOTTY for a descriptor that is not a
// terminal), in which case `read` does not run.
base::Error WithoutEcho(int fd, const std::function<base::Error()>& read);

inline const base::FixedError ErrEchoBusy{"console echo is already suppressed"};

// Writes the title escape for `title` to `fd` when it is a terminal; does
// nothing otherwise, or when the title holds a control character.
void SetConsoleTitle(int fd, std::string_view title);

// The path of the running executable (/proc/self/exe, as the kernel names
// it). Errors: the readlink failure.
base::Result<std::string> ExecutablePath();

}  // namespace platform
