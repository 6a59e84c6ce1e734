// Tests whose outside peer is a script run by /usr/bin/python3, often with
// Debian's python3 packages (python3-cbor2, python3-cryptography,
// python3-argon2).
//
// A missing interpreter or module makes the test skip with one message that
// names what is missing and how to install it; in CI (environment CI=true) the
// same message fails the test, so a CI machine without the peer never passes
// unnoticed.
//
//   TEST(KnownAnswers, ...) {
//     TESTKIT_REQUIRE_PYTHON3("cbor2", "cryptography");
//     ...
//   }
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testkit/npm_peer.h"

namespace testkit {

// The interpreter the scripts run under.
inline constexpr const char* kPython3 = "/usr/bin/python3";

// Why kPython3 cannot import every module of `modules` (Python import names,
// e.g. "cbor2"); nullopt when it can. No modules: only the interpreter.
std::optional<std::string> MissingPythonModules(const std::vector<std::string>& modules);

// Runs `kPython3 <commandTail>` through the shell (the tail holds the script,
// its arguments and any redirection) and reads its standard output as lines of
// "name value" (the first two words of each line). "exit" holds pclose's
// status, "0" when the script exited 0. For scripts that report one check per
// line.
std::map<std::string, std::string> RunPythonLines(const std::string& commandTail);

}  // namespace testkit

// Skips the test (fails it in CI) when /usr/bin/python3 cannot import the
// given modules. For GoogleTest test bodies and fixtures' SetUp.
#define TESTKIT_REQUIRE_PYTHON3(...)                                            \
  do {                                                                          \
    if (auto testkitMissing = ::testkit::MissingPythonModules({__VA_ARGS__})) { \
      if (::testkit::RunningInCI()) GTEST_FAIL() << *testkitMissing;            \
      GTEST_SKIP() << *testkitMissing;                                          \
    }                                                                           \
  } while (0)
