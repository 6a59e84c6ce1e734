// The two runtimes the table and host tests run over: the testkit fake and
// the real Runtime built over the same vault. Both start their supervisor
// ("WAITING") on the given clocks; the real one's lifecycle task never
// ticks, so only the test moves its supervisor.
#pragma once

#include <functional>
#include <memory>
#include <ostream>

#include "base/clock.h"
#include "base/error.h"

namespace cspsessionhosts {
class SessionHostRuntime;
struct SessionHostSettings;
}  // namespace cspsessionhosts
namespace cspsupervisor {
class VaultPersistence;
}  // namespace cspsupervisor
namespace cspvault {
class Store;
}  // namespace cspvault

namespace cspcompanionruntime::testing {

enum class HostRuntimeKind { kFake, kReal };

inline void PrintTo(HostRuntimeKind kind, std::ostream* os) {
  *os << (kind == HostRuntimeKind::kFake ? "Fake" : "Real");
}
inline const char* HostRuntimeName(HostRuntimeKind kind) {
  return kind == HostRuntimeKind::kFake ? "Fake" : "Real";
}

struct HostRuntime {
  std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime;
  std::function<void()> close;  // the runtime's own close
};

// `persistence` (the fake's) and the clocks outlive the runtime; the real
// one makes its own persistence over `store`.
base::Result<HostRuntime> StartHostRuntime(HostRuntimeKind kind,
                                           cspsessionhosts::SessionHostSettings s,
                                           const cspvault::Store& store,
                                           cspsupervisor::VaultPersistence* persistence,
                                           base::ContinuousClock& clock, base::WallClock& wall);

}  // namespace cspcompanionruntime::testing
