#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionrecords/package_registry_time.h"
#include "companion/cspcompanionrecords/product_consent.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspcompanionrecords/product_opaque_setup.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/package_ports.h"
#include "companion/csplocalpackage/product_connection_preparation_testing.h"
#include "companion/csplocalpackage/product_partner_release.h"
#include "companion/csplocalpackage/product_relay_rendezvous.h"
#include "companion/csplocalpackage/product_relay_scene_testing.h"
#include "companion/csplocalpackage/product_run_readiness.h"
#include "companion/cspsessionhosts/maintenance_grant.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"
#include "testkit/fake_native_caller.h"
#include "testkit/fake_startup_tracker.h"

namespace csplocalpackage {
namespace {

using namespace std::chrono_literals;

// A loopback TCP listener that never accepts on its own: a client's connect
// completes into the backlog and then waits for an answer that never comes.
class silentListener {
 public:
  silentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t n = sizeof a;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n), 0);
    port_ = ntohs(a.sin_port);
  }
  ~silentListener() { close(); }
  std::uint16_t port() const { return port_; }
  // Blocks until a client connected; the connection is kept open.
  void awaitClient() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) accepted_.push_back(c);
  }
  // Closes the listener (a later connect is refused) and every client.
  void close() {
    for (int c : accepted_) ::close(c);
    accepted_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> accepted_;
};

class ProductConnectionRunTest : public testing_util::ProductConnectionPreparationTest {
 protected:
  // A run configuration for the next hour on `clock`.
  cspsessionhosts::ProductRunConfig Config(std::shared_ptr<continuous::Clock> clock = nullptr) {
    const auto now = cspcompanionrecords::MaintenanceInstant(std::chrono::milliseconds(nowMS));
    cspsessionhosts::LocalJoinConsent join = [](const base::Context&,
                                                const cspsessionhosts::JoinConsentPrompt&) {
      return std::tuple<std::string, std::string, bool, base::Error>{"", "", false, base::Error()};
    };
    cspsessionhosts::LocalLoginConsent login = [](const base::Context&,
                                                  const cspsessionhosts::LoginConsentPrompt&) {
      return std::tuple<bool, base::Error>{false, base::Error()};
    };
    auto config = cspsessionhosts::newMaintenanceProductRunConfigOn(std::move(clock), now, now + 1h,
                                                                    join, login, caller);
    EXPECT_TRUE(config) << testkit::ErrorOf(config);
    if (!config) return cspsessionhosts::ProductRunConfig{};
    config->startupAttempt = attempt;
    return *config;
  }
  // Prepares a connection whose relay node is the loopback `port`.
  void PrepareOn(std::uint16_t port) {
    node.relay = Relay(port);
    registry.SetSecurityNode(node);
    auto prepared = Prepare();
    ASSERT_TRUE(prepared) << testkit::ErrorOf(prepared);
  }
  // True while the prepared connection is still unclaimed (it stays so).
  bool StillPrepared() {
    auto claimed = pkg->claimProductConnectionForRun();
    if (!claimed) return false;
    pkg->retireProductConnection(*claimed);
    return true;
  }

  std::shared_ptr<testkit::FakeNativeCaller> caller =
      std::make_shared<testkit::FakeNativeCaller>("link-none");
  testkit::FakeStartupTracker tracker;
  std::shared_ptr<testkit::FakeStartupAttempt> attempt;  // given to the next Config
};

base::Error Nothing() { return base::Error(); }

std::string StageOf(const base::Error& err) {
  const auto* stage = base::As<cspcompanionrecords::ProductConnectionStageError>(err);
  return stage ? stage->Stage : "";
}

// One table over the ways a run ends before any controller speaks.
TEST_F(ProductConnectionRunTest, EachEarlyWayOutReturnsItsErrorAndLeavesNothingClaimed) {
  struct Case {
    std::string name;
    bool prepare;  // a connection prepared on a refusing relay port first
    std::function<base::Error()> run;
    std::function<void(const base::Error&)> check;
    bool stillPrepared;    // the connection is not claimed afterwards
    bool attemptFinished;  // the configuration's start-up attempt
  };
  // A port that refuses: its listener is gone.
  std::uint16_t refusing = 0;
  {
    silentListener closed;
    refusing = closed.port();
  }
  const std::vector<Case> cases = {
      {"an observer missing", true,
       [this] {
         return pkg->RunProductConnectionObserved(base::Context::Background(), Nothing, nullptr,
                                                  Nothing, Config());
       },
       [](const base::Error& err) { EXPECT_ERROR(err, ErrProductReadinessObserverRequired); }, true,
       false},
      {"no caller", true,
       [this] {
         auto config = Config();
         config.Caller = nullptr;
         return pkg->RunProductConnection(base::Context::Background(), config);
       },
       [](const base::Error& err) { EXPECT_ERROR(err, ErrProductHostConfig); }, true, false},
      {"a spent lifetime", true,
       [this] {
         auto clock = std::make_shared<continuous::ManualClock>(1'000'000'000);
         auto config = Config(clock);
         clock->Advance(2h);
         return pkg->RunProductConnection(base::Context::Background(), config);
       },
       [](const base::Error& err) { EXPECT_ERROR(err, cspcontinuous::ErrLimitContextUnavailable); },
       true, false},
      {"nothing prepared", false,
       [this] { return pkg->RunProductConnection(base::Context::Background(), Config()); },
       [](const base::Error& err) { EXPECT_ERROR(err, ErrProductConnectionNotPrepared); }, false,
       true},
      {"a consent naming another realm", true,
       [this] {
         auto config = Config();
         config.Consent.Realm = cspidentity::Realm("other.realm");
         return pkg->RunProductConnection(base::Context::Background(), config);
       },
       [](const base::Error& err) {
         EXPECT_ERROR(err, cspcompanionrecords::ErrProductConsentTargetRejected);
       },
       false, true},
      {"a relay that refuses", true,
       [this] { return pkg->RunProductConnection(base::Context::Background(), Config()); },
       [](const base::Error& err) { EXPECT_EQ(StageOf(err), "relay_open") << err.Message(); },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) {
      ASSERT_NO_FATAL_FAILURE(PrepareOn(refusing));
    }
    attempt = tracker.BeginFake([] {});
    c.check(c.run());
    EXPECT_EQ(StillPrepared(), c.stillPrepared);
    EXPECT_EQ(attempt->Finished(), c.attemptFinished);
  }
}

TEST_F(ProductConnectionRunTest, ACallerCancellingWhileTheRelayOpensGetsTheRelayCategory) {
  silentListener relay;
  ASSERT_NO_FATAL_FAILURE(PrepareOn(relay.port()));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error got;
  std::thread runner([&, ctx = ctx] { got = pkg->RunProductConnection(ctx, Config()); });
  relay.awaitClient();
  cancel();
  runner.join();
  EXPECT_FALSE(base::Is(got, cspcompanionrecords::ErrProductInvitationExpired)) << got.Message();
  EXPECT_TRUE(base::Is(got, base::ErrCanceled) || StageOf(got) == "relay_open") << got.Message();
  EXPECT_FALSE(StillPrepared());
}

// The direct LAN host's ports over the real package: its identity, its
// consent completion and its OPAQUE setup.
TEST_F(ProductConnectionRunTest, ThePackageServesTheDirectLANPorts) {
  packageDirectLANPorts ports(*pkg);
  EXPECT_EQ(ports.runtime(), std::shared_ptr<cspsessionhosts::SessionHostRuntime>(pkg->runtime()));
  auto identity = ASSERT_VALUE(ports.companionIdentityMaterial());
  identity.PrivateKey.Clear();
  EXPECT_TRUE(identity.Binding.Equal(companion));
  auto consent = ASSERT_VALUE(ports.productConsentForCompanion(Config().Consent, companion));
  EXPECT_EQ(consent.EndpointID, "companion:123456789");
  EXPECT_EQ(consent.Consent.CompanionName, "Front desk");
  auto setup = ASSERT_VALUE(ports.loadOrCreateProductServerSetup(companion));
  EXPECT_FALSE(setup.PublicBytes.empty());
  cspcompanionrecords::clearProductServerSetup(&setup);
  EXPECT_TRUE(ports.joinRunCallbacks());
  EXPECT_TRUE(ports.loginHostBindings());
}

// Readiness publishes through the attempt: a stopped attempt refuses with
// the cancellation, and neither the connection nor the observer hears of it.
TEST(ProductRunReadinessTest, PublishesThroughTheAttemptOrTheHook) {
  testkit::FakeStartupTracker tracker;
  struct Case {
    std::string name;
    bool withAttempt;
    bool stopped;
    bool withHook;
    base::Error want;
    std::vector<std::string> calls;
  };
  const base::Error hookErr = base::Error::Fixed("hook refused");
  const std::vector<Case> cases = {
      {"no attempt", false, false, false, base::Error(), {"mark", "ready"}},
      {"a pending attempt", true, false, false, base::Error(), {"mark", "ready"}},
      {"a stopped attempt", true, true, false, base::ErrCanceled, {}},
      {"a hook", true, false, true, base::Error(), {"hook", "mark", "ready"}},
      {"a hook over a stopped attempt", true, true, true, base::ErrCanceled, {"hook"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    std::shared_ptr<testkit::FakeStartupAttempt> attempt;
    if (c.withAttempt) attempt = tracker.BeginFake([] {});
    if (c.stopped) {
      ASSERT_TRUE(attempt->Stop());
    }
    cspsessionhosts::LocalAccountReadyHook hook;
    if (c.withHook) {
      hook = [&](const base::Context&, const std::function<base::Error()>& publish) {
        calls.push_back("hook");
        return publish();
      };
    }
    const base::Error err = productRunReadiness(
        attempt, hook, base::Context::Background(),
        [&] {
          calls.push_back("mark");
          return base::Error();
        },
        [&] {
          calls.push_back("ready");
          return base::Error();
        });
    EXPECT_ERROR(err, c.want);
    EXPECT_EQ(calls, c.calls);
    if (attempt && !c.stopped) {
      EXPECT_TRUE(attempt->Published());
    }
  }
  // The hook's own refusal is returned; the observer is not called.
  bool ready = false;
  EXPECT_ERROR(
      productRunReadiness(
          nullptr,
          [&](const base::Context&, const std::function<base::Error()>&) { return hookErr; },
          base::Context::Background(), [] { return base::Error(); },
          [&] {
            ready = true;
            return base::Error();
          }),
      hookErr);
  EXPECT_FALSE(ready);
}

// The last second of an invitation counts as its expiry.
TEST(ProductInvitationClassifyFailureTest, AtMostOneSecondLeftIsExpiry) {
  const base::Error failure =
      cspcompanionrecords::newProductConnectionStageError("join_classification");
  const std::uint64_t expiry = 1'800'000'000'000;
  struct Case {
    std::int64_t leftMS;
    base::Error atErr;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {500, base::Error(), cspcompanionrecords::ErrProductInvitationExpired},
      {1000, base::Error(), cspcompanionrecords::ErrProductInvitationExpired},
      {1001, base::Error(), failure},
      {2000, base::Error(), failure},
      {0, base::Error(), cspcompanionrecords::ErrProductInvitationExpired},
      {2000, base::Error::Fixed("clock broke"), cspcompanionrecords::ErrRegistryTimeUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leftMS);
    const auto at = base::WallTime::FromUnixMillis(std::int64_t(expiry) - c.leftMS);
    EXPECT_ERROR(
        cspcompanionrecords::productInvitationClassifyFailure(expiry, at, c.atErr, failure),
        c.want);
  }
  // The category passes unchanged, with its text.
  EXPECT_EQ(cspcompanionrecords::productInvitationClassifyFailure(
                expiry, base::WallTime::FromUnixMillis(expiry - 2000), base::Error(), failure)
                .Message(),
            failure.Message());
}

std::string KnownEndpointIdentity() {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/csplocalpackage/testdata/product_consent_endpoint.txt");
  std::string hex;
  in >> hex;
  return hex;
}

class ProductConsentTest : public ::testing::Test {
 protected:
  testkit::TrustFactory trust;
  cspidentity::Binding companion = trust.Identity("companion-a", "companion", "test.realm",
                                                  123456789, "Front desk", 1, 1700000000000);
};

TEST_F(ProductConsentTest, TheLabelAndIdentityAreTheCompanionsAndSetFieldsMustAgree) {
  const auto base = ASSERT_VALUE(cspsessionhosts::newMaintenanceProductConsent(
      cspcompanionrecords::MaintenanceInstant(1'800'000'000'000ms),
      cspcompanionrecords::MaintenanceInstant(1'800'003'600'000ms)));
  auto done = ASSERT_VALUE(cspcompanionrecords::productConsentForCompanion(base, companion));
  EXPECT_EQ(done.EndpointID, "companion:123456789");
  // Known answer computed by testdata/product_consent_endpoint.py.
  EXPECT_EQ(base::ToHex(base::ByteView(done.Consent.EndpointIdentity)), KnownEndpointIdentity());
  EXPECT_TRUE(std::equal(done.Consent.CompanionIdentity.begin(),
                         done.Consent.CompanionIdentity.end(),
                         companion.Fingerprint.view().begin()));
  EXPECT_EQ(done.Consent.CompanionPublicID, companion.PublicID);
  EXPECT_EQ(done.Consent.CompanionName, "Front desk");
  EXPECT_TRUE(done.Consent.Realm == companion.Realm);
  EXPECT_EQ(done.Consent.EffectiveCapabilities, base.EffectiveCapabilities);
  EXPECT_EQ(done.Consent.CanonicalGrant, base.CanonicalGrant);
  // A completed request completes again to itself.
  auto again =
      ASSERT_VALUE(cspcompanionrecords::productConsentForCompanion(done.Consent, companion));
  EXPECT_EQ(again.Consent.EndpointIdentity, done.Consent.EndpointIdentity);

  struct Case {
    std::string name;
    std::function<void(cspsupervisor::ConsentRequest&)> spoil;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"another realm", [](auto& r) { r.Realm = cspidentity::Realm("other.realm"); },
       cspcompanionrecords::ErrProductConsentTargetRejected},
      {"another name", [](auto& r) { r.CompanionName = "Back office"; },
       cspcompanionrecords::ErrProductConsentTargetRejected},
      {"another public ID", [](auto& r) { r.CompanionPublicID = cspidentity::PublicID(123456780); },
       cspcompanionrecords::ErrProductConsentTargetRejected},
      {"another endpoint", [](auto& r) { r.EndpointIdentity[0] = 1; },
       cspcompanionrecords::ErrProductConsentTargetRejected},
      {"another companion", [](auto& r) { r.CompanionIdentity[31] = 1; },
       cspcompanionrecords::ErrProductConsentTargetRejected},
      {"no grant", [](auto& r) { r.CanonicalGrant.clear(); },
       cspcompanionrecords::ErrProductConsentGrantRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spoiled = base;
    c.spoil(spoiled);
    EXPECT_RESULT_ERROR(cspcompanionrecords::productConsentForCompanion(spoiled, companion),
                        c.want);
  }
  auto agent = companion;
  agent.Kind = "agent";
  EXPECT_RESULT_ERROR(cspcompanionrecords::productConsentForCompanion(base, agent),
                      cspcompanionrecords::ErrProductConsentTargetUnavailable);
}

class ProductPartnerReleaseTest : public testing_util::ProductRelaySceneTest {
 protected:
  // A controller release of `product` signed by the embedded set's root.
  base::Bytes Release(std::string_view product, std::uint64_t version) {
    return trust.SignRelease("root-a",
                             trust.ReleaseBody("root-a", product, version, {{"qs-companion", 1}}));
  }
};

TEST_F(ProductPartnerReleaseTest, AnyOfTheThreePartnerProductsIsAdmittedAndNothingElse) {
  const auto admission =
      ASSERT_VALUE(productRelayAdmission(base::SystemWallClock().Now(), release));
  struct Case {
    std::string_view product;
    std::uint64_t version;
  };
  for (const Case& c : {Case{"qs-link", testkit::TrustFactory::kTestLinkMinimum},
                        Case{"qs-mobile", testkit::TrustFactory::kTestMobileMinimum},
                        Case{"qs-desktop", testkit::TrustFactory::kTestDesktopMinimum}}) {
    SCOPED_TRACE(c.product);
    const base::Error err = productPartnerReleaseCheck(admission, Release(c.product, c.version));
    EXPECT_FALSE(err) << err.Message();
  }
  EXPECT_ERROR(productPartnerReleaseCheck(
                   admission, Release("qs-relay", testkit::TrustFactory::kTestRelayMinimum)),
               ErrPartnerReleaseRejected);
  EXPECT_ERROR(productPartnerReleaseCheck(admission, base::ToBytes("not a release")),
               ErrPartnerReleaseRejected);
}

}  // namespace
}  // namespace csplocalpackage

namespace csplocalpackage {
namespace {

// Runs over the fake relay: the connection of the relay scene made current,
// the controller's side the relay's peer.
class ProductConnectionRunRelayScene : public testing_util::ProductRelaySceneTest {
 protected:
  void Install() { ASSERT_FALSE(pkg->installProductConnection(SceneConnection(), nullptr)); }
  cspsessionhosts::ProductRunConfig Config() {
    const auto now = cspcompanionrecords::MaintenanceInstant(std::chrono::milliseconds(nowMS));
    cspsessionhosts::LocalJoinConsent join = [](const base::Context&,
                                                const cspsessionhosts::JoinConsentPrompt&) {
      return std::tuple<std::string, std::string, bool, base::Error>{"", "", false, base::Error()};
    };
    cspsessionhosts::LocalLoginConsent login = [](const base::Context&,
                                                  const cspsessionhosts::LoginConsentPrompt&) {
      return std::tuple<bool, base::Error>{false, base::Error()};
    };
    auto config = cspsessionhosts::NewMaintenanceProductRunConfig(
        now, now + 1h, join, login, std::make_shared<testkit::FakeNativeCaller>("link-none"));
    EXPECT_TRUE(config) << testkit::ErrorOf(config);
    return config ? *config : cspsessionhosts::ProductRunConfig{};
  }
};

class ProductConnectionRunRelayTest : public ProductConnectionRunRelayScene,
                                      public ::testing::WithParamInterface<int> {};
class ProductConnectionRunRelayExpiryTest : public ProductConnectionRunRelayScene {};

// One table over what the controller's side and the observers do once the
// relay opened; every run retires its connection. Each case has a scene of
// its own: a connection whose relay opened is spent for good.
TEST_P(ProductConnectionRunRelayTest, AfterTheRelayOpenedEachWayOutIsItsOwn) {
  const base::Error observerErr = base::Error::Fixed("observer refused");
  struct Case {
    std::string name;
    bool failRelayObserver;
    bool failPublishedObserver;
    bool cancelOnPublished;  // the caller cancels once the route is published
    // What the relay's peer does.
    std::function<void(cspcarrier::Conn&)> peer;
    std::vector<std::string> seen;
    std::function<void(const base::Error&)> check;
  };
  const std::vector<Case> cases = {
      {"a frame that is no join intent",
       false,
       false,
       false,
       [](cspcarrier::Conn& peer) {
         // A frame of kind 9: no link frame a controller sends first.
         (void)peer.Write(base::AsBytes(std::string_view("\0\0\0\5\x09\0\0\0\0", 9)));
       },
       {"relay_opened", "published"},
       [](const base::Error& err) {
         EXPECT_EQ(StageOf(err), "join_classification") << err.Message();
       }},
      {"a peer that hangs up before a byte",
       false,
       false,
       false,
       [](cspcarrier::Conn& peer) { (void)peer.Close(); },
       {"relay_opened", "published"},
       [](const base::Error& err) {
         EXPECT_ERROR(err, cspcompanionrecords::ErrProductUnpairedRouteClosed);
       }},
      {"the caller cancelling while the run waits",
       false,
       false,
       true,
       nullptr,
       {"relay_opened", "published"},
       [](const base::Error& err) { EXPECT_ERROR(err, base::ErrCanceled); }},
      {"the relay-open observer refusing",
       true,
       false,
       false,
       nullptr,
       {"relay_opened"},
       [&](const base::Error& err) { EXPECT_ERROR(err, observerErr); }},
      {"the published observer refusing",
       false,
       true,
       false,
       nullptr,
       {"relay_opened", "published"},
       [&](const base::Error& err) { EXPECT_ERROR(err, observerErr); }},
  };
  {
    const Case& c = cases.at(std::size_t(GetParam()));
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Install());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::vector<std::string> seen;
    base::Error got;
    std::thread runner([&, ctx = ctx, cancel = cancel] {
      got = pkg->RunProductConnectionObserved(
          ctx,
          [&] {
            seen.push_back("relay_opened");
            return c.failRelayObserver ? observerErr : base::Error();
          },
          [&] {
            seen.push_back("published");
            if (c.cancelOnPublished) cancel();
            return c.failPublishedObserver ? observerErr : base::Error();
          },
          [&] {
            seen.push_back("ready");
            return base::Error();
          },
          Config());
    });
    auto peer = relay->NextPeer(30s);
    ASSERT_TRUE(peer) << testkit::ErrorOf(peer);
    if (c.peer) c.peer(**peer);
    runner.join();
    (*peer)->Close();
    EXPECT_EQ(seen, c.seen);
    c.check(got);
    // Retired: nothing left to claim, and the issuance record moved on.
    EXPECT_RESULT_ERROR(pkg->claimProductConnectionForRun(), ErrProductConnectionNotPrepared);
    EXPECT_ERROR(pkg->issuance().requireActiveProjection(lease, projection),
                 cspcompanionrecords::ErrIssuanceAuthorityUnavailable);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProductConnectionRunRelayTest, ::testing::Range(0, 5));

// The run's clean-ups go last-first, as the recording fakes see them: the
// Join host (made at step 16) lets go of the connection's post-join owner
// while the connection still holds it; retiring the connection (claimed at
// step 6) takes the owner from it and closes it again; the start-up attempt
// (taken at step 4) is finished last. The hooks run on the run's task, as
// each clean-up does, so they may read the connection it retires.
TEST_F(ProductConnectionRunRelayExpiryTest, TheCleanUpsRunLastFirst) {
  auto connection = SceneConnection();
  ASSERT_FALSE(pkg->installProductConnection(connection, nullptr));
  std::vector<std::string> seen;
  auto note = [&](const std::string& what) {
    seen.push_back(
        what + (connection->postJoin ? ": connection holds the owner" : ": connection retired"));
  };
  owner->onClose = [&] { note("post-join owner closed"); };
  testkit::FakeStartupTracker tracker;
  auto attempt = tracker.BeginFake([] {});
  attempt->onFinish = [&] { note("attempt finished"); };
  cspsessionhosts::ProductRunConfig config = Config();
  config.startupAttempt = attempt;
  base::Error got;
  std::thread runner([&] { got = pkg->RunProductConnection(base::Context::Background(), config); });
  auto peer = relay->NextPeer(30s);
  ASSERT_TRUE(peer) << testkit::ErrorOf(peer);
  // A frame of kind 9, no link frame a controller sends first: the run
  // fails its classification and unwinds.
  (void)(*peer)->Write(base::AsBytes(std::string_view("\0\0\0\5\x09\0\0\0\0", 9)));
  runner.join();
  (*peer)->Close();
  EXPECT_EQ(StageOf(got), "join_classification") << got.Message();
  EXPECT_EQ(seen, (std::vector<std::string>{"post-join owner closed: connection holds the owner",
                                            "post-join owner closed: connection retired",
                                            "attempt finished: connection retired"}));
}

// An invitation with 3 s of validity left at Registry time runs out before
// the controller speaks: the run reports the expiry, not a stage.
TEST_F(ProductConnectionRunRelayExpiryTest, AnInvitationRunningOutBeforeTheFirstMessageIsExpiry) {
  const std::int64_t now = *base::SystemWallClock().Now().UnixMillis();
  registryAheadMS = std::int64_t(scene.Trust.ConnectionExpiresAtMS()) - now - 3000;
  registry.SetClockSkew(std::chrono::milliseconds(registryAheadMS.load()));
  ASSERT_NO_FATAL_FAILURE(Install());
  base::Error got;
  std::thread runner(
      [&] { got = pkg->RunProductConnection(base::Context::Background(), Config()); });
  auto peer = relay->NextPeer(30s);
  runner.join();
  if (peer) (*peer)->Close();
  EXPECT_ERROR(got, cspcompanionrecords::ErrProductInvitationExpired);
  EXPECT_RESULT_ERROR(pkg->claimProductConnectionForRun(), ErrProductConnectionNotPrepared);
}

}  // namespace
}  // namespace csplocalpackage
