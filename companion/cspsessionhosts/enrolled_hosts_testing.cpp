#include "companion/cspsessionhosts/enrolled_hosts_testing.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "base/context.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspjoinruntime/join.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/login_host_types.h"
#include "companion/cspsupervisor/vault_login_store.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "testkit/error_assert.h"

namespace cspsessionhosts::testing {

JoinHostConfig EnrolledJoinHostConfig(const testkit::VaultEnrollment& e, int maximumPending,
                                      JoinAgentResolver resolve) {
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

cspsupervisor::ConsentRequest EnrolledConsentRequest(const testkit::VaultEnrollment& e) {
  auto r = attachsupervisor::testing_util::FullRequest();
  r.Realm = e.companion.Realm;
  std::copy_n(e.companion.Fingerprint.view().begin(), 32, r.CompanionIdentity.begin());
  r.CompanionPublicID = e.companion.PublicID;
  r.CompanionName = e.companion.DisplayName;
  r.AuthorizedAt = e.now;
  r.AuthorizationExpiry = *e.now.Add(std::chrono::hours(8));
  return r;
}

LoginApplicationConfig EnrolledLoginConfig(const testkit::VaultEnrollment& e,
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

void EnrollAtBoot(testkit::VaultEnrollment& e, testkit::FakeSessionHostRuntime& runtime,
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

EnrolledHostScene::EnrolledHostScene() = default;
EnrolledHostScene::~EnrolledHostScene() = default;

void EnrolledHostScene::SetUp() {
  VaultTest::SetUp();
  wall.Set(e.now);
}

void EnrolledHostScene::TearDown() {
  if (runtime) runtime->Close();
  runtime.reset();
  VaultTest::TearDown();
}

void EnrolledHostScene::StartRuntime(SessionHostSettings settings) {
  runtime = ASSERT_VALUE(
      testkit::FakeSessionHostRuntime::New(std::move(settings), persistence.get(), clock, wall));
}

ListeningHostScene::ListeningHostScene() = default;
ListeningHostScene::~ListeningHostScene() = default;

void ListeningHostScene::SetUp() {
  EnrolledHostScene::SetUp();
  ASSERT_NO_FATAL_FAILURE(StartRuntime());
  listener = ASSERT_VALUE(
      cspcarrier::TCPListener::Listen({*cspconnectioninfo::ParseIPAddress("127.0.0.1"), 0}));
}

void ListeningHostScene::TearDown() {
  listener->Close();
  EnrolledHostScene::TearDown();
}

}  // namespace cspsessionhosts::testing
