// The Login host's leg of bench_login_host, shared with the benchmarks that
// set a whole attempt beside it: an enrolled controller in a fresh vault
// (the join and enrolment through the companion's real path, VaultEnrollment)
// and its Login through the Login application host over a socket pair.
#pragma once

#include <chrono>
#include <memory>

#include "base/testing/manual_clock.h"
#include "base/wall_time.h"
#include "bench/paired_timing.h"
#include "companion/cspvault/store.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/vault_enrollment.h"

namespace cspcompanionruntime {
class LoginApplicationHost;
}  // namespace cspcompanionruntime
namespace cspsupervisor {
class VaultPersistence;
}  // namespace cspsupervisor
namespace testkit {
class FakeSessionHostRuntime;
class LoginDriver;
}  // namespace testkit

namespace qsbench {

using namespace std::chrono_literals;

// One enrolled controller in a fresh vault.
struct Vault {
  platform::ScratchDir scratch;
  cspvault::Store store;
  std::shared_ptr<cspsupervisor::VaultPersistence> persistence;
  testkit::VaultEnrollment e;
  base::WallTime now;

  Vault();
  ~Vault();
  bool Enroll();
  testkit::LoginDriver Driver();
};

// The path: a runtime and Login host over a fresh vault.
struct HostLeg {
  Vault v;
  base::ManualWallClock wall{base::WallTime::FromUnixMillis(1)};
  std::shared_ptr<testkit::FakeSessionHostRuntime> runtime;
  std::shared_ptr<cspcompanionruntime::LoginApplicationHost> host;

  bool Prepare();
  ~HostLeg();

  // Timed: up to the controller's committed message; the channel's end is not.
  bool Run(bench::Sample& sample);
};

}  // namespace qsbench
