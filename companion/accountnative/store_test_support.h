// Shared helpers of the protected store tests: the backend under test, the
// private-keyring gate, and small file helpers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "companion/accountnative/protected_store.h"
#include "companion/internal/platform/sealing.h"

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
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemContinuousClock());
  base::Error err = platform::ProbeSecretService(ctx);
  cancel();
  if (err) return "Secret Service not reachable: " + err.Message();
  return std::nullopt;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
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

}  // namespace accountnative::testing
