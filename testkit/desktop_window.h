// A dialog on a test display, found by its title and answered by a key, with
// xdotool (scripts/setup.sh installs it).
//
//   std::string window = testkit::ShownWindow("^Title$", environment);
//   EXPECT_EQ(testkit::PressKeyOn(window, "Return", environment), "");
//
// A toolkit names its window before it maps it, and the server refuses the
// input focus to a window that is not viewable yet; so the search waits for a
// window that is both named and shown, and the key goes to it only then.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "testkit/peer_process.h"

namespace testkit {

inline constexpr const char* kXdotool = "/usr/bin/xdotool";

// The id of the first shown window whose title matches `title_pattern` (a
// regular expression), waiting up to `timeout` for it; "" when none came.
inline std::string ShownWindow(const std::string& title_pattern,
                               const std::vector<std::string>& environment,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  PeerProcess search({kXdotool, "search", "--sync", "--onlyvisible", "--name", title_pattern},
                     environment);
  auto window = search.ReadLine(timeout);
  if (search.Wait(timeout) != 0 || !window || window->empty() ||
      window->find_first_not_of("0123456789") != std::string::npos) {
    return "";
  }
  return *window;
}

// Gives `window` the input focus, waits until it holds it, then types `key`
// (an X key name: "Return", "Escape"). "" on success, else what xdotool
// ended with and printed.
inline std::string PressKeyOn(const std::string& window, const char* key,
                              const std::vector<std::string>& environment,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  PeerProcess press({kXdotool, "windowfocus", "--sync", window, "key", key}, environment);
  int status = press.Wait(timeout);
  if (status == 0) return "";
  return "xdotool ended with " + std::to_string(status) + ": " + press.output();
}

}  // namespace testkit
