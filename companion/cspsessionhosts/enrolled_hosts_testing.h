// The hosts' configurations over testkit's enrolment fixture (tests only):
// the Join host's, the Login host's and the consent a Join asks for, as the
// tests that run a real host over the fixture's controller build them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/testing/manual_clock.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspjoinruntime/join.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/login_host_types.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/cspsupervisor/vault_login_store.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_session_host_runtime.h"
#include "testkit/vault_enrollment.h"

namespace cspsessionhosts::testing {

// The Join host's configuration for `e`'s companion: an intent is taken as
// `e`'s controller at `e`'s time; `resolve` stands for the controller lookup
// (`e`'s controller when none). The fixture's time and bindings are copied.
inline JoinHostConfig EnrolledJoinHostConfig(const testkit::VaultEnrollment& e, int maximumPending,
                                             JoinAgentResolver resolve = {}) {
  JoinHostConfig c;
  c.Companion = e.companion;
  c.CompanionPrivate = base::SecretBytes(e.fx.companionKey.privateKey.view());
  c.AuthenticateIntent =
      [agent = e.agent, now = e.now](
          const base::Context&, base::ByteView,
          cspjoinflow::Time) -> base::Result<cspjoinruntime::AuthenticatedBinding> {
    return cspjoinruntime::NewAuthenticatedBinding(
        [now](const cspjoinruntime::CommitStep& step) {
          return step(cspjoinflow::Time::FromWallTime(now));
        },
        agent);
  };
  c.ResolveAgent = std::move(resolve);
  if (!c.ResolveAgent)
    c.ResolveAgent = [agent = e.agent](const base::Context&, const cspjoinflow::OfferSummary&)
        -> base::Result<cspidentity::Binding> { return agent; };
  c.AcceptNew = true;
  c.MaximumPending = maximumPending;
  c.ServerSetup.PublicBytes = e.setup.PublicBytes;
  c.ServerSetup.SecretBytes = e.setup.SecretBytes.Clone();
  c.ServerSetup.ID = e.setup.ID;
  c.CredentialGeneration = 1;
  c.Now = [now = e.now] { return now; };
  return c;
}

// The consent `e`'s companion is asked to approve at a Join.
inline cspsupervisor::ConsentRequest EnrolledConsentRequest(const testkit::VaultEnrollment& e) {
  auto r = attachsupervisor::testing_util::FullRequest();
  r.Realm = e.companion.Realm;
  std::copy_n(e.companion.Fingerprint.view().begin(), 32, r.CompanionIdentity.begin());
  r.CompanionPublicID = e.companion.PublicID;
  r.CompanionName = e.companion.DisplayName;
  r.AuthorizedAt = e.now;
  r.AuthorizationExpiry = *e.now.Add(std::chrono::hours(8));
  return r;
}

// The Login host's configuration for `e`'s companion, calling `caller` and
// reading its time from `now`.
inline LoginApplicationConfig EnrolledLoginConfig(const testkit::VaultEnrollment& e,
                                                  std::shared_ptr<linkapi::Caller> caller,
                                                  std::function<base::WallTime()> now) {
  LoginApplicationConfig c;
  c.Companion = e.companion;
  c.CompanionPrivate = base::SecretBytes(e.fx.companionKey.privateKey.view());
  c.MaximumPending = 4;
  c.Caller = std::move(caller);
  c.EndpointID = "companion:000000001";
  c.Now = std::move(now);
  return c;
}

// `e`'s controller enrolled in the vault at `runtime`'s boot with a grant of
// the "exec" capability, and the OPAQUE setup its logins use (as the Join
// host leaves them).
inline void EnrollAtBoot(testkit::VaultEnrollment& e, testkit::FakeSessionHostRuntime& runtime,
                         cspsupervisor::VaultPersistence* persistence) {
  auto boot = runtime.supervisor()->BootGeneration().bytes();
  std::copy(boot.begin(), boot.end(), e.boot.begin());
  e.capabilities = {"exec"};
  e.classifications = {{"exec", "free_execution"}};
  ASSERT_FALSE(e.Enroll(*persistence));
  auto store = ASSERT_VALUE(cspsupervisor::NewVaultLoginStore(
      std::shared_ptr<cspsupervisor::VaultPersistence>(std::shared_ptr<void>(), persistence),
      e.fx.companionKey.privateKey.view()));
  ASSERT_FALSE(store.PersistOpaqueServerSetup(e.now, e.setup));
}

// The hosts' tests' scene: the vault on a temporary directory, the
// enrolment fixture `e`, manual clocks whose wall reading is `e`'s time and
// the fake runtime a test starts with StartRuntime; tear-down closes it.
class EnrolledHostScene : public cspsupervisor::testing_util::VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    wall.Set(e.now);
  }
  void TearDown() override {
    if (runtime) runtime->Close();
    runtime.reset();
    VaultTest::TearDown();
  }

  // The fake runtime over the vault and the scene's clocks.
  void StartRuntime(SessionHostSettings settings = {.MaximumAttachments = 1}) {
    runtime = ASSERT_VALUE(
        testkit::FakeSessionHostRuntime::New(std::move(settings), persistence.get(), clock, wall));
  }

  testkit::VaultEnrollment e;
  base::ManualContinuousClock clock{base::ContinuousTime::FromNanos(5'000'000'000)};
  base::ManualWallClock wall{base::WallTime::FromUnixMillis(1767225600000)};
  std::shared_ptr<testkit::FakeSessionHostRuntime> runtime;
};

// The scene with the runtime started and a TCP listener on 127.0.0.1 for
// the controller to dial.
class ListeningHostScene : public EnrolledHostScene {
 protected:
  void SetUp() override {
    EnrolledHostScene::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartRuntime());
    listener = ASSERT_VALUE(
        cspcarrier::TCPListener::Listen({*cspconnectioninfo::ParseIPAddress("127.0.0.1"), 0}));
  }
  void TearDown() override {
    listener->Close();
    EnrolledHostScene::TearDown();
  }

  std::unique_ptr<cspcarrier::TCPListener> listener;
};

}  // namespace cspsessionhosts::testing
