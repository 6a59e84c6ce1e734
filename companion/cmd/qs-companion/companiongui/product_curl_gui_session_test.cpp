// The pinned-curl session over a scripted host, manual clocks and a guide of
// its own: the start checks and the host configuration, one guide on offer
// at a time and its expiry, the agent's authorisation and the second
// controller's approval as the host asks them, the host's own stop and the
// once-only close; the guide's bytes are overwritten on every path that
// drops them.
#include "companion/cmd/qs-companion/companiongui/product_curl_gui_session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>

#include "base/testing/manual_clock.h"
#include "base/timer_testing.h"
#include "companion/cspsessionhosts/maintenance_grant.h"
#include "companion/cspsessionhosts/product_curl_host.h"
#include "testkit/error_assert.h"
#include "testkit/freedmemory/freed_memory.h"

namespace companiongui {
namespace {

using namespace std::chrono_literals;

// In every guide the scripted builder makes; nothing else holds it.
constexpr std::string_view kGuideMarker = "GUIDE-MARKER-7f3a9c1e55d04b2e";
const base::WallTime kStart = base::WallTime::FromUnixMillis(1750000000000);

// A host that publishes descriptors redeemable for `redeemFor`, asks for a
// second controller first when told, and ends when closed or told to.
class scriptedHost final : public productCurlHostPort {
 public:
  base::Result<cspsessionhosts::ProductCurlPublication> Issue(const base::Context& ctx) override {
    if (askCooperative) {
      auto allowed =
          config.confirmCooperative()(ctx, cspsessionhosts::CooperativeAdmissionPrompt{});
      if (!allowed) return base::Fail(allowed.error());
      if (!*allowed) return base::Fail(cspsessionhosts::ErrCooperativeDenied);
    }
    if (issueError) return base::Fail(issueError);
    cspsessionhosts::ProductCurlPublication p;
    p.Descriptor.AttachmentID = std::string(63, 'a') + std::to_string(++issued % 10);
    p.Descriptor.Secret = "descriptor secret";
    p.Descriptor.RedeemByMS =
        static_cast<std::uint64_t>(*redeemBase.UnixMillis()) + redeemFor.count();
    return p;
  }
  base::Error Close() override {
    ++closes;
    ended.Notify();
    return closeError;
  }
  base::Error Wait() override {
    (void)ended.Wait(base::Context::Background());
    return waitError;
  }

  cspsessionhosts::ProductCurlConfig config;
  bool askCooperative = false;
  base::Error issueError, closeError, waitError;
  base::WallTime redeemBase = kStart;
  std::chrono::milliseconds redeemFor = 60s;
  std::atomic<int> issued{0}, closes{0};
  base::Signal ended;
};

cspsessionhosts::ProductCurlConsentPrompt AgentPrompt() {
  cspsessionhosts::ProductCurlConsentPrompt p;
  p.AttachmentID = std::string(64, 'a');
  p.ControllerName = "Curl Agent 000004711";
  p.ControllerPublicID = 4711;
  p.Profile = "raw_tls_pinned_v1";
  p.RouteMode = "lan";
  p.RequestedCapabilities = {"system.info", "exec.run"};
  p.ExpiresAt = base::WallTime::FromUnixMillis(1750003600000);
  return p;
}

// What a look at the session shows; the guide's copy is overwritten before
// it is freed, so a watch sees only the session's own drops.
struct look {
  guiProductCurlView v;
  bool guide = false;
  bool marked = false;
};

class ProductCurlGUISessionTest : public testing::Test {
 protected:
  productCurlSessionPorts Ports() {
    productCurlSessionPorts p;
    p.verify = [this] { return verifyError; };
    p.maintenanceTime = [this]() -> base::Result<base::WallTime> {
      if (noTime || (timeOnlyAtStart && timeReads++ > 0))
        return base::Fail(cspsessionhosts::ErrMaintenanceTime);
      return wall.Now();
    };
    p.builders = &builders;
    p.nativeCaller = [this](base::WallTime, std::vector<std::string> capabilities,
                            cspsessionhosts::ProductCurlClock) {
      std::lock_guard lock(mu);
      callerCapabilities = std::move(capabilities);
      return cspsessionhosts::ProductCurlCallerBuild{};
    };
    p.startHost = [this](const base::Context&, cspsessionhosts::ProductCurlConfig config)
        -> base::Result<std::shared_ptr<productCurlHostPort>> {
      host->config = std::move(config);
      if (hostError) return base::Fail(hostError);
      return std::shared_ptr<productCurlHostPort>(host);
    };
    p.guide = [this](const cspsessionhosts::ProductCurlPublication& publication)
        -> base::Result<base::SecretBytes> {
      if (guideError) return base::Fail(guideError);
      base::SecretBytes g(kGuideMarker.size() + publication.Descriptor.AttachmentID.size());
      std::memcpy(g.data(), kGuideMarker.data(), kGuideMarker.size());
      std::memcpy(g.data() + kGuideMarker.size(), publication.Descriptor.AttachmentID.data(),
                  publication.Descriptor.AttachmentID.size());
      return g;
    };
    p.timers = &clock.Timers();
    p.changed = [this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    };
    return p;
  }

  void Start(productCurlStartRequest request = {"lan", "", "192.168.1.20"}) {
    auto started = startGUIProductCurlSessionWith(Ports(), std::move(request));
    ASSERT_TRUE(started) << testkit::ErrorOf(started);
    session = *started;
  }

  look Look() const {
    look l;
    l.v = session->View();
    l.guide = !l.v.CopyText.empty();
    l.marked = l.v.CopyText.starts_with(kGuideMarker);
    std::memset(l.v.CopyText.data(), 0, l.v.CopyText.size());
    return l;
  }

  // Waits until the session's view satisfies `ready`.
  look Await(const std::function<bool(const look&)>& ready) {
    std::unique_lock lock(mu);
    look l;
    cv.wait(lock, [&] {
      l = Look();
      return ready(l);
    });
    return l;
  }
  look AwaitStatus(std::string_view status) {
    return Await([status](const look& l) { return l.v.Status == status; });
  }

  void TearDown() override {
    if (session) (void)session->Close();
  }

  base::ManualContinuousClock clock;
  base::ManualWallClock wall{kStart};
  cspsessionhosts::MaintenanceConsentBuilders builders;
  std::shared_ptr<scriptedHost> host = std::make_shared<scriptedHost>();
  base::Error verifyError, hostError, guideError;
  std::atomic<bool> noTime = false;
  std::atomic<bool> timeOnlyAtStart = false;  // every later read gives no time
  std::atomic<int> timeReads = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> callerCapabilities;
  std::shared_ptr<productCurlGUISession> session;
};

TEST(ProductCurlStart, Validation) {
  struct row {
    std::string_view mode, relay, lan;
    base::Error want;
  };
  const row rows[] = {
      {"LAN", "", "192.168.1.20", ErrCurlRouteSelection},
      {"", "", "192.168.1.20", ErrCurlRouteSelection},
      {"lan", "", "192.168.1.20", {}},
      {"lan", "", " 192.168.1.20\t", {}},
      {"lan", "", "127.0.0.1", ErrCurlGUILANAddress},
      {"lan", "", "0.0.0.0", ErrCurlGUILANAddress},
      {"lan", "", "224.0.0.1", ErrCurlGUILANAddress},
      {"lan", "", "::1", ErrCurlGUILANAddress},
      {"lan", "", "workstation.local", ErrCurlGUILANAddress},
      {"lan", "", "", ErrCurlGUILANAddress},
      {"lan", "", "fe80::1", {}},
      {"relay", "relay.example:443", "", {}},
      {"relay", "relay.example:443", "127.0.0.1", {}},
      {"relay", "relay.example", "", ErrCurlGUIRelayAddress},
      {"relay", "relay.example:", "", ErrCurlGUIRelayAddress},
      {"relay", "[2001:db8::1]:443", "", {}},
      {"auto", "relay.example:443", "192.168.1.20", {}},
      {"auto", "", "192.168.1.20", ErrCurlGUIRelayAddress},
      {"auto", "relay.example:443", "", ErrCurlGUILANAddress},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.mode) + " / " + std::string(r.relay) + " / " + std::string(r.lan));
    base::Error got = validateProductCurlStart(r.mode, r.relay, r.lan);
    if (r.want) {
      EXPECT_ERROR(got, r.want);
    } else {
      EXPECT_FALSE(got) << got;
    }
  }
}

TEST_F(ProductCurlGUISessionTest, AFailedStartLeavesNoSession) {
  const base::Error broken = base::Error::Fixed("runtime manifest mismatch");
  struct row {
    std::string_view name;
    std::function<void(productCurlSessionPorts&)> spoil;
    base::Error want;
  };
  const row rows[] = {
      {"no built-in digest", [](productCurlSessionPorts& p) { p.verify = nullptr; },
       ErrCurlGUIListener},
      {"verification", [&](productCurlSessionPorts&) { verifyError = broken; }, broken},
      {"no maintenance time", [&](productCurlSessionPorts&) { noTime = true; },
       cspsessionhosts::ErrMaintenanceTime},
      {"host", [&](productCurlSessionPorts&) { hostError = broken; }, broken},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    verifyError = hostError = {};
    noTime = false;
    productCurlSessionPorts ports = Ports();
    r.spoil(ports);
    auto started = startGUIProductCurlSessionWith(std::move(ports), {"lan", "", "192.168.1.20"});
    ASSERT_FALSE(started);
    EXPECT_ERROR(started.error(), r.want);
  }
  EXPECT_EQ(host->issued.load(), 0);
}

TEST_F(ProductCurlGUISessionTest, TheHostRunsForOneHourFromTheMaintenanceTimeOnEveryInterface) {
  wall.Set(base::WallTime::FromUnixMillis(1750000000123));
  Start({"auto", " relay.example:443 ", " 192.168.1.20 "});
  EXPECT_EQ(host->config.mode(), "auto");
  EXPECT_EQ(host->config.lanListen(), "0.0.0.0:0");
  EXPECT_EQ(host->config.lanPublicHost(), "192.168.1.20");
  EXPECT_EQ(host->config.relayAddress(), "relay.example:443");
  EXPECT_EQ(host->config.expiresAt(), base::WallTime::FromUnixMillis(1750003600123));
  EXPECT_EQ(Look().v.ExpiresAt, "2025-06-15T16:06:40Z");
  EXPECT_EQ(Look().v.RouteMode, "auto");
  // The caller factory hands on a sorted copy of the categories.
  cspsessionhosts::ProductCurlCallerConfig caller;
  caller.SessionID = "s";
  caller.NativeCategories = {"system", "exec", "files"};
  (void)host->config.callers()(caller);
  std::lock_guard lock(mu);
  EXPECT_EQ(callerCapabilities, (std::vector<std::string>{"exec", "files", "system"}));
}

TEST_F(ProductCurlGUISessionTest, ARedeemedGuideLeavesAtOnceAndTheAgentIsAuthorizedOrDenied) {
  testkit::FreedMemoryWatch watch(base::AsBytes(kGuideMarker));
  Start();
  look offered = AwaitStatus(kCurlWaiting);
  EXPECT_TRUE(offered.marked);
  EXPECT_FALSE(offered.v.CanIssue);
  EXPECT_FALSE(session->issue());

  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "authorize" : "deny");
    if (!allow) {
      ASSERT_TRUE(session->issue());
      EXPECT_TRUE(AwaitStatus(kCurlWaiting).guide);
    }
    auto asked = std::async(std::launch::async, [this] {
      return host->config.confirmConsent()(base::Context::Background(), AgentPrompt());
    });
    look pending = Await([](const look& l) { return l.v.ConsentPending; });
    EXPECT_EQ(pending.v.Status, kCurlApprovalRequired);
    EXPECT_FALSE(pending.guide);
    EXPECT_FALSE(pending.v.CanIssue);
    EXPECT_EQ(pending.v.Agent, "Curl Agent 000004711");
    EXPECT_EQ(pending.v.AgentID, "000004711");
    EXPECT_EQ(pending.v.Profile, "raw_tls_pinned_v1");
    EXPECT_EQ(pending.v.ApprovalRoute, "lan");
    EXPECT_EQ(pending.v.ApprovalExpiresAt, "2025-06-15T16:06:40Z");
    EXPECT_EQ(pending.v.Capabilities, "system.info, exec.run");
    // A second redemption meanwhile is refused.
    auto second = host->config.confirmConsent()(base::Context::Background(), AgentPrompt());
    ASSERT_FALSE(second);
    EXPECT_ERROR(second.error(), ErrCurlApprovalUnavailable);
    EXPECT_FALSE(session->submitConsent("", allow));
    EXPECT_FALSE(session->submitConsent(pending.v.DecisionToken + "x", allow));
    ASSERT_TRUE(session->submitConsent(pending.v.DecisionToken, allow));
    EXPECT_FALSE(session->submitConsent(pending.v.DecisionToken, allow));
    auto answer = asked.get();
    ASSERT_TRUE(answer) << testkit::ErrorOf(answer);
    EXPECT_EQ(*answer, allow);
    look decided = Look();
    EXPECT_EQ(decided.v.Status, allow ? kCurlAuthorized : kCurlDenied);
    EXPECT_TRUE(decided.v.CanIssue);
    EXPECT_FALSE(decided.v.ConsentPending);
  }
  watch.Stop();
  EXPECT_EQ(watch.Unwiped(), 0u);
}

TEST_F(ProductCurlGUISessionTest, ASecondControllerNeedsTheAcknowledgementAndADenialFailsTheIssue) {
  host->askCooperative = true;
  Start();
  look pending = Await([](const look& l) { return l.v.CooperativePending; });
  EXPECT_EQ(pending.v.Status, kCurlCooperativeRequired);
  EXPECT_FALSE(pending.guide);
  EXPECT_TRUE(pending.v.Issuing);
  EXPECT_FALSE(pending.v.CanIssue);
  EXPECT_TRUE(pending.v.Cooperative.Pending);
  // Allowing without the acknowledgement fails and leaves it pending.
  EXPECT_FALSE(session->submitCooperative(pending.v.DecisionToken, true, false));
  EXPECT_TRUE(Look().v.CooperativePending);
  ASSERT_TRUE(session->submitCooperative(pending.v.DecisionToken, true, true));
  look offered = AwaitStatus(kCurlWaiting);
  EXPECT_TRUE(offered.guide);

  // Expired, the next issue asks again; a denial ends it with the host's error.
  ASSERT_TRUE(base::timer_testing::WaitForTimerDueAt(clock.Timers(), clock.Now() + 60s, 30s));
  clock.Advance(60s);
  AwaitStatus(kCurlExpired);
  ASSERT_TRUE(session->issue());
  pending = Await([](const look& l) { return l.v.CooperativePending; });
  ASSERT_TRUE(session->submitCooperative(pending.v.DecisionToken, false, false));
  look denied = AwaitStatus(kCurlNotIssued);
  EXPECT_EQ(denied.v.Error, cspsessionhosts::ErrCooperativeDenied.Message());
  EXPECT_FALSE(denied.guide);
  EXPECT_TRUE(denied.v.CanIssue);
}

TEST_F(ProductCurlGUISessionTest, AnUnredeemedGuideExpiresAtItsRedeemByTime) {
  testkit::FreedMemoryWatch watch(base::AsBytes(kGuideMarker));
  Start();
  AwaitStatus(kCurlWaiting);
  ASSERT_TRUE(base::timer_testing::WaitForTimerDueAt(clock.Timers(), clock.Now() + 60s, 30s));
  clock.Advance(60s - 1ms);
  EXPECT_EQ(Look().v.Status, kCurlWaiting);
  clock.Advance(1ms);
  look expired = AwaitStatus(kCurlExpired);
  EXPECT_FALSE(expired.guide);
  EXPECT_TRUE(expired.v.CanIssue);
  ASSERT_TRUE(session->issue());
  EXPECT_TRUE(AwaitStatus(kCurlWaiting).guide);
  watch.Stop();
  EXPECT_EQ(watch.Unwiped(), 0u);
}

TEST_F(ProductCurlGUISessionTest, WithoutAMaintenanceTimeAGuideExpiresAtOnce) {
  timeOnlyAtStart = true;
  Start();
  look expired = AwaitStatus(kCurlExpired);
  EXPECT_FALSE(expired.guide);
  ASSERT_TRUE(session->issue());
  expired = AwaitStatus(kCurlExpired);
  EXPECT_FALSE(expired.guide);
  EXPECT_TRUE(expired.v.CanIssue);
}

TEST_F(ProductCurlGUISessionTest, AFailedIssueShowsItsErrorAndMayBeRepeated) {
  guideError = base::Error::Fixed("Curl connection material unavailable");
  Start();
  look failed = AwaitStatus(kCurlNotIssued);
  EXPECT_EQ(failed.v.Error, "Curl connection material unavailable");
  EXPECT_TRUE(failed.v.CanIssue);
  guideError = {};
  ASSERT_TRUE(session->issue());
  look offered = AwaitStatus(kCurlWaiting);
  EXPECT_TRUE(offered.guide);
  EXPECT_EQ(offered.v.Error, "");
}

TEST_F(ProductCurlGUISessionTest, AHostThatStopsByItselfLeavesTheSessionStopped) {
  testkit::FreedMemoryWatch watch(base::AsBytes(kGuideMarker));
  Start();
  AwaitStatus(kCurlWaiting);
  host->waitError = base::Error::Fixed("bounded Curl lifetime ended");
  host->ended.Notify();
  ASSERT_FALSE(session->WaitClosed(base::Context::Background()));
  look stopped = AwaitStatus(kCurlStopped);
  EXPECT_EQ(stopped.v.Error, "bounded Curl lifetime ended");
  EXPECT_FALSE(stopped.guide);
  EXPECT_FALSE(stopped.v.CanIssue);
  EXPECT_FALSE(session->issue());
  auto late = host->config.confirmConsent()(base::Context::Background(), AgentPrompt());
  EXPECT_FALSE(late);
  watch.Stop();
  EXPECT_EQ(watch.Unwiped(), 0u);
}

TEST_F(ProductCurlGUISessionTest, CloseRunsOnceAndJoinsTheHostsCloseAndWait) {
  testkit::FreedMemoryWatch watch(base::AsBytes(kGuideMarker));
  Start();
  AwaitStatus(kCurlWaiting);
  auto asked = std::async(std::launch::async, [this] {
    return host->config.confirmConsent()(base::Context::Background(), AgentPrompt());
  });
  Await([](const look& l) { return l.v.ConsentPending; });
  host->closeError = base::Error::Fixed("revocation failed");
  host->waitError = base::Error::Fixed("route stopped");
  const base::Error first = session->Close();
  EXPECT_EQ(first.Message(), "revocation failed\nroute stopped");
  EXPECT_EQ(session->Close().Message(), first.Message());
  EXPECT_EQ(host->closes.load(), 1);
  // The pending question ends with the session.
  EXPECT_FALSE(asked.get());
  look closed = Look();
  EXPECT_FALSE(closed.guide);
  EXPECT_FALSE(closed.v.CanIssue);
  EXPECT_FALSE(session->issue());
  watch.Stop();
  EXPECT_EQ(watch.Unwiped(), 0u);
}

}  // namespace
}  // namespace companiongui
