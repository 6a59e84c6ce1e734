// Shared helpers of the protected store tests: the backend under test, the
// private-keyring gate, and small file helpers.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/ed25519.h"
#include "companion/accountnative/installation.h"
#include "companion/accountnative/protected_store.h"
#include "companion/internal/platform/sealing.h"
#include "testkit/error_assert.h"

extern "C" char** environ;

namespace accountnative::testing {

enum class Backend { kKeyFile, kSecretService };

inline std::string BackendName(Backend backend) {
  return backend == Backend::kKeyFile ? "KeyFile" : "SecretService";
}

// Why the Secret Service tests cannot run here, or nothing when they can. They
// run only against the private keyring that scripts/with-keyring.sh starts, so
// a developer's own keyring never gets test keys.
inline std::optional<std::string> SecretServiceUnusable() {
  const char* gate = std::getenv("QS_PRIVATE_KEYRING");
  if (gate == nullptr || std::string(gate) != "1") {
    return "no private Secret Service (run under scripts/with-keyring.sh)";
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10),
                                         base::SystemContinuousClock());
  base::Error err = platform::ProbeSecretService(ctx);
  cancel();
  if (err) return "Secret Service not reachable: " + err.Message();
  return std::nullopt;
}

inline bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes a file as the store would (0600), replacing nothing.
inline bool PlantFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  return ok;
}

// A valid installation record made from a seed of `fill` bytes.
inline base::Bytes InstallationRecord(std::uint8_t fill) {
  auto pair = ASSERT_VALUE(base::crypto::Ed25519FromSeed(base::Bytes(32, fill)));
  return base::Concat({base::ByteView(kInstallationMagic), pair.privateKey.view()});
}

// Starts this test program again running only the (disabled) test `test`,
// with this process's environment plus `extra`, its standard output on
// /dev/null and `goFd` as its descriptor 3 (a child waits for the parent to
// close the pipe's other end, so that all children start at once).
// Returns the child's pid, or -1.
inline pid_t SpawnChildTest(const std::string& test, const std::vector<std::string>& extra,
                            int goFd) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + test;
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::string exe = "/proc/self/exe";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, goFd, 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  if (::posix_spawn(&child, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) child = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

}  // namespace accountnative::testing
