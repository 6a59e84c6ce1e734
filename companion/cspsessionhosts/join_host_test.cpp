#include "companion/cspsessionhosts/join_host.h"

#include <gtest/gtest.h>

#include "base/testing/manual_clock.h"
#include "companion/cspcompanionrecords/join_server_setup.h"
#include "companion/cspcompanionrecords/owned_connections.h"
#include "companion/cspopaque/binding.h"
#include "companion/cspsessionhosts/enrolled_hosts_testing.h"
#include "companion/cspsupervisor/vault_login_store.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/bootstrap_client.h"
#include "testkit/error_assert.h"
#include "testkit/fake_join_run_callbacks.h"
#include "testkit/fake_session_host_runtime.h"
#include "testkit/vault_enrollment.h"

namespace cspsessionhosts {
namespace {

class JoinHostTest : public cspsupervisor::testing_util::VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    runtime = ASSERT_VALUE(testkit::FakeSessionHostRuntime::New({.MaximumAttachments = 1},
                                                                persistence.get(), clock, wall));
  }
  void TearDown() override {
    if (runtime) runtime->Close();
    runtime.reset();
    VaultTest::TearDown();
  }

  JoinHostConfig Config() {
    // No join runs here: the controller's checks are never reached.
    JoinHostConfig c = testing::EnrolledJoinHostConfig(e, 4);
    c.AuthenticateIntent =
        [](const base::Context&, base::ByteView,
           cspjoinflow::Time) -> base::Result<cspjoinruntime::AuthenticatedBinding> {
      return base::Fail(base::Error::Fixed("not used"));
    };
    c.ResolveAgent = [](const base::Context&,
                        const cspjoinflow::OfferSummary&) -> base::Result<cspidentity::Binding> {
      return base::Fail(base::Error::Fixed("not used"));
    };
    return c;
  }

  std::shared_ptr<JoinRunCallbacks> Callbacks() {
    return std::make_shared<testkit::FakeJoinRunCallbacks>(csplocalaccess::Session{});
  }

  testkit::VaultEnrollment e;
  base::ManualContinuousClock clock{base::ContinuousTime::FromNanos(5'000'000'000)};
  base::ManualWallClock wall{base::WallTime::FromUnixMillis(1767225600000)};
  std::shared_ptr<testkit::FakeSessionHostRuntime> runtime;
};

TEST_F(JoinHostTest, BuildsPersistsItsSetupAndClosesWithTheRuntime) {
  auto host = ASSERT_VALUE(NewJoinHost(runtime, Config(), Callbacks()));
  EXPECT_TRUE(host->companion().Equal(e.companion));
  EXPECT_FALSE(host->callbackContext().Done());
  // The setup is in the vault: persisting the same bytes again is a no-op
  // and a different setup under the same ID collides.
  auto again = ASSERT_VALUE(cspsupervisor::NewVaultLoginStore(
      std::shared_ptr<cspsupervisor::VaultPersistence>(std::shared_ptr<void>(), persistence.get()),
      e.fx.companionKey.privateKey.view()));
  EXPECT_FALSE(again.PersistOpaqueServerSetup(e.now, e.setup));

  runtime->Close();
  EXPECT_TRUE(host->callbackContext().Done());
  auto [a, b] = testkit::ConnPair();
  std::shared_ptr<cspcarrier::Conn> late(std::move(a));
  EXPECT_ERROR(host->connections().beginConnection(late),
               cspcompanionrecords::ErrOwnedConnectionClosed);
  host->closeRuntime();  // a second close returns at once
}

TEST_F(JoinHostTest, RefusesAnIncompleteConfiguration) {
  struct Case {
    const char* name;
    void (*spoil)(JoinHostConfig&);
    base::Error want;
  } cases[] = {
      {"no authenticator", [](JoinHostConfig& c) { c.AuthenticateIntent = nullptr; },
       ErrJoinHostRuntimeUnavailable},
      {"no resolver", [](JoinHostConfig& c) { c.ResolveAgent = nullptr; },
       ErrJoinHostRuntimeUnavailable},
      {"no generation", [](JoinHostConfig& c) { c.CredentialGeneration = 0; },
       ErrJoinHostRuntimeUnavailable},
      {"both generations",
       [](JoinHostConfig& c) {
         c.ResolveCredentialGeneration =
             [](const cspidentity::Binding&,
                const cspidentity::Binding&) -> base::Result<std::uint64_t> { return 2; };
       },
       ErrJoinHostRuntimeUnavailable},
      {"short key", [](JoinHostConfig& c) { c.CompanionPrivate = base::SecretBytes(32); },
       ErrJoinHostRuntimeUnavailable},
      {"invalid binding", [](JoinHostConfig& c) { c.Companion.DisplayName.clear(); },
       ErrJoinHostRuntimeUnavailable},
      {"zero setup ID", [](JoinHostConfig& c) { c.ServerSetup.ID = {}; },
       ErrJoinHostRuntimeUnavailable},
      {"no setup secret", [](JoinHostConfig& c) { c.ServerSetup.SecretBytes.Clear(); },
       ErrJoinHostRuntimeUnavailable},
      {"another companion's setup",
       [](JoinHostConfig& c) {
         std::array<std::uint8_t, 32> other;
         other.fill(0x5C);
         auto identity = cspopaque::EncodeServerIdentity(c.Companion.Realm.text(), other);
         auto setup = cspopaque::GenerateServerSetup(c.Companion.Realm.text(), other, *identity, 1);
         c.ServerSetup = std::move(*setup);
       },
       cspcompanionrecords::ErrJoinServerSetupRejected},
  };
  for (const auto& c : cases) {
    auto config = Config();
    c.spoil(config);
    auto host = NewJoinHost(runtime, std::move(config), Callbacks());
    ASSERT_FALSE(host.has_value()) << c.name;
    EXPECT_ERROR(host.error(), c.want) << c.name;
  }
  EXPECT_ERROR(NewJoinHost(nullptr, Config(), Callbacks()).error(), ErrJoinHostRuntimeUnavailable);
  // Without callbacks of its own a host runs with the real ones.
  auto host = NewJoinHost(runtime, Config(), nullptr);
  ASSERT_TRUE(host.has_value());
  (*host)->closeRuntime();
}

}  // namespace
}  // namespace cspsessionhosts
