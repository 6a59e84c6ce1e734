// Crash tests: one test of the running test program run again in a child
// process, which kills itself by SIGKILL at the point under test, so that the
// parent can check what the crash left on disk. Only tests include this header.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace testkit {

// Runs the test `test` ("Suite.Name") of this program in a child with the
// environment variable `name` set to `value` (the child's test skips without
// it), waits for it and succeeds when it ended by SIGKILL.
inline ::testing::AssertionResult RunTestKilledInChild(const std::string& test,
                                                        const std::string& name,
                                                        const std::string& value) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=" + test;
  std::string env = name + "=" + value;
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  std::vector<char*> envp{env.data()};
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  // Output still buffered here would otherwise be written twice.
  std::fflush(nullptr);
  pid_t child = 0;
  if (int err = ::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()))
    return ::testing::AssertionFailure() << "posix_spawn: " << err;
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "waitpid";
  if (!WIFSIGNALED(status)) return ::testing::AssertionFailure() << "child status " << status;
  if (WTERMSIG(status) != SIGKILL)
    return ::testing::AssertionFailure() << "child signal " << WTERMSIG(status);
  return ::testing::AssertionSuccess();
}

}  // namespace testkit
