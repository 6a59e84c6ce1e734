// Test support of the X11 operations: one private Xvfb per test binary
// (started with -displayfd on first use, DISPLAY set for this process; with
// -noreset, since a server that resets whenever its last client leaves
// refuses the next test's connections while it resets), and
// a test client window that holds the input focus and logs its key events.
// Only tests include this header.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platformhost/host_testing.h"
#include "testkit/peer_process.h"
#include "testkit/xvfb_server.h"

// Last: Xlib's macros clash with ordinary names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace platformhost::testing {

// Skips (or, under CI, fails) the test when a tool is missing.
#define QS_REQUIRE_TOOLS(...)                                            \
  for (const char* tool : {__VA_ARGS__}) {                               \
    if (!::platformhost::testing::Exists(tool)) {                        \
      if (std::getenv("CI") != nullptr)                                  \
        FAIL() << tool << " missing (scripts/setup.sh installs it)";     \
      GTEST_SKIP() << tool << " missing (scripts/setup.sh installs it)"; \
    }                                                                    \
  }

// The display number of this binary's Xvfb ("" when it did not start).
inline const std::string& SharedDisplay(const char* screen = "640x480x24") {
  static std::unique_ptr<testkit::XvfbServer> xvfb;
  static std::string display = [&] {
    auto started = testkit::XvfbServer::Start(screen, {"-noreset"});
    if (!started) return std::string();
    xvfb = std::move(*started);
    ::setenv("DISPLAY", xvfb->Display().c_str(), 1);
    return xvfb->Display();
  }();
  return display;
}

// The environment for outside programs on the shared display.
inline std::vector<std::string> DisplayEnvironment() {
  return {"DISPLAY=" + SharedDisplay(), "LANG=C.UTF-8", "HOME=/tmp", "PATH=/usr/bin:/bin"};
}

struct KeyEvent {
  bool press;
  unsigned long keysym;
  unsigned int state;
  unsigned int keycode;
};

// A mapped window at 0,0 that takes the input focus and records every key
// event with the keysym its own (refreshed) mapping gives, on its own thread.
// Xlib reads a changed mapping lazily, when the logger looks an event up, so
// the keysym is the one the server maps the keycode to at that moment: a test
// that changes a keycode again waits until the key typed on it was logged.
class KeyLogger {
 public:
  KeyLogger() {
    display_ = XOpenDisplay(SharedDisplay().c_str());
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(display_, window_,
                 KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask);
    XMapWindow(display_, window_);
    XEvent event;
    do XNextEvent(display_, &event);
    while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    do XNextEvent(display_, &event);
    while (event.type != FocusIn);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
  }
  ~KeyLogger() {
    if (display_ == nullptr) return;
    std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) std::abort();
    thread_.join();
    ::close(wake_);
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // Waits until at least `count` events came (at most a minute); all so far.
  std::vector<KeyEvent> WaitFor(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return events_.size() >= count; });
    return events_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  void Run() {
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MappingNotify) {
          XRefreshKeyboardMapping(&event.xmapping);
        } else if (event.type == KeyPress || event.type == KeyRelease) {
          KeyEvent logged{event.type == KeyPress, XLookupKeysym(&event.xkey, 0), event.xkey.state,
                          event.xkey.keycode};
          // Xlib's cached keymap can still predate a spare keycode's new
          // mapping when the key comes; the server's own answer then tells
          // (the keyboard changes a spare again only for a later key).
          if (logged.keysym == NoSymbol) logged.keysym = ServerKeysym(event.xkey.keycode);
          std::lock_guard lock(mu_);
          events_.push_back(logged);
          cv_.notify_all();
        }
      }
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents != 0) return;
    }
  }

  KeySym ServerKeysym(unsigned int keycode) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(keycode), 1, &per);
    if (syms == nullptr) return NoSymbol;
    const KeySym first = per > 0 ? syms[0] : NoSymbol;
    XFree(syms);
    return first;
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  int wake_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<KeyEvent> events_;
};

}  // namespace platformhost::testing
