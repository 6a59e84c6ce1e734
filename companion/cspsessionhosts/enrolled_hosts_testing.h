// The hosts' configurations over testkit's enrolment fixture (tests only):
// the Join host's, the Login host's and the consent a Join asks for, as the
// tests that run a real host over the fixture's controller build them. The
// bodies compile once, in enrolled_hosts_testing.cpp.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/testing/manual_clock.h"
#include "base/wall_time.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/fake_session_host_runtime.h"
#include "testkit/vault_enrollment.h"

namespace base {
class Context;
}  // namespace base
namespace cspcarrier {
class TCPListener;
}  // namespace cspcarrier
namespace cspidentity {
struct Binding;
}  // namespace cspidentity
namespace cspjoinflow {
struct OfferSummary;
}  // namespace cspjoinflow
namespace cspsupervisor {
class VaultPersistence;
}  // namespace cspsupervisor
namespace linkapi {
class Caller;
}  // namespace linkapi

namespace cspsessionhosts {
struct JoinHostConfig;
struct LoginApplicationConfig;
}  // namespace cspsessionhosts

namespace cspsessionhosts::testing {

// The Join host's configuration for `e`'s companion: an intent is taken as
// `e`'s controller at `e`'s time; `resolve` stands for the controller lookup
// (a JoinAgentResolver; `e`'s controller when none). The fixture's time and
// bindings are copied.
JoinHostConfig EnrolledJoinHostConfig(
    const testkit::VaultEnrollment& e, int maximumPending,
    std::function<base::Result<cspidentity::Binding>(const base::Context&,
                                                      const cspjoinflow::OfferSummary&)>
        resolve = {});

// The consent `e`'s companion is asked to approve at a Join.
cspsupervisor::ConsentRequest EnrolledConsentRequest(const testkit::VaultEnrollment& e);

// The Login host's configuration for `e`'s companion, calling `caller` and
// reading its time from `now`.
LoginApplicationConfig EnrolledLoginConfig(const testkit::VaultEnrollment& e,
                                           std::shared_ptr<linkapi::Caller> caller,
                                           std::function<base::WallTime()> now);

// `e`'s controller enrolled in the vault at `runtime`'s boot with a grant of
// the "exec" capability, and the OPAQUE setup its logins use (as the Join
// host leaves them).
void EnrollAtBoot(testkit::VaultEnrollment& e, testkit::FakeSessionHostRuntime& runtime,
                  cspsupervisor::VaultPersistence* persistence);

// The hosts' tests' scene: the vault on a temporary directory, the
// enrolment fixture `e`, manual clocks whose wall reading is `e`'s time and
// the fake runtime a test starts with StartRuntime; tear-down closes it.
class EnrolledHostScene : public cspsupervisor::testing_util::VaultTest {
 protected:
  EnrolledHostScene();
  ~EnrolledHostScene() override;

  void SetUp() override;
  void TearDown() override;

  // The fake runtime over the vault and the scene's clocks.
  void StartRuntime(SessionHostSettings settings = {.MaximumAttachments = 1});

  testkit::VaultEnrollment e;
  base::ManualContinuousClock clock{base::ContinuousTime::FromNanos(5'000'000'000)};
  base::ManualWallClock wall{base::WallTime::FromUnixMillis(1767225600000)};
  std::shared_ptr<testkit::FakeSessionHostRuntime> runtime;
};

// The scene with the runtime started and a TCP listener on 127.0.0.1 for
// the controller to dial.
class ListeningHostScene : public EnrolledHostScene {
 protected:
  ListeningHostScene();
  ~ListeningHostScene() override;

  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<cspcarrier::TCPListener> listener;
};

}  // namespace cspsessionhosts::testing
