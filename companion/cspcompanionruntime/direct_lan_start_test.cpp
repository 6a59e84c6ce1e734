// StartDirectLAN over testkit's FakeDirectLANPackage: the fake runtime with a
// real supervisor on a temporary vault, real Join and Login hosts, a real
// TCP listener on loopback and the routing fake protocol host.
#include "companion/cspcompanionruntime/direct_lan_start.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "base/context.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspbootstrap/bootstrap_testing.h"
#include "companion/cspbootstrap/lan_realm.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspsessionhosts/direct_lan_config.h"
#include "companion/cspsessionhosts/direct_lan_host.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "companion/e2ee/handshake.h"
#include "companion/e2ee/identifiers.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/bootstrap_client.h"
#include "testkit/enroll_agent.h"
#include "testkit/error_assert.h"
#include "testkit/fake_consent_builders.h"
#include "testkit/fake_direct_lan_package.h"
#include "testkit/fake_join_run_callbacks.h"
#include "testkit/fake_native_caller.h"
#include "testkit/fake_protocol_host.h"
#include "testkit/fake_session_host_runtime.h"
#include "testkit/join_agent.h"
#include "testkit/loopback_port.h"

namespace cspcompanionruntime {
namespace {

constexpr std::string_view kPassword = "00112233445566778899aabbccddeeff0011223344556677";

class DirectLANStart : public cspsupervisor::testing_util::VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    runtime = ASSERT_VALUE(
        testkit::FakeSessionHostRuntime::New({.MaximumAttachments = 1}, persistence.get()));
    companionKey = base::SecretBytes(m.trust.Key("companion-a").privateKey.view());
    companionBinding = m.CompanionBinding();
    package = std::make_unique<testkit::FakeDirectLANPackage>(
        runtime, testkit::FakeDirectLANPackageOptions{.Companion = companionBinding,
                                                      .CompanionPrivate = companionKey.view(),
                                                      .Controller = Controller()});
    lifetimeClock = std::make_shared<continuous::ManualClock>(1'000'000'000);
  }
  void TearDown() override {
    if (runtime) runtime->Close();
    package.reset();
    runtime.reset();
    VaultTest::TearDown();
  }

  // One binding for the whole test: its registration time is part of it.
  const cspidentity::Binding& Controller() {
    if (!controller)
      controller =
          m.trust.Identity("controller-a", "agent", "test.realm", 987654321, "Service laptop", 1,
                           static_cast<std::uint64_t>(cspbootstrap::testing::NowMS()) - 86400000);
    return *controller;
  }
  std::optional<cspidentity::Binding> controller;

  std::shared_ptr<cspcontinuous::Limit> Lifetime(base::Duration d = std::chrono::hours(1)) {
    return ASSERT_VALUE(cspcontinuous::newLimit(lifetimeClock, d));
  }

  cspsessionhosts::DirectLANConfig Config() {
    cspsessionhosts::DirectLANConfig c;
    c.Host = "127.0.0.1";
    c.Port = 0;
    c.TemporaryPassword = base::ToBytes(kPassword);
    c.Admission = std::make_shared<const cspproductadmission::Admission>(m.Companion());
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    c.Run.Consent = ASSERT_VALUE(testkit::FakeConsentBuilders().NewMaintenanceProductConsent(
        now, now + std::chrono::hours(2)));
    c.Run.ConfirmJoin = [](const base::Context&, const cspsessionhosts::JoinConsentPrompt& prompt) {
      return std::tuple<std::string, std::string, bool, base::Error>{
          prompt.SAS, "numeric_comparison", true, base::Error()};
    };
    c.Run.ConfirmLogin = [](const base::Context&, const cspsessionhosts::LoginConsentPrompt&) {
      return std::tuple<bool, base::Error>{true, base::Error()};
    };
    c.Run.Caller = std::make_shared<testkit::FakeNativeCaller>("s-1");
    c.Run.lifetime = Lifetime();
    return c;
  }

  // A bound on waits for what must happen soon: a missing close fails the
  // test instead of hanging it.
  static base::CancelableContext Bound() {
    return base::WithTimeout(base::Context::Background(), std::chrono::seconds(60),
                             base::SystemContinuousClock());
  }

  // Never 0, which would stand for the default port.
  static std::uint16_t FreePort() {
    const int port = testkit::FreeLoopbackPort();
    EXPECT_NE(port, 0) << "no free loopback port";
    return static_cast<std::uint16_t>(port);
  }

  std::unique_ptr<cspcarrier::Conn> Dial(
      const std::shared_ptr<cspsessionhosts::DirectLANHost>& host) {
    auto addr = host->Address();
    const auto colon = addr.rfind(':');
    std::string ip = addr.substr(0, colon);
    if (ip.starts_with('[')) ip = ip.substr(1, ip.size() - 2);
    cspcarrier::NetAddress to{*cspconnectioninfo::ParseIPAddress(ip),
                              static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1)))};
    return ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), to));
  }

  // A session that stays open: a bootstrap whose controller has read the
  // companion's offer and says nothing more.
  std::unique_ptr<cspcarrier::Conn> OpenSession(
      const std::shared_ptr<cspsessionhosts::DirectLANHost>& host) {
    auto conn = Dial(host);
    const std::uint8_t bootstrap = 0xF0;
    EXPECT_FALSE(conn->Write(base::ByteView(&bootstrap, 1)).err);
    std::uint8_t offer = 0;
    EXPECT_FALSE(base::ReadFull(*conn, base::MutableByteView(&offer, 1)).err);
    return conn;
  }

  cspbootstrap::testing::Material m;
  base::SecretBytes companionKey;
  cspidentity::Binding companionBinding;
  std::shared_ptr<testkit::FakeSessionHostRuntime> runtime;
  std::unique_ptr<testkit::FakeDirectLANPackage> package;
  std::shared_ptr<continuous::ManualClock> lifetimeClock;
};

TEST_F(DirectLANStart, RefusesABadConfigurationBeforeBuildingAnything) {
  auto link = std::make_shared<const cspproductadmission::Admission>(m.Controller("qs-link"));
  struct Case {
    std::string name;
    std::function<void(cspsessionhosts::DirectLANConfig&)> change;
  } cases[] = {
      {"48 upper-case hex",
       [](auto& c) {
         c.TemporaryPassword = base::ToBytes("00112233445566778899AABBCCDDEEFF0011223344556677");
       }},
      {"46 characters",
       [](auto& c) { c.TemporaryPassword = base::ToBytes(kPassword.substr(0, 46)); }},
      {"48 non-hex", [](auto& c) { c.TemporaryPassword = base::ToBytes(std::string(48, 'x')); }},
      {"own product qs-link", [&](auto& c) { c.Admission = link; }},
      {"no caller", [](auto& c) { c.Run.Caller = nullptr; }},
  };
  for (const auto& c : cases) {
    cspsessionhosts::DirectLANConfig config = Config();
    c.change(config);
    EXPECT_RESULT_ERROR(StartDirectLAN(*package, base::Context::Background(), config),
                        cspsessionhosts::ErrDirectLANConfig)
        << c.name;
  }
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  EXPECT_RESULT_ERROR(StartDirectLAN(*package, ended.ctx, Config()),
                      cspsessionhosts::ErrDirectLANConfig);
  package->DropRuntime();
  EXPECT_RESULT_ERROR(StartDirectLAN(*package, base::Context::Background(), Config()),
                      cspsessionhosts::ErrDirectLANConfig);
  EXPECT_EQ(package->setupLoads.load(), 0);
  EXPECT_EQ(runtime->OwnerCount(), 0u);
}

TEST_F(DirectLANStart, NeedsALifetimeThatHasNotRunOut) {
  cspsessionhosts::DirectLANConfig none = Config();
  none.Run.lifetime = nullptr;
  EXPECT_RESULT_ERROR(StartDirectLAN(*package, base::Context::Background(), none),
                      cspcontinuous::ErrLimitContextUnavailable);
  cspsessionhosts::DirectLANConfig expired = Config();
  expired.Run.lifetime = Lifetime(std::chrono::seconds(1));
  lifetimeClock->Advance(std::chrono::seconds(2));
  EXPECT_RESULT_ERROR(StartDirectLAN(*package, base::Context::Background(), expired),
                      cspcontinuous::ErrLimitContextUnavailable);
  EXPECT_EQ(package->setupLoads.load(), 0);
  EXPECT_EQ(runtime->OwnerCount(), 0u);
}

TEST_F(DirectLANStart, PortZeroListensOnTheDefaultPort) {
  auto probe = cspcarrier::TCPListener::Listen(
      {*cspconnectioninfo::ParseIPAddress("127.0.0.1"), cspsessionhosts::kDirectLANDefaultPort});
  if (!probe) GTEST_SKIP() << "port 47641 is taken on this machine";
  (void)(*probe)->Close();
  // The port lies in the kernel's ephemeral range: another test's outgoing
  // connection may hold it as its local port by now.
  auto started = StartDirectLAN(*package, base::Context::Background(), Config());
  if (!started &&
      testkit::ErrorOf(started).Message().find("Address already in use") != std::string::npos)
    GTEST_SKIP() << "port 47641 was taken meanwhile";
  auto host = ASSERT_VALUE(std::move(started));
  EXPECT_EQ(host->Address(), "127.0.0.1:47641");
  EXPECT_EQ(runtime->OwnerCount(), 3u);  // protocol, Join and Login hosts
  host->Close();
  EXPECT_TRUE(host->Done().Notified());
  EXPECT_EQ(runtime->OwnerCount(), 0u);
}

TEST_F(DirectLANStart, NoHostListensOnEveryInterface) {
  cspsessionhosts::DirectLANConfig config = Config();
  config.Host = "";
  config.Port = FreePort();
  auto host = ASSERT_VALUE(StartDirectLAN(*package, base::Context::Background(), config));
  EXPECT_EQ(host->Address(), "0.0.0.0:" + std::to_string(config.Port));
  auto conn = OpenSession(host);  // reachable through the loopback interface too
  host->Close();
}

TEST_F(DirectLANStart, AnIPv6HostIsListenedOnInBrackets) {
  cspsessionhosts::DirectLANConfig config = Config();
  config.Host = "::1";
  config.Port = FreePort();
  auto started = StartDirectLAN(*package, base::Context::Background(), config);
  if (!started && !cspcarrier::TCPListener::Listen({*cspconnectioninfo::ParseIPAddress("::1"), 0}))
    GTEST_SKIP() << "no IPv6 loopback here";
  auto host = ASSERT_VALUE(std::move(started));
  EXPECT_EQ(host->Address(), "[::1]:" + std::to_string(config.Port));
  auto conn = OpenSession(host);  // reachable there
  host->Close();
}

TEST_F(DirectLANStart, APortInUseClosesTheJoinAndLoginHostsAlreadyBuilt) {
  auto taken = ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()));
  cspsessionhosts::DirectLANConfig config = Config();
  config.Port = taken->Addr().port;
  auto lifetime = config.Run.lifetime;
  EXPECT_FALSE(StartDirectLAN(*package, base::Context::Background(), config));
  EXPECT_EQ(package->setupLoads.load(), 1);  // got as far as the hosts
  EXPECT_EQ(runtime->OwnerCount(), 0u);
  EXPECT_EQ(package->Protocol(), nullptr);
}

TEST_F(DirectLANStart, AFailedProtocolHostUndoesTheListenerAndTheHosts) {
  cspsessionhosts::DirectLANConfig config = Config();
  config.Port = FreePort();
  package->FailProtocolHost = true;
  EXPECT_RESULT_ERROR(StartDirectLAN(*package, base::Context::Background(), config),
                      cspsessionhosts::ErrProtocolHostConfig);
  EXPECT_EQ(runtime->OwnerCount(), 0u);
  // The port is free again.
  EXPECT_TRUE(cspcarrier::TCPListener::Listen(
      {*cspconnectioninfo::ParseIPAddress("127.0.0.1"), config.Port}));
}

TEST_F(DirectLANStart, TheLifetimeEndClosesTheHost) {
  cspsessionhosts::DirectLANConfig config = Config();
  config.Port = FreePort();
  config.Run.lifetime = Lifetime(std::chrono::seconds(30));
  auto host = ASSERT_VALUE(StartDirectLAN(*package, base::Context::Background(), config));
  auto protocol = package->Protocol();
  lifetimeClock->Advance(std::chrono::seconds(31));
  auto bound = Bound();
  ASSERT_FALSE(protocol->Closed().Wait(bound.ctx));
  EXPECT_TRUE(host->Done().Notified());
  EXPECT_EQ(protocol->Closes(), 1);
}

TEST_F(DirectLANStart, TheStartContextEndingClosesTheHost) {
  auto start = base::WithCancel(base::Context::Background());
  cspsessionhosts::DirectLANConfig config = Config();
  config.Port = FreePort();
  auto host = ASSERT_VALUE(StartDirectLAN(*package, start.ctx, config));
  start.cancel();
  auto bound = Bound();
  ASSERT_FALSE(package->Protocol()->Closed().Wait(bound.ctx));
  EXPECT_TRUE(host->Done().Notified());
}

TEST_F(DirectLANStart, RetireLetsTheRunningSessionEndThenCloses) {
  cspsessionhosts::DirectLANConfig config = Config();
  config.Port = FreePort();
  auto host = ASSERT_VALUE(StartDirectLAN(*package, base::Context::Background(), config));
  auto protocol = package->Protocol();
  auto session = OpenSession(host);
  host->Retire();
  EXPECT_FALSE(cspcarrier::DialTCP(base::Context::Background(),
                                   {*cspconnectioninfo::ParseIPAddress("127.0.0.1"), config.Port}));
  EXPECT_FALSE(host->Done().Notified());
  EXPECT_EQ(protocol->Closes(), 0);

  (void)session->Close();  // the controller goes away: the bootstrap ends
  auto bound = Bound();
  ASSERT_FALSE(protocol->Closed().Wait(bound.ctx));
  EXPECT_TRUE(host->Done().Notified());
  EXPECT_EQ(protocol->Accepted(), 1);
}

TEST_F(DirectLANStart, CloseAfterRetireEndsTheSessionAtOnce) {
  cspsessionhosts::DirectLANConfig config = Config();
  config.Port = FreePort();
  auto host = ASSERT_VALUE(StartDirectLAN(*package, base::Context::Background(), config));
  auto session = OpenSession(host);
  host->Retire();
  EXPECT_FALSE(host->Done().Notified());
  host->Close();
  EXPECT_TRUE(host->Done().Notified());
  EXPECT_EQ(runtime->OwnerCount(), 0u);
  std::uint8_t b[64];
  base::IOResult r{};
  do r = session->Read(base::MutableByteView(b, sizeof b));
  while (!r.err);  // the companion's end closed
}

// The Mobile product: no package → its own error; the use count covers the
// start only.
class CountedProduct final : public MobileDirectLANProduct {
 public:
  explicit CountedProduct(DirectLANPorts* package) : package_(package) {}
  std::pair<DirectLANPorts*, std::function<void()>> beginLocalUse() override {
    ++uses;
    return {package_, [this] { --uses; }};
  }
  int uses = 0;

 private:
  DirectLANPorts* package_;
};

TEST_F(DirectLANStart, MobileProductHoldsItsUseForTheStartOnly) {
  CountedProduct none(nullptr);
  EXPECT_RESULT_ERROR(StartDirectLAN(none, base::Context::Background(), Config()),
                      cspsessionhosts::ErrMobileDirectLAN);
  EXPECT_EQ(none.uses, 0);

  CountedProduct product(package.get());
  cspsessionhosts::DirectLANConfig config = Config();
  config.Port = FreePort();
  auto host = ASSERT_VALUE(StartDirectLAN(product, base::Context::Background(), config));
  EXPECT_EQ(product.uses, 0);
  EXPECT_FALSE(host->Done().Notified());
  host->Close();
}

// Joins pass only through the password bootstrap: the controller sends the
// bootstrap byte, runs the bootstrap with the temporary password, asks for
// "lan_join", checks the identity object, and joins and enrols on the same
// stream.
class DirectLANJoin : public DirectLANStart {
 protected:
  std::shared_ptr<cspsessionhosts::DirectLANHost> Start() {
    cspsessionhosts::DirectLANConfig config = Config();
    config.Port = FreePort();
    return ASSERT_VALUE(StartDirectLAN(*package, base::Context::Background(), config));
  }

  base::Result<std::unique_ptr<testkit::BootstrapClient>> Bootstrap(
      const std::shared_ptr<cspsessionhosts::DirectLANHost>& host, std::string_view password,
      bool guess = false) {
    auto conn = testkit::DirectBootstrapConnection(Dial(host));
    if (!conn) return base::Fail(conn.error());
    auto route = ASSERT_VALUE(e2ee::TemporaryBootstrapRoute(cspbootstrap::kLanRealm, "123456789",
                                                            base::AsBytes(password)));
    testkit::BootstrapClientOptions options{
        std::string(cspbootstrap::kLanRealm), "123456789", route, "", std::string(password),
        m.ControllerRelease("qs-link"),       guess};
    return testkit::BootstrapClient::Handshake(base::Context::Background(), std::move(*conn),
                                               options);
  }

  // The vault's credential head for this controller and companion, if any.
  bool CredentialStored() {
    auto head = cspsupervisor::loadCompanionCredentialHead(
        store, "test.realm", Controller().Fingerprint.view(), companionBinding.Fingerprint.view());
    return head.has_value() && head->Head.Pending.Generation == 1;
  }

  // Sends connections made by `attempt` until the host reports one: a report
  // reaches only a reader already waiting, and each attempt ends only after
  // the host made (or dropped) its report.
  cspcompanionrecords::ProtocolHostError NextReport(
      const std::shared_ptr<cspsessionhosts::DirectLANHost>& host,
      const std::function<void()>& attempt) {
    auto report = std::async(std::launch::async, [&] { return host->Errors()->Receive(); });
    do attempt();
    while (report.wait_for(std::chrono::seconds(0)) != std::future_status::ready);
    auto got = report.get();
    EXPECT_TRUE(got.has_value());
    return got ? *got : cspcompanionrecords::ProtocolHostError{};
  }

  static void WaitClosed(cspcarrier::Conn& c) {
    std::uint8_t b[64];
    while (c.Read(base::MutableByteView(b, sizeof b)).n > 0) {
    }
  }
};

TEST_F(DirectLANJoin, AJoinInsideTheBootstrapEnrolsTheController) {
  auto host = Start();
  auto client = ASSERT_VALUE(Bootstrap(host, kPassword));
  ASSERT_FALSE(client->Send(base::Context::Background(), "lan-bootstrap", "lan_join"));
  auto identity = ASSERT_VALUE(client->Read(base::Context::Background()));
  EXPECT_NE(identity.plaintext.find(R"("PublicID":123456789,"DisplayName":"Front desk")"),
            std::string::npos)
      << identity.plaintext;
  auto stream = ASSERT_VALUE(client->TakeStream());

  const auto companion = companionBinding;
  const auto agent = Controller();
  auto intent = m.trust.JoinIntent(agent, companion,
                                   static_cast<std::uint64_t>(cspbootstrap::testing::NowMS()));
  // The controller asks for the run's grant.
  auto grant =
      ASSERT_VALUE(cspsupervisor::EffectiveGrantDigest(Config().Run.Consent.CanonicalGrant));
  intent.RequestedGrantDigest = base::NullableBytes(base::ByteView(grant));
  intent.AgentProductRelease = base::NullableBytes(
      m.Release("qs-link", cspbootstrap::testing::Material::ControllerPartners()));
  testkit::JoinAgent join(m.trust.Key("controller-a").privateKey.view(), intent);
  ASSERT_FALSE(join.RunToReadyAck(*stream, *stream));
  testkit::EnrollAgent enroll(base::AsBytes("correct horse"), agent, companion,
                              join.TranscriptHash(), join.Keys().AgentConfirmation.view());
  ASSERT_FALSE(enroll.RunOverStream(join, *stream, *stream));
  EXPECT_TRUE(CredentialStored());
  EXPECT_EQ(package->JoinCallbacks()->Asked(), 1);
  (void)stream->Close();
  host->Close();
}

TEST_F(DirectLANJoin, AJoinWithoutTheBootstrapNeedsThePassword) {
  auto host = Start();
  auto report = NextReport(host, [&] {
    auto conn = Dial(host);
    const std::uint8_t join = 0x01;
    ASSERT_FALSE(conn->Write(base::ByteView(&join, 1)).err);
    WaitClosed(*conn);
  });
  EXPECT_EQ(report.Code, "PASSWORD_REQUIRED");
  EXPECT_EQ(package->JoinCallbacks()->Asked(), 0);
  EXPECT_EQ(runtime->supervisor()->ActiveAttachmentOverviews().size(), 0u);
  host->Close();
}

TEST_F(DirectLANJoin, AWrongPasswordIsRejectedAndNothingIsWritten) {
  auto host = Start();
  auto report = NextReport(host, [&] {
    // A guessing controller: it reaches the listener's offer, but its KE3
    // does not prove the password.
    auto client = Bootstrap(host, kPassword, /*guess=*/true);
    if (client) {
      (void)(*client)->Send(base::Context::Background(), "lan-bootstrap", "lan_join");
      (void)(*client)->Read(base::Context::Background());
    }
  });
  EXPECT_EQ(report.Code, "PASSWORD_REJECTED");
  EXPECT_TRUE(base::Is(report.Cause, e2ee::ErrAuthentication)) << report.Cause;
  EXPECT_FALSE(CredentialStored());
  EXPECT_EQ(package->JoinCallbacks()->Asked(), 0);
  host->Close();
}

}  // namespace
}  // namespace cspcompanionruntime
