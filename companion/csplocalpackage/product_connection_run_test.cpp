#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionrecords/product_consent.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspcompanionrecords/product_opaque_setup.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/package_ports.h"
#include "companion/csplocalpackage/product_connection_preparation_testing.h"
#include "companion/csplocalpackage/product_connection_run_testing.h"
#include "companion/csplocalpackage/product_relay_rendezvous.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"
#include "testkit/fake_native_caller.h"
#include "testkit/fake_startup_tracker.h"

namespace csplocalpackage {
namespace {

using namespace std::chrono_literals;

using namespace product_connection_run_test;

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

}  // namespace
}  // namespace csplocalpackage
