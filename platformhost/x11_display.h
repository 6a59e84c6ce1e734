// One Xlib connection to the display named by DISPLAY, with the X errors of
// that connection collected instead of ending the process (Xlib's default).
//
// Each operation opens its own connection and closes it when done, so no
// connection state is shared between requests or threads. A display server
// that goes away leaves a dead connection whose calls fail, instead of
// ending this process as Xlib otherwise does.
#pragma once

#include <cstdint>

// Xlib's connection type; Xlib.h itself (whose macros clash with ordinary
// names) is included by the implementation files only, after everything else.
struct _XDisplay;
typedef struct _XDisplay Display;

namespace platformhost {

class X11Connection {
 public:
  // Opens the display of this process's DISPLAY; display() is nullptr when
  // there is none or it cannot be reached.
  X11Connection();
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* display() const { return display_; }

  // Waits for the server to handle every request sent so far. Returns the
  // serial of the first request that failed since the last call, or 0 when
  // all succeeded.
  unsigned long SyncErrors();

 private:
  Display* display_ = nullptr;
};

}  // namespace platformhost
