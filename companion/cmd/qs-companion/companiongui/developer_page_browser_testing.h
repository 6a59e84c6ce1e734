// The developer page's tests in headless chromium (tools/browser-driver):
// whether the browser can run here, and a browser run through its steps.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "companion/cmd/qs-companion/companiongui/developer_page_testing.h"
#include "testkit/npm_peer.h"

namespace companiongui {
namespace developer_page_test {

inline constexpr std::string_view kChromium = "/usr/bin/chromium";

// Why the browser cannot run here, if it cannot.
inline std::optional<std::string> MissingBrowser() {
  if (auto missing = testkit::MissingNpmPeer(std::string(QS_SOURCE_ROOT) + "/tools/browser-driver",
                                             "puppeteer-core")) {
    return missing;
  }
  if (::access(std::string(kChromium).c_str(), X_OK) != 0) {
    return "chromium is not installed (scripts/setup.sh installs it)";
  }
  return std::nullopt;
}

#define REQUIRE_BROWSER()                                                       \
  do {                                                                          \
    if (auto missing = ::companiongui::developer_page_test::MissingBrowser()) { \
      if (::testkit::RunningInCI()) GTEST_FAIL() << *missing;                   \
      GTEST_SKIP() << *missing;                                                 \
    }                                                                           \
  } while (0)

// Runs the browser through `steps` (tools/browser-driver/driver.mjs); its
// report lines and exit status.
inline std::pair<std::string, int> Browse(const std::string& steps, const std::string& home) {
  return RunToEnd(
      {"/usr/bin/node", std::string(QS_SOURCE_ROOT) + "/tools/browser-driver/driver.mjs", steps},
      {"HOME=" + home, "PATH=/usr/bin:/bin", "QS_CHROMIUM=" + std::string(kChromium)});
}

}  // namespace developer_page_test
}  // namespace companiongui
