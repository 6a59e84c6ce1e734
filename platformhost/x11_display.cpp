#include "platformhost/x11_display.h"

#include <map>
#include <mutex>
#include <utility>

#include <X11/Xlib.h>

namespace platformhost {
namespace {

std::mutex& ErrorsMutex() {
  static std::mutex mu;
  return mu;
}

// The first failed request's serial of each open connection (0: none).
std::map<Display*, unsigned long>& Errors() {
  static std::map<Display*, unsigned long> errors;
  return errors;
}

// Xlib's handler is process-wide: it counts the error for its connection.
int CountError(Display* display, XErrorEvent* event) {
  std::lock_guard lock(ErrorsMutex());
  auto it = Errors().find(display);
  if (it != Errors().end() && it->second == 0) it->second = event->serial == 0 ? 1 : event->serial;
  return 0;
}

int QuietIOError(Display*) { return 0; }

// Xlib ends the process when a connection breaks unless an exit handler
// returns: the connection is then dead and its calls return at once.
void KeepProcess(Display*, void*) {}

void InstallOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(CountError);
    XSetIOErrorHandler(QuietIOError);
  });
}

}  // namespace

X11Connection::X11Connection() {
  InstallOnce();
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) return;
  XSetIOErrorExitHandler(display_, KeepProcess, nullptr);
  std::lock_guard lock(ErrorsMutex());
  Errors()[display_] = 0;
}

X11Connection::~X11Connection() {
  if (display_ == nullptr) return;
  {
    // Before the close: a new connection may get the same address at once.
    std::lock_guard lock(ErrorsMutex());
    Errors().erase(display_);
  }
  XCloseDisplay(display_);
}

unsigned long X11Connection::SyncErrors() {
  XSync(display_, False);
  std::lock_guard lock(ErrorsMutex());
  return std::exchange(Errors()[display_], 0);
}

}  // namespace platformhost
