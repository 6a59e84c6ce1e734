#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "companion/cspcompanionrecords/connection_issuance_store.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/product_connection_run_testing.h"
#include "companion/csplocalpackage/product_relay_rendezvous.h"
#include "companion/csplocalpackage/product_relay_scene_testing.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "testkit/error_assert.h"
#include "testkit/fake_native_caller.h"
#include "testkit/fake_startup_tracker.h"

namespace csplocalpackage {
namespace {

using namespace std::chrono_literals;
using namespace product_connection_run_test;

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
