// StartDirectLAN with the real pieces in place of their fakes: the TCP
// protocol host, the package-side callbacks, the direct Join authenticator
// and the product join resolver (testkit::RealDirectLANPorts), over the fake
// runtime with a real supervisor on a temporary vault, on an explicit free
// loopback port.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <tuple>

#include "base/context.h"
#include "companion/cspbootstrap/bootstrap_testing.h"
#include "companion/cspbootstrap/lan_realm.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcompanionrecords/product_join_resolver.h"
#include "companion/cspcompanionruntime/direct_lan_callbacks.h"
#include "companion/cspcompanionruntime/direct_lan_start.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspsessionhosts/direct_lan_config.h"
#include "companion/cspsessionhosts/direct_lan_host.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "companion/cspwire/frame.h"
#include "companion/e2ee/identifiers.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/bootstrap_client.h"
#include "testkit/enroll_agent.h"
#include "testkit/error_assert.h"
#include "testkit/fake_consent_builders.h"
#include "testkit/fake_direct_lan_package.h"
#include "testkit/fake_maintenance_continuations.h"
#include "testkit/fake_native_caller.h"
#include "testkit/fake_session_host_runtime.h"
#include "testkit/join_agent.h"
#include "testkit/loopback_port.h"
#include "testkit/real_direct_lan_ports.h"

namespace cspcompanionruntime {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kPassword = "00112233445566778899aabbccddeeff0011223344556677";

class RealDirectLAN : public cspsupervisor::testing_util::VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    runtime = ASSERT_VALUE(
        testkit::FakeSessionHostRuntime::New({.MaximumAttachments = 1}, persistence.get()));
    companionKey = base::SecretBytes(m.trust.Key("companion-a").privateKey.view());
    companion = m.CompanionBinding();
    controller =
        m.trust.Identity("controller-a", "agent", "test.realm", 987654321, "Service laptop", 1,
                         static_cast<std::uint64_t>(cspbootstrap::testing::NowMS()) - 86400000);
    fake = std::make_unique<testkit::FakeDirectLANPackage>(
        runtime, testkit::FakeDirectLANPackageOptions{.Companion = companion,
                                                      .CompanionPrivate = companionKey.view(),
                                                      .Controller = controller});
    package = std::make_unique<testkit::RealDirectLANPorts>(*fake);
    lifetimeClock = std::make_shared<continuous::ManualClock>(1'000'000'000);
  }
  void TearDown() override {
    if (runtime) runtime->Close();
    package.reset();
    fake.reset();
    runtime.reset();
    VaultTest::TearDown();
  }

  cspsessionhosts::DirectLANConfig Config() {
    cspsessionhosts::DirectLANConfig c;
    c.Host = "127.0.0.1";
    c.Port = FreePort();
    c.TemporaryPassword = base::ToBytes(kPassword);
    c.Admission = std::make_shared<const cspproductadmission::Admission>(m.Companion());
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    c.Run.Consent =
        ASSERT_VALUE(testkit::FakeConsentBuilders().NewMaintenanceProductConsent(now, now + 2h));
    // The person allows and chooses the access, as the real decision needs.
    c.Run.ConfirmJoin = [this](const base::Context&,
                               const cspsessionhosts::JoinConsentPrompt& prompt) {
      joinPrompts.fetch_add(1);
      return std::tuple<std::string, std::string, bool, base::Error>{
          prompt.SAS, "numeric_comparison", true,
          prompt.Access ? prompt.Access->Select(true, "view") : base::Error()};
    };
    c.Run.ConfirmLogin = [](const base::Context&,
                            const cspsessionhosts::LoginConsentPrompt& prompt) {
      return std::tuple<bool, base::Error>{
          true, prompt.Access ? prompt.Access->Select(true, "view") : base::Error()};
    };
    c.Run.Caller = std::make_shared<testkit::FakeNativeCaller>("s-1");
    c.Run.lifetime = ASSERT_VALUE(cspcontinuous::newLimit(lifetimeClock, 1h));
    return c;
  }
  std::shared_ptr<cspsessionhosts::DirectLANHost> Start(cspsessionhosts::DirectLANConfig c) {
    port = c.Port;
    return ASSERT_VALUE(StartDirectLAN(*package, base::Context::Background(), c));
  }

  // Never 0, which would stand for the default port.
  static std::uint16_t FreePort() {
    const int port = testkit::FreeLoopbackPort();
    EXPECT_NE(port, 0) << "no free loopback port";
    return static_cast<std::uint16_t>(port);
  }
  base::Result<std::unique_ptr<cspcarrier::Conn>> TryDial() {
    return cspcarrier::DialTCP(base::Context::Background(),
                               {*cspconnectioninfo::ParseIPAddress("127.0.0.1"), port});
  }
  std::unique_ptr<cspcarrier::Conn> Dial() { return ASSERT_VALUE(TryDial()); }

  base::Result<std::unique_ptr<testkit::BootstrapClient>> Bootstrap() {
    auto conn = testkit::DirectBootstrapConnection(Dial());
    if (!conn) return base::Fail(conn.error());
    auto route = ASSERT_VALUE(e2ee::TemporaryBootstrapRoute(cspbootstrap::kLanRealm, "123456789",
                                                            base::AsBytes(kPassword)));
    testkit::BootstrapClientOptions options{
        std::string(cspbootstrap::kLanRealm), "123456789", route, "", std::string(kPassword),
        m.ControllerRelease("qs-link"),       false};
    return testkit::BootstrapClient::Handshake(base::Context::Background(), std::move(*conn),
                                               options);
  }
  // The controller's stream inside a passed bootstrap, after "lan_join".
  std::unique_ptr<cspcarrier::Conn> JoinStream() {
    auto client = ASSERT_VALUE(Bootstrap());
    EXPECT_FALSE(client->Send(base::Context::Background(), "lan-bootstrap", "lan_join"));
    (void)ASSERT_VALUE(client->Read(base::Context::Background()));
    return ASSERT_VALUE(client->TakeStream());
  }
  cspwire::JoinIntentBody Intent() {
    auto intent = m.trust.JoinIntent(controller, companion,
                                     static_cast<std::uint64_t>(cspbootstrap::testing::NowMS()));
    auto grant =
        ASSERT_VALUE(cspsupervisor::EffectiveGrantDigest(Config().Run.Consent.CanonicalGrant));
    intent.RequestedGrantDigest = base::NullableBytes(base::ByteView(grant));
    intent.AgentProductRelease = base::NullableBytes(
        m.Release("qs-link", cspbootstrap::testing::Material::ControllerPartners()));
    return intent;
  }
  bool CredentialStored() {
    auto head = cspsupervisor::loadCompanionCredentialHead(
        store, "test.realm", controller.Fingerprint.view(), companion.Fingerprint.view());
    return head.has_value() && head->Head.Pending.Generation == 1;
  }
  // Connections made by `attempt` until the host reports one.
  cspcompanionrecords::ProtocolHostError NextReport(
      const std::shared_ptr<cspsessionhosts::DirectLANHost>& host,
      const std::function<void()>& attempt) {
    auto report = std::async(std::launch::async, [&] { return host->Errors()->Receive(); });
    do attempt();
    while (report.wait_for(0s) != std::future_status::ready);
    auto got = report.get();
    EXPECT_TRUE(got.has_value());
    return got ? *got : cspcompanionrecords::ProtocolHostError{};
  }
  static void WaitClosed(cspcarrier::Conn& c) {
    std::uint8_t b[64];
    base::IOResult r{};
    do r = c.Read(base::MutableByteView(b, sizeof b));
    while (!r.err);
  }

  cspbootstrap::testing::Material m;
  base::SecretBytes companionKey;
  cspidentity::Binding companion, controller;
  std::shared_ptr<testkit::FakeSessionHostRuntime> runtime;
  std::unique_ptr<testkit::FakeDirectLANPackage> fake;
  std::unique_ptr<testkit::RealDirectLANPorts> package;
  std::shared_ptr<continuous::ManualClock> lifetimeClock;
  std::uint16_t port = 0;
  std::atomic<int> joinPrompts{0};
};

TEST_F(RealDirectLAN, AJoinInsideTheBootstrapIsAuthenticatedResolvedAndEnrolled) {
  auto host = Start(Config());
  auto stream = JoinStream();
  const auto intent = Intent();
  testkit::JoinAgent join(m.trust.Key("controller-a").privateKey.view(), intent);
  ASSERT_FALSE(join.RunToReadyAck(*stream, *stream));
  testkit::EnrollAgent enroll(base::AsBytes("correct horse"), controller, companion,
                              join.TranscriptHash(), join.Keys().AgentConfirmation.view());
  ASSERT_FALSE(enroll.RunOverStream(join, *stream, *stream));
  EXPECT_TRUE(CredentialStored());
  EXPECT_EQ(joinPrompts.load(), 1);
  // The authenticated intent resolved the one offer and is gone.
  cspjoinflow::OfferSummary again;
  again.AgentPublicID = controller.PublicID;
  again.AgentDisplayName = controller.DisplayName;
  std::copy_n(controller.Fingerprint.begin(), 32, again.AgentFingerprint.begin());
  again.CompanionPublicID = companion.PublicID;
  std::copy_n(intent.RequestedGrantDigest.begin(), 32, again.RequestedGrantDigest.begin());
  again.ExpiresAt = cspjoinflow::Time::FromWallTime(
      base::WallTime::FromUnixMillis(static_cast<std::int64_t>(intent.ExpiresAtMS)));
  EXPECT_RESULT_ERROR(package->Resolver()->Resolve(base::Context::Background(), again),
                      cspcompanionrecords::ErrProductAgentResolutionUnavailable);
  (void)stream->Close();
  host->Close();
}

TEST_F(RealDirectLAN, AJoinInsideTheBootstrapWithAnExpiredIntentIsRefused) {
  auto host = Start(Config());
  auto report = NextReport(host, [&] {
    auto stream = JoinStream();
    auto intent = Intent();
    const auto now = static_cast<std::uint64_t>(cspbootstrap::testing::NowMS());
    intent.IssuedAtMS = now - 120000;
    intent.ExpiresAtMS = now - 60000;
    testkit::JoinAgent join(m.trust.Key("controller-a").privateKey.view(), intent);
    (void)join.RunToReadyAck(*stream, *stream);
    WaitClosed(*stream);
  });
  // The join's failure is reported in its safe form only.
  EXPECT_EQ(report.Cause.Message(),
            "Pairing blocked: the controller identity could not be authenticated.");
  EXPECT_FALSE(CredentialStored());
  EXPECT_EQ(joinPrompts.load(), 0);
  host->Close();
}

TEST_F(RealDirectLAN, ADirectJoinNeedsThePassword) {
  auto host = Start(Config());
  auto report = NextReport(host, [&] {
    // A whole, valid join intent frame, but not inside a bootstrap.
    testkit::JoinAgent join(m.trust.Key("controller-a").privateKey.view(), Intent());
    auto frame =
        ASSERT_VALUE(cspwire::EncodeFrame(cspwire::KindJoinIntent, ASSERT_VALUE(join.Intent())));
    auto conn = Dial();
    ASSERT_FALSE(base::WriteAll(*conn, frame));
    WaitClosed(*conn);
  });
  EXPECT_EQ(report.Code, "PASSWORD_REQUIRED");
  EXPECT_EQ(joinPrompts.load(), 0);
  host->Close();
}

TEST_F(RealDirectLAN, RetireThenCloseEndsTheSessionAtOnceAndLeavesNoOwner) {
  auto host = Start(Config());
  EXPECT_EQ(runtime->OwnerCount(), 3u);
  // A session that stays open: a bootstrap whose controller read the offer.
  auto session = Dial();
  const std::uint8_t bootstrap = 0xF0;
  ASSERT_FALSE(session->Write(base::ByteView(&bootstrap, 1)).err);
  std::uint8_t offer = 0;
  ASSERT_FALSE(base::ReadFull(*session, base::MutableByteView(&offer, 1)).err);

  host->Retire();
  EXPECT_FALSE(TryDial()) << "the listener is retired";
  EXPECT_FALSE(host->Done().Notified());
  host->Close();
  EXPECT_TRUE(host->Done().Notified());
  EXPECT_EQ(runtime->OwnerCount(), 0u);
  WaitClosed(*session);
  host->Close();  // and again: nothing more
  host->Retire();
  EXPECT_EQ(runtime->OwnerCount(), 0u);
}

TEST_F(RealDirectLAN, TheRunsLifetimeRunningOutClosesTheHost) {
  cspsessionhosts::DirectLANConfig c = Config();
  c.Run.lifetime = ASSERT_VALUE(cspcontinuous::newLimit(lifetimeClock, 30s));
  auto host = Start(std::move(c));
  lifetimeClock->Advance(31s);
  ASSERT_FALSE(host->Done().Wait(base::Context::Background()));
  EXPECT_FALSE(TryDial()) << "the listener stopped";
  // The watch's close may still be unregistering the hosts; a second Close
  // waits for it to finish and does nothing more.
  host->Close();
  EXPECT_EQ(runtime->OwnerCount(), 0u);
}

// The callbacks on their own.
TEST_F(RealDirectLAN, TheCallbacksCarryWhatTheStartComputedOnce) {
  cspsessionhosts::DirectLANConfig c = Config();
  auto consent = ASSERT_VALUE(fake->productConsentForCompanion(c.Run.Consent, companion));
  DirectLANCallbackSources s;
  s.Runtime = runtime;
  s.Companion = companion;
  s.CompanionIdentity = [this] { return fake->companionIdentityMaterial(); };
  s.Admission = c.Admission;
  s.Run = c.Run;
  s.Consent = consent;
  s.Resolver = std::make_shared<cspcompanionrecords::productJoinResolver>(
      [this] { return runtime->currentTime(); });
  s.Reserve = testkit::FakeMaintenanceContinuations().Reserve();

  auto callbacks = ASSERT_VALUE(directLANCallbacks(s));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const cspsessionhosts::JoinEnrollmentConfig e = callbacks.JoinEnrollment(ctx);
  ASSERT_TRUE(e.Context.has_value());
  EXPECT_TRUE(e.Context->SharesEndWith(ctx));
  EXPECT_EQ(e.Timeout, 300s);
  EXPECT_EQ(e.Consent.CanonicalGrant, consent.Consent.CanonicalGrant);
  ASSERT_TRUE(e.Confirm && e.Now);
  EXPECT_FALSE(e.Now().IsZero());
  EXPECT_FALSE(e.observePresentation || e.maintenance || e.attachmentOwner);
  cancel();

  EXPECT_FALSE(callbacks.ValidateProductRelease(
      m.Release("qs-link", cspbootstrap::testing::Material::ControllerPartners())));
  EXPECT_TRUE(callbacks.ValidateProductRelease(
      m.Release("qs-mobile", cspbootstrap::testing::Material::ControllerPartners())));
  EXPECT_EQ(ASSERT_VALUE(callbacks.ResolveCredentialGeneration(controller, companion)), 1u);

  auto without = s;
  without.Resolver.reset();
  EXPECT_RESULT_ERROR(directLANCallbacks(without), cspsessionhosts::ErrDirectLANJoinAdmission);
  auto relay = s;
  relay.Admission = std::make_shared<const cspproductadmission::Admission>(m.Relay());
  EXPECT_RESULT_ERROR(directLANCallbacks(relay), cspsessionhosts::ErrDirectLANJoinAdmission);
}

}  // namespace
}  // namespace cspcompanionruntime
