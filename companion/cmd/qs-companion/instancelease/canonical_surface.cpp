#include "companion/cmd/qs-companion/instancelease/canonical_surface.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "companion/internal/platform/console.h"

namespace instancelease {
namespace {

std::shared_mutex& HookMutex() {
  static std::shared_mutex mu;
  return mu;
}

ReopenHook& Hook() {
  static ReopenHook hook;
  return hook;
}

}  // namespace

void prepareCanonicalSurface() { platform::SetConsoleTitle(STDOUT_FILENO, kCanonicalTitle); }

base::Error activateCanonicalSurface() {
  if (!platform::ConsoleModeReadable(STDERR_FILENO)) return ErrActivationFailed;
  std::string_view line = "\aTelvora Companion: existing canonical window reopened.\n";
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ErrActivationFailed;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void setCanonicalReopenHook(ReopenHook hook) {
  std::unique_lock lock(HookMutex());
  Hook() = std::move(hook);
}

base::Error activateCurrentCanonicalSurface() {
  ReopenHook hook;
  {
    std::shared_lock lock(HookMutex());
    hook = Hook();
  }
  if (hook) return hook();
  return activateCanonicalSurface();
}

}  // namespace instancelease
