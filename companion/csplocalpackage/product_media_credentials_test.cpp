// Target media requests over a served supervisor channel: the companion's
// own relay credential preparation, its currency and the per-package bound
// on credential requests in flight, against the fake registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/cspapplication/server.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/product_media_owner.h"
#include "companion/csplocalpackage/product_relay_scene_testing.h"
#include "companion/cspwire/cbor.h"
#include "companion/turnaccess/credentials.h"
#include "companion/turnaccess/issuer.h"
#include "companion/turnaccess/permit.h"
#include "testkit/error_assert.h"

namespace csplocalpackage {
namespace {

using namespace std::chrono_literals;
using Peer = attachsupervisor::CompanionSupervisorTestPeer;

class ProductMediaCredentialsTest : public testing_util::ProductRelaySceneTest {
 protected:
  ProductMediaCredentialsTest() = default;
  explicit ProductMediaCredentialsTest(testkit::FakeRegistryOptions options)
      : ProductRelaySceneTest(std::move(options)) {}

  void SetUp() override {
    ProductRelaySceneTest::SetUp();
    if (HasFatalFailure()) return;
    sup = pkg->runtime()->supervisor();
    ASSERT_NE(sup, nullptr);
  }

  cspidentity::Binding Controller() {
    return trust.Identity("controller-1", "agent", scene.Issuer.Companion.Realm.text(), 987654301,
                          "Service laptop", 1, nowMS - 86400000);
  }
  base::Bytes Intent() {
    auto body = trust.JoinIntent(Controller(), scene.Issuer.Companion, nowMS - 1000);
    body.AgentProductRelease = base::NullableBytes(trust.SignRelease(
        "root-a", trust.ReleaseBody("root-a", "qs-link", testkit::TrustFactory::kTestLinkMinimum,
                                    {{"qs-companion", 1}})));
    return trust.JoinIntentEnvelope("controller-1", body);
  }
  void Remember(cspcompanionrecords::activeProductConnection& c) {
    ASSERT_FALSE(c.media->remember(Intent(), AtMS(nowMS), Controller()));
  }
  // The controller's attachment CONNECTED with one bound channel, its
  // authorisation ending at `authorizationEnd`.
  attachsupervisor::ChannelKey Serve(base::WallTime authorizationEnd) {
    auto proposal = attachsupervisor::testing_util::SampleProposal();
    const auto controller = Controller();
    std::copy_n(controller.Fingerprint.begin(), 32, proposal.ControllerIdentity.begin());
    proposal.ControllerPublicID = controller.PublicID;
    proposal.ControllerName = controller.DisplayName;
    proposal.Realm = controller.Realm;
    auto consent = attachsupervisor::testing_util::CompleteConsent();
    const auto& companion = scene.Issuer.Companion;
    std::copy_n(companion.Fingerprint.begin(), 32, consent.CompanionIdentity.begin());
    consent.CompanionPublicID = companion.PublicID;
    consent.AuthorizedAt = AtMS(nowMS - 60000);
    consent.AuthorizationExpiry = authorizationEnd;
    return Peer::ServeProposal(*sup, 7, proposal, consent).second;
  }

  std::shared_ptr<attachsupervisor::CompanionSupervisor> sup;
};

TEST_F(ProductMediaCredentialsTest, ARequestIsForTheOneSessionAndEndsNoLaterThanItsAuthorisation) {
  auto c = Ready();
  ASSERT_NO_FATAL_FAILURE(Remember(*c));
  const std::int64_t authorizationEnd = std::int64_t(nowMS) + 120000;
  const auto key = Serve(AtMS(std::uint64_t(authorizationEnd)));
  const auto bg = base::Context::Background();

  auto request = pkg->PrepareMediaCredentials(bg, 987654301, "node-1.eu_west", 600s);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->scope.ExpiresAtSeconds, authorizationEnd / 1000);
  EXPECT_EQ(request->scope.NodeID, "node-1.eu_west");
  EXPECT_EQ(request->scope.ParticipantFingerprint, request->scope.TargetFingerprint);
  EXPECT_TRUE(request->controller.binding.Equal(Controller()));
  EXPECT_TRUE(pkg->targetMediaCurrent(bg, *request));

  // A shorter lifetime than the authorisation keeps its own end.
  auto shorter = pkg->prepareMediaCredentialsForChannel(bg, "node-1", 60s, key);
  ASSERT_TRUE(shorter) << shorter.error();
  const std::int64_t requestSeconds = *pkg->trustStore().RequestTime().UnixMillis() / 1000;
  EXPECT_GE(shorter->scope.ExpiresAtSeconds, requestSeconds + 59);
  EXPECT_LE(shorter->scope.ExpiresAtSeconds, requestSeconds + 61);
  EXPECT_LT(shorter->scope.ExpiresAtSeconds, authorizationEnd / 1000);
  EXPECT_NE(shorter->scope.RequestID, request->scope.RequestID);

  // Retired, the connection's requests stop being current and its owner is
  // no longer found.
  pkg->retireProductConnection(c);
  EXPECT_FALSE(pkg->targetMediaCurrent(bg, *request));
  EXPECT_RESULT_ERROR(pkg->RequestMediaCredentials(bg, *request), turnaccess::ErrAdmission);
  EXPECT_RESULT_ERROR(pkg->PrepareMediaCredentials(bg, 987654301, "node-1", 60s),
                      turnaccess::ErrAdmission);
}

TEST_F(ProductMediaCredentialsTest, TwoReadyConnectionsHoldingTheSameControllerFindNone) {
  auto first = Ready();
  ASSERT_NO_FATAL_FAILURE(Remember(*first));
  const auto key = Serve(AtMS(nowMS + 120000));
  const auto bg = base::Context::Background();
  ASSERT_TRUE(pkg->PrepareMediaCredentials(bg, 987654301, "node-1", 60s));

  auto second = Ready();
  ASSERT_NO_FATAL_FAILURE(Remember(*second));
  EXPECT_RESULT_ERROR(pkg->PrepareMediaCredentials(bg, 987654301, "node-1", 60s),
                      turnaccess::ErrAdmission);
  EXPECT_RESULT_ERROR(pkg->prepareMediaCredentialsForChannel(bg, "node-1", 60s, key),
                      turnaccess::ErrAdmission);
  auto session = sup->MediaSessionForChannel(&bg, key, pkg->trustStore().TimeNow());
  ASSERT_TRUE(session) << session.error();
  EXPECT_RESULT_ERROR(pkg->mediaOwnerForSession(*session), turnaccess::ErrAdmission);
}

TEST_F(ProductMediaCredentialsTest, TheSeventeenthRequestInFlightFindsTheIssuerUnavailable) {
  auto c = Ready();
  ASSERT_NO_FATAL_FAILURE(Remember(*c));
  Serve(AtMS(nowMS + 120000));
  auto request = ASSERT_VALUE(
      pkg->PrepareMediaCredentials(base::Context::Background(), 987654301, "node-1", 300s));
  registry.SetFault({testkit::RegistryFault::kStall, 0ms, 0, "media_transport"});
  registry.ClearConnections();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::future<base::Result<turnaccess::Credentials>>> pending;
  for (int i = 0; i < 16; ++i)
    pending.push_back(std::async(
        std::launch::async, [&, ctx = ctx] { return pkg->RequestMediaCredentials(ctx, request); }));
  ASSERT_TRUE(registry.WaitForRequests(16, 60s));
  EXPECT_RESULT_ERROR(pkg->RequestMediaCredentials(ctx, request), turnaccess::ErrIssuerUnavailable);

  // Retired midway: none of those in flight returns credentials, and the
  // slots come free again.
  pkg->retireProductConnection(c);
  cancel();
  for (auto& f : pending) EXPECT_FALSE(f.get());
  EXPECT_RESULT_ERROR(pkg->RequestMediaCredentials(base::Context::Background(), request),
                      turnaccess::ErrAdmission);
  // The seventeenth never reached the Registry.
  ASSERT_TRUE(registry.WaitForIdle(60s));
  const auto served = registry.Connections();
  EXPECT_EQ(std::count_if(served.begin(), served.end(),
                          [](const testkit::RegistryConnection& r) {
                            return r.operation == "media_transport";
                          }),
            16);
}

// The registry over HTTPS with its media credential service: "/media/"
// WebSocket, inner TLS 1.3 and the exported session binding.
testkit::FakeRegistryOptions MediaRegistry() {
  namespace carrier = cspcarrier::testing;
  testkit::FakeRegistryOptions o;
  testkit::FakeRegistryHTTPS https;
  https.certificatePEM =
      std::string(base::AsString(carrier::ReadFileBytes(carrier::DataPath("leaf.pem"))));
  https.keyPEM =
      std::string(base::AsString(carrier::ReadFileBytes(carrier::DataPath("leaf-key.pem"))));
  https.caDER = carrier::ReadFileBytes(carrier::DataPath("ca.der"));
  o.https = std::move(https);
  o.media = testkit::FakeRegistryMedia{};
  return o;
}

class ProductMediaEndToEndTest : public ProductMediaCredentialsTest {
 protected:
  ProductMediaEndToEndTest() : ProductMediaCredentialsTest(MediaRegistry()) {}
};

TEST_F(ProductMediaEndToEndTest, CredentialsComeForTheSessionRequestTheServiceVerified) {
  auto c = Ready();
  ASSERT_NO_FATAL_FAILURE(Remember(*c));
  Serve(AtMS(nowMS + 300000));
  const auto bg = base::Context::Background();
  auto request = ASSERT_VALUE(pkg->PrepareMediaCredentials(bg, 987654301, "node-1", 300s));
  auto credentials = pkg->RequestMediaCredentials(bg, request);
  ASSERT_TRUE(credentials) << credentials.error();
  EXPECT_EQ(credentials->NodeID, "node-1");
  EXPECT_EQ(credentials->ExpiresAtSeconds, request.scope.ExpiresAtSeconds);
  // The fake records the session once its connection has ended, which may
  // come after our answer arrived.
  ASSERT_TRUE(registry.WaitForIdle(60s));
  const auto sessions = registry.MediaSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].binding.has_value());
  EXPECT_TRUE(sessions[0].requestVerified);
}

// The controller's permit for the channel its request arrived on, checked as
// the controller checks it.
TEST_F(ProductMediaEndToEndTest, AControllersPermitIsSignedForItsExactChannel) {
  auto c = Ready();
  ASSERT_NO_FATAL_FAILURE(Remember(*c));
  const auto key = Serve(AtMS(nowMS + 300000));
  const base::WallTime now = pkg->trustStore().TimeNow();
  const std::int64_t seconds = *now.UnixMillis() / 1000;
  turnaccess::PermitRequest ask;
  ask.Domain = std::string(turnaccess::kPermitRequestDomain);
  ask.Audience = registry.Audience();
  ask.TransportBinding.fill(0x42);
  ask.NodeID = "node-1";
  std::copy_n(Controller().Fingerprint.begin(), 32, ask.ControllerFingerprint.begin());
  ask.ParticipantKey = ask.ControllerFingerprint;
  ask.RequestID.fill(0x17);
  ask.IssuedAtSeconds = seconds;
  ask.ExpiresAtSeconds = seconds + 120;
  const base::Bytes encoded = ASSERT_VALUE(cspwire::Marshal(ask));
  const auto bg = base::Context::Background();

  auto permit = pkg->mediaPermitForExactChannel(bg, encoded, key);
  ASSERT_TRUE(permit) << permit.error();
  auto verified = turnaccess::VerifyPermitResponse(*permit, now, ask);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->Body.ControllerProduct, "qs-link");
  EXPECT_TRUE(verified->Body.Target.Equal(scene.Issuer.Companion));

  // Another channel, another audience or an unknown controller: refused.
  attachsupervisor::ChannelKey other;
  other = *attachsupervisor::ChannelKey::FromBytes(base::Bytes(32, 9));
  EXPECT_RESULT_ERROR(pkg->mediaPermitForExactChannel(bg, encoded, other),
                      turnaccess::ErrAdmission);
  turnaccess::PermitRequest wrongAudience = ask;
  wrongAudience.Audience = "other.test";
  EXPECT_RESULT_ERROR(
      pkg->mediaPermitForExactChannel(bg, ASSERT_VALUE(cspwire::Marshal(wrongAudience)), key),
      turnaccess::ErrAdmission);
  turnaccess::PermitRequest stranger = ask;
  stranger.ControllerFingerprint.fill(0x33);
  stranger.ParticipantKey = stranger.ControllerFingerprint;
  EXPECT_RESULT_ERROR(c->media->permit(bg, ASSERT_VALUE(cspwire::Marshal(stranger)), key),
                      turnaccess::ErrAdmission);
}

// The media worker's participant source, installed by the signal wrapper for
// the call's channel, hands out a participant with relay credentials.
TEST_F(ProductMediaEndToEndTest, TheSignalWrapperInstallsASourceOfOwnedParticipants) {
  auto c = Ready();
  ASSERT_NO_FATAL_FAILURE(Remember(*c));
  const auto key = Serve(AtMS(nowMS + 300000));
  std::optional<base::Result<cspapplication::MediaParticipant>> got;
  auto wrapped = pkg->mediaSignalWithParticipantSource(
      [&](const base::Context& ctx, const attachsupervisor::ChannelKey& channel,
          const cspapplication::MediaSignalRequest&) -> base::Result<base::Bytes> {
        EXPECT_EQ(channel, key);
        auto source = cspapplication::MediaParticipantSourceFromContext(ctx);
        EXPECT_TRUE(source);
        if (source) got = source(ctx, "node-1", "relay-tls", {}, 300s);
        return base::Bytes{1};
      });
  cspapplication::MediaSignalRequest signal;
  signal.Action = "start";
  EXPECT_RESULT_ERROR(wrapped(base::Context::Background(), key, signal), ErrMediaSignalingRejected);
  EXPECT_FALSE(got);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_TRUE(wrapped(ctx, key, signal));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error();
  EXPECT_EQ((*got)->Participant.Mode, "relay-tls");
  EXPECT_FALSE((*got)->Participant.Credentials.empty());
  EXPECT_GE((*got)->RenewalDelay, 1s);
  cancel();
}

// Sixteen requests held in their Registry exchange while the connection
// retires: released after it, each meets the retirement at its next check, so
// none returns credentials.
TEST_F(ProductMediaEndToEndTest, NoRequestInFlightReturnsCredentialsOnceTheConnectionRetired) {
  auto c = Ready();
  ASSERT_NO_FATAL_FAILURE(Remember(*c));
  Serve(AtMS(nowMS + 300000));
  const auto bg = base::Context::Background();
  auto request = ASSERT_VALUE(pkg->PrepareMediaCredentials(bg, 987654301, "node-1", 300s));
  registry.ClearConnections();
  registry.SetFault({testkit::RegistryFault::kHold, 0ms, 0, "media_transport"});

  std::vector<std::future<base::Result<turnaccess::Credentials>>> pending;
  for (int i = 0; i < 16; ++i)
    pending.push_back(
        std::async(std::launch::async, [&] { return pkg->RequestMediaCredentials(bg, request); }));
  ASSERT_TRUE(registry.WaitForRequests(16, 60s));
  pkg->retireProductConnection(c);
  registry.ReleaseHeld();
  for (auto& f : pending) EXPECT_RESULT_ERROR(f.get(), turnaccess::ErrAdmission);
  // Each went on to the media service after the retirement, where its signer
  // refused: no session request reached it.
  ASSERT_TRUE(registry.WaitForIdle(60s));
  const auto sessions = registry.MediaSessions();
  EXPECT_EQ(sessions.size(), 16u);
  EXPECT_TRUE(std::none_of(sessions.begin(), sessions.end(),
                           [](const testkit::MediaSession& m) { return m.requestVerified; }));
}

}  // namespace
}  // namespace csplocalpackage
