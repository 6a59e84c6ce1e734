#include "companion/cspbootstrap/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "base/sync.h"
#include "base/testing/manual_clock.h"
#include "companion/cspbootstrap/bootstrap_testing.h"
#include "companion/cspbootstrap/enrollment_slots.h"
#include "companion/cspwire/json.h"
#include "companion/cspwormhole/words.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"
#include "testkit/fake_relay.h"

namespace cspbootstrap {
namespace {

using std::chrono::seconds;
using testing::kComputerID;
using testing::kPassword;

struct CopyAnswer {
  std::string connection_info;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(
        cspwire::JSONMember<&CopyAnswer::connection_info>("connection_info"));
  }
};

class RelayBootstrap : public ::testing::Test {
 protected:
  // A companion with its product admission takes only a relay's product
  // acknowledgement for a registration, never a bare "OK".
  std::unique_ptr<testkit::FakeRelay> StartRelay() {
    testkit::FakeRelayOptions o;
    o.rp1 = true;
    o.rp1Reply = ASSERT_VALUE(m_.Relay().Acknowledgement());
    o.pairRoutes = true;
    return ASSERT_VALUE(testkit::FakeRelay::Start(std::move(o)));
  }

  ServerConfig Config(const testkit::FakeRelay& relay, bool isPublic) {
    ServerConfig c;
    c.RelayAddress = relay.Addr().ToString();
    c.ComputerID = std::string(kComputerID);
    c.Password = base::ToBytes(isPublic ? publicPassword_ : std::string(kPassword));
    if (isPublic) c.PublicRouteHandle = publicHandle_;
    c.Admission = m_.Companion();
    c.ConnectionInfo = [copy = copy_](const base::Context&) -> base::Result<std::string> {
      return copy;
    };
    c.Companion = m_.CompanionBinding();
    c.Ready = [ready = ready_] { ready->Notify(); };
    c.Clocks = Clocks{&base::SystemWallClock(), &base::SystemContinuousClock(), limit_};
    return c;
  }

  struct Running {
    base::CancelableContext ctx = base::WithCancel(base::Context::Background());
    std::future<base::Error> done;
    ~Running() {
      ctx.cancel();
      if (done.valid()) done.get();
    }
  };
  std::unique_ptr<Running> Run(ServerConfig config, bool isPublic) {
    auto r = std::make_unique<Running>();
    r->done = std::async(
        std::launch::async, [ctx = r->ctx.ctx, config = std::move(config), isPublic]() mutable {
          return isPublic ? ServePublic(ctx, std::move(config)) : Serve(ctx, std::move(config));
        });
    return r;
  }

  void WaitReady() { ASSERT_FALSE(ready_->Wait(Within(seconds(60)))); }
  base::Context Within(base::Duration d) {
    contexts_.push_back(
        base::WithTimeout(base::Context::Background(), d, base::SystemContinuousClock()));
    return contexts_.back().ctx;
  }

  std::unique_ptr<testkit::BootstrapClient> Client(const testkit::FakeRelay& relay, bool isPublic,
                                                   std::string_view product = "qs-link") {
    const std::string address = relay.Addr().ToString();
    testkit::BootstrapClientOptions o;
    o.realm = address;
    o.computerID = std::string(kComputerID);
    o.productRelease = m_.ControllerRelease(product);
    const auto controller = m_.Controller(product);
    std::unique_ptr<framedrelay::Connection> conn;
    if (isPublic) {
      o.routeHandle = publicHandle_;
      o.password = publicPassword_;
      auto locator = ASSERT_VALUE(publicLocator(address, kComputerID));
      conn = ASSERT_VALUE(testkit::DialBootstrapController(Within(seconds(30)), address,
                                                           o.routeHandle, locator, &controller));
    } else {
      o.routeHandle = ASSERT_VALUE(
          e2ee::TemporaryBootstrapRoute(address, kComputerID, base::AsBytes(kPassword)));
      o.password = std::string(kPassword);
      conn = ASSERT_VALUE(testkit::DialBootstrapController(Within(seconds(30)), address,
                                                           o.routeHandle, "", &controller));
    }
    return ASSERT_VALUE(
        testkit::BootstrapClient::Handshake(Within(seconds(60)), std::move(conn), o));
  }

  testing::Material m_;
  std::string copy_ = m_.CopyText();
  std::string publicPassword_ = ASSERT_VALUE(cspwormhole::NewMobileStylePassword());
  std::string publicHandle_ = ASSERT_VALUE(NewPublicRouteHandle());
  std::shared_ptr<base::Signal> ready_ = std::make_shared<base::Signal>();
  std::shared_ptr<continuous::ManualClock> limit_ =
      std::make_shared<continuous::ManualClock>(1'000'000'000);
  std::vector<base::CancelableContext> contexts_;
};

TEST_F(RelayBootstrap, PrivateAndPublicRunsHandOutTheCopyText) {
  struct Case {
    std::string name;
    bool isPublic;
    std::string product;
  };
  const std::vector<Case> cases = {
      {"private, link tool", false, "qs-link"},
      {"private, phone", false, "qs-mobile"},
      {"public, phone", true, "qs-mobile"},
      {"public, link tool", true, "qs-link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ready_ = std::make_shared<base::Signal>();
    auto relay = StartRelay();
    auto run = Run(Config(*relay, c.isPublic), c.isPublic);
    WaitReady();
    auto client = Client(*relay, c.isPublic, c.product);
    EXPECT_TRUE(client->offer().SessionID.starts_with("bootstrap-"));
    EXPECT_EQ(client->offer().ProductRelease, m_.Companion().Envelope());
    ASSERT_FALSE(client->Send(Within(seconds(30)), "bootstrap", "connection_info"));
    auto answer = ASSERT_VALUE(client->Read(Within(seconds(30))));
    EXPECT_EQ(answer.metadata.requestID, "bootstrap");
    EXPECT_EQ(answer.metadata.deadlineUnixMS, client->offer().ExpiresAtUnixMS);
    CopyAnswer copy;
    ASSERT_FALSE(cspwire::DecodeJSONObject(answer.plaintext, 500000, copy));
    EXPECT_EQ(copy.connection_info, copy_);
    auto decoded = ASSERT_VALUE(cspconnectioninfo::DecodeCopy(copy.connection_info));
    EXPECT_EQ(decoded.body.Companion.PublicID.Wire(), kComputerID);
    // The server half-closed after its answer.
    EXPECT_FALSE(client->Read(Within(seconds(30))));
  }
}

TEST_F(RelayBootstrap, RefusedRequestsEndTheAttemptUnanswered) {
  struct Case {
    std::string name;
    std::string plaintext;
    std::int64_t deadlineDelta;
  };
  const std::vector<Case> cases = {
      {"registry setup without a handler", "registry_setup", 0},
      {"a deadline 1 ms after the offer's expiry", "connection_info", 1},
      {"a LAN request", "lan_join", 0},
  };
  auto relay = StartRelay();
  auto run = Run(Config(*relay, false), false);
  WaitReady();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client(*relay, false);
    ASSERT_FALSE(client->Send(Within(seconds(30)), "bootstrap", c.plaintext,
                              client->offer().ExpiresAtUnixMS + c.deadlineDelta));
    auto answer = client->Read(Within(seconds(30)));
    ASSERT_FALSE(answer);
    EXPECT_FALSE(base::Is(answer.error(), base::ErrDeadlineExceeded)) << answer.error();
  }
}

// The exchange ends with the offer's admission: a controller arriving 110 s
// into the 120 s has 10 s left, not 35.
TEST_F(RelayBootstrap, ALateControllerHasOnlyTheAdmissionsRest) {
  auto relay = StartRelay();
  auto config = Config(*relay, false);
  config.RegistrySetup =
      [](const base::Context&, const std::shared_ptr<DirectRegistrySession>&,
         const cspapplication::RegistrySetupRequest&) -> base::Result<std::string> {
    return base::Fail(ErrDirectRegistrySetupUnavailable);
  };
  auto run = Run(std::move(config), false);
  WaitReady();
  limit_->Advance(seconds(110));
  auto client = Client(*relay, false);
  ASSERT_FALSE(client->Send(Within(seconds(30)), "bootstrap", "registry_setup"));
  // The identity object: the server now waits for the first registry request.
  auto identity = ASSERT_VALUE(client->Read(Within(seconds(30))));
  EXPECT_EQ(identity.plaintext.find("utc_unix_ms"), std::string::npos);
  EXPECT_TRUE(identity.plaintext.starts_with(R"({"companion":{"Domain":)"));
  limit_->Advance(seconds(10));
  auto answer = client->Read(Within(seconds(30)));
  ASSERT_FALSE(answer);
  EXPECT_FALSE(base::Is(answer.error(), base::ErrDeadlineExceeded)) << answer.error();
}

TEST_F(RelayBootstrap, RegistrySetupRunsTheAuthenticatedExchange) {
  auto relay = StartRelay();
  auto config = Config(*relay, false);
  auto calls = std::make_shared<std::atomic<int>>(0);
  config.RegistrySetup =
      [calls](const base::Context&, const std::shared_ptr<DirectRegistrySession>& session,
              const cspapplication::RegistrySetupRequest& request) -> base::Result<std::string> {
    ++*calls;
    if (session->Companion().PublicID.Wire() != kComputerID)
      return base::Fail(ErrDirectRegistrySetupUnavailable);
    if (request.Action == "prepare")
      return R"({"setup_id":")" + request.SetupID +
             R"(","state":"prepared","connection_info":"QS-LINK-JOIN-1:x","endpoint_proof":"cHJvb2Y="})";
    return R"({"setup_id":")" + request.SetupID + R"(","state":"cancelled"})";
  };
  auto run = Run(std::move(config), false);
  WaitReady();
  auto client = Client(*relay, false);
  const std::string setup = "0123456789abcdef0123456789abcdef";
  ASSERT_FALSE(client->Send(Within(seconds(30)), "bootstrap", "registry_setup"));
  auto identity = ASSERT_VALUE(client->Read(Within(seconds(30))));
  EXPECT_EQ(identity.metadata.requestID, "bootstrap");
  ASSERT_FALSE(
      client->Send(Within(seconds(30)), "registry-prepare",
                   R"({"action":"prepare","setup_id":")" + setup + R"(","public_registry":{}})"));
  auto prepared = ASSERT_VALUE(client->Read(Within(seconds(30))));
  EXPECT_EQ(prepared.metadata.requestID, "registry-prepare");
  ASSERT_FALSE(client->Send(Within(seconds(30)), "registry-cancel",
                            R"({"action":"cancel","setup_id":")" + setup + R"("})"));
  auto cancelled = ASSERT_VALUE(client->Read(Within(seconds(30))));
  EXPECT_NE(cancelled.plaintext.find(R"("state":"cancelled")"), std::string::npos);
  EXPECT_EQ(calls->load(), 2);
  // Completed: the server half-closes and holds the connection for us.
  auto end = client->Read(Within(seconds(30)));
  ASSERT_FALSE(end);
  EXPECT_FALSE(base::Is(end.error(), base::ErrDeadlineExceeded)) << end.error();
}

TEST_F(RelayBootstrap, ConfigurationsAreRefusedBeforeAnyAttempt) {
  auto relay = StartRelay();
  const auto bg = base::Context::Background();
  auto publicWith = [&](std::string password, std::string handle) {
    auto c = Config(*relay, true);
    c.Password = base::ToBytes(password);
    c.PublicRouteHandle = std::move(handle);
    return ServePublic(bg, std::move(c));
  };
  EXPECT_ERROR(publicWith(std::string(kPassword), publicHandle_), ErrPublicConfiguration);
  EXPECT_ERROR(publicWith(publicPassword_, publicHandle_.substr(1)), ErrPublicRouteHandle);
  std::string upper = publicHandle_;
  upper[0] = 'A';
  upper[1] = 'F';
  EXPECT_ERROR(publicWith(publicPassword_, upper), ErrPublicRouteHandle);
  EXPECT_ERROR(publicWith(publicPassword_, std::string(63, 'a') + "g"), ErrPublicRouteHandle);

  auto c = Config(*relay, false);
  c.Password = base::ToBytes(publicPassword_);
  EXPECT_ERROR(Serve(bg, std::move(c)), e2ee::ErrGeneratedPassword);
  auto noCopy = Config(*relay, false);
  noCopy.ConnectionInfo = nullptr;
  EXPECT_ERROR(Serve(bg, std::move(noCopy)), ErrBootstrapUnavailable);
  auto link = Config(*relay, false);
  link.Admission = m_.AdmissionOf("qs-link", {{"qs-companion", 1}});
  EXPECT_ERROR(Serve(bg, std::move(link)), ErrProductAdmissionUnavailable);
  auto mobileLink = Config(*relay, true);
  mobileLink.Admission = m_.AdmissionOf("qs-link", {{"qs-companion", 1}});
  EXPECT_ERROR(ServePublic(bg, std::move(mobileLink)), ErrPublicConfiguration);
  EXPECT_TRUE(relay->WaitSessions(0, seconds(1)).empty());
}

// A public run registers at most 20 times in the minute that begins with it.
// The relay side ends each registration at once, so the run could register
// every few hundred milliseconds; the 21st registration still comes only
// after the run's first 60 s (a bound that load can only make hold sooner).
TEST_F(RelayBootstrap, TheTwentyFirstPublicRegistrationWaitsForTheNextWindow) {
  testkit::FakeRelayOptions o;
  o.rp1 = true;
  o.rp1Reply = ASSERT_VALUE(m_.Relay().Acknowledgement());
  auto relay = ASSERT_VALUE(testkit::FakeRelay::Start(std::move(o)));
  const base::ContinuousTime start = base::SystemContinuousClock().Now();
  auto run = Run(Config(*relay, true), true);
  for (int i = 1; i <= 21; ++i) {
    auto peer = ASSERT_VALUE(relay->NextPeer(seconds(120)));
    const base::Duration since = base::SystemContinuousClock().Now() - start;
    if (i == 21) {
      EXPECT_GE(since, seconds(60));
    }
    (void)peer->Close();
  }
  for (const auto& s : relay->WaitSessions(21, seconds(30))) EXPECT_EQ(s.role, "endpoint");
}

TEST(AttemptWindow, TheTwentyFirstRegisteredAttemptWaitsForTheNextWindow) {
  AttemptWindow w;
  const auto t0 = base::ContinuousTime::FromNanos(5'000'000'000);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(w.Wait(t0 + seconds(i)), base::Duration::zero()) << i;
    w.Registered();
  }
  EXPECT_EQ(w.Wait(t0 + seconds(20)), seconds(40));
  EXPECT_EQ(w.Wait(t0 + seconds(59)), seconds(1));
  EXPECT_EQ(w.Wait(t0 + seconds(60)), base::Duration::zero());
  w.Registered();
  EXPECT_EQ(w.Wait(t0 + seconds(61)), base::Duration::zero());
}

TEST(CopyText, OnlyOneLineLinkTextsAreHandedOut) {
  const std::string prefix = "QS-LINK-JOIN-1:";
  EXPECT_TRUE(validCopy(prefix + "a"));
  EXPECT_FALSE(validCopy(prefix));
  EXPECT_FALSE(validCopy(prefix + "ab\ncd"));
  EXPECT_FALSE(validCopy(prefix + "ab\rcd"));
  EXPECT_FALSE(validCopy("QS-LINK-JOIN-2:abcdef"));
  EXPECT_TRUE(validCopy(prefix + std::string(393216 - prefix.size(), 'a')));
  EXPECT_FALSE(validCopy(prefix + std::string(393217 - prefix.size(), 'a')));
}

// An unreachable relay costs one enrolment, however many dials fail; the
// first registration after its return still uses it.
TEST_F(RelayBootstrap, AnUnreachableRelayCostsOneEnrolment) {
  auto relay = StartRelay();
  relay->SetRefusing(true);
  const auto before = Enrollments().started;
  auto run = Run(Config(*relay, false), false);
  auto refused = relay->WaitSessions(10, seconds(60));
  ASSERT_GE(refused.size(), 10u);
  for (const auto& s : refused) EXPECT_EQ(s.refusal, "refusing");
  EXPECT_EQ(Enrollments().started - before, 1u);
  relay->SetRefusing(false);
  WaitReady();
  EXPECT_EQ(Enrollments().started - before, 1u);
  // The registered attempt's credentials serve a controller as usual.
  auto client = Client(*relay, false);
  ASSERT_FALSE(client->Send(Within(seconds(30)), "bootstrap", "connection_info"));
  EXPECT_TRUE(client->Read(Within(seconds(30))));
}

}  // namespace
}  // namespace cspbootstrap

namespace cspbootstrap {
namespace {

TEST(RelayRegistration, ABareOKIsNoProductAcknowledgement) {
  testing::Material m;
  auto admission = m.Companion();
  EXPECT_TRUE(framedrelay::judgeReply("OK\n", &admission));
  EXPECT_FALSE(framedrelay::judgeReply(ASSERT_VALUE(m.Relay().Acknowledgement()), &admission));
}

}  // namespace
}  // namespace cspbootstrap

namespace cspbootstrap {
namespace {

// Known answers from testdata/public_locator.py, which computes the locator
// from its definition; upper case and a trailing dot normalise away.
TEST(PublicLocator, MatchesTheIndependentScript) {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspbootstrap/testdata/public_locator.txt");
  std::string realm, computerID, locator;
  int lines = 0;
  while (in >> realm >> computerID >> locator) {
    ++lines;
    EXPECT_EQ(ASSERT_VALUE(publicLocator(realm, computerID)), locator) << realm;
  }
  EXPECT_EQ(lines, 2);
  EXPECT_EQ(ASSERT_VALUE(publicLocator("Relay.Example.:443", "123456789")),
            ASSERT_VALUE(publicLocator("relay.example:443", "123456789")));
}

}  // namespace
}  // namespace cspbootstrap
