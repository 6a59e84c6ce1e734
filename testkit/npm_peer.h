// Interop tests against the npm test peers under tools/ (run by node).
//
// A peer that cannot run here (no node on PATH, or its npm packages not
// installed by scripts/setup.sh) makes the test skip with one message that says
// why and how to install it; in CI (environment CI=true) the same message fails
// the test, so a CI machine without the peer never passes unnoticed.
//
//   TEST(NoiseInterop, ...) {
//     TESTKIT_REQUIRE_NPM_PEER("noise-peer", "noise-protocol");
//     ...
//   }
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace testkit {

// Why the peer in `toolDir` (an absolute path ending in tools/<name>) cannot
// run with its npm package `module`; nullopt when node is on PATH and the
// package is installed.
std::optional<std::string> MissingNpmPeer(const std::string& toolDir, std::string_view module);

// True when the environment variable CI is "true".
bool RunningInCI();

}  // namespace testkit

// Skips the test (fails it in CI) when the npm peer tools/<tool> with package
// <module> cannot run. For GoogleTest test bodies and fixtures' SetUp, in test
// binaries (they define QS_SOURCE_ROOT).
#define TESTKIT_REQUIRE_NPM_PEER(tool, module)                             \
  do {                                                                     \
    if (auto testkitMissing = ::testkit::MissingNpmPeer(                   \
            std::string(QS_SOURCE_ROOT) + "/tools/" + (tool), (module))) { \
      if (::testkit::RunningInCI()) GTEST_FAIL() << *testkitMissing;       \
      GTEST_SKIP() << *testkitMissing;                                     \
    }                                                                      \
  } while (0)
