#include "companion/cmd/qs-companion/mobilehost/mobile_login_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "companion/cmd/qs-companion/mobilehost/mobile_product_testing.h"
#include "companion/cspcompanionruntime/testing/maintenance_candidates.h"
#include "companion/csploginruntime/runtime.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsessionhosts/login_host_types.h"
#include "companion/cspwire/frame.h"
#include "testkit/error_assert.h"
#include "testkit/fake_mobile_product_lane.h"

namespace mobilehost {
namespace {

using namespace std::chrono_literals;
using testing::FakeMobileProcess;
using testkit::FakeHandoverMobileProductLane;
using testkit::FakeMobileProductLane;

constexpr std::int64_t kStartMS = 1798372800000;  // 2026-12-27T12:00:00Z
const cspcompanionrecords::MaintenanceInstant kAt{std::chrono::milliseconds(kStartMS)};
const base::WallTime kNow = base::WallTime::FromUnixMillis(kStartMS);
const std::string kAttempt(43, 'A');

base::WallTime At(cspcompanionrecords::MaintenanceInstant t) {
  return cspsessionhosts::maintenanceWallTime(t);
}

// A candidate of [at, until]; a window the grant cannot have (over 8 h)
// is written over one it can.
cspsessionhosts::LoginConsentPrompt Prompt(cspcompanionrecords::MaintenanceInstant at,
                                           cspcompanionrecords::MaintenanceInstant until) {
  cspsessionhosts::LoginConsentPrompt p;
  p.Candidate =
      cspcompanionruntime::testing::maintenanceLoginCandidate(at, std::min(until, at + 2h));
  p.Candidate.AuthorizedAt = At(at);
  p.Candidate.AuthorizationExpiry = At(until);
  p.Access = cspsessionhosts::NewLocalAccessSelection("ABCDE-FGH23");
  return p;
}

// Runs the login worker on its own task; the test ends it by closing the
// lane's owner.
struct LoginWorker {
  std::shared_ptr<FakeMobileProcess> process = std::make_shared<FakeMobileProcess>();
  std::shared_ptr<FakeMobileProductLane> lane = [] {
    auto l = std::make_shared<FakeHandoverMobileProductLane>();
    l->loginAllow = true;
    return l;
  }();
  std::atomic<int> readies{0};
  std::atomic<int> downs{0};
  base::Error readyError;
  std::future<base::Error> result;

  void start() {
    result = std::async(std::launch::async, [this] {
      return serveMobileProductLogins(
          base::Context::Background(), process, lane,
          [this] {
            readies.fetch_add(1);
            return readyError;
          },
          [this] { downs.fetch_add(1); });
    });
  }
  // Closes the owner: the lane's owner-ended error, wrapped, ends the worker.
  bool end() {
    lane->EndOwner();
    base::Error err = result.get();
    return base::Is(err, mobilelane::errMobileOwnerEnded) &&
           err.Message() ==
               "Mobile-routed Companion Login lane failed: Mobile product owner has ended";
  }
};

TEST(MobileLoginWorkerTest, CountsALoginDownOnlyAfterItsReadinessAndItsClose) {
  struct Row {
    const char* name;
    int readinessCalls;
    base::Error readyError;
    int counted;  // logins counted down
  };
  for (const Row& row : std::initializer_list<Row>{
           {"never ready", 0, base::Error(), 0},
           {"ready once", 1, base::Error(), 1},
           {"ready twice", 2, base::Error(), 1},
           {"readiness refused", 1, base::ErrCanceled, 0},
       }) {
    LoginWorker w;
    w.readyError = row.readyError;
    std::vector<base::Error> readyResults;
    std::shared_ptr<cspcarrier::Conn> seen;
    w.process->login = [&](const base::Context&, std::shared_ptr<cspcarrier::Conn> conn,
                           cspsessionhosts::LocalLoginConsent, mobileLoginReadinessObserver ready) {
      seen = conn;
      for (int i = 0; i < row.readinessCalls; ++i) readyResults.push_back(ready());
      return base::Error();
    };
    auto stream = w.lane->queueLogin("mobile:1");
    w.start();
    ASSERT_TRUE(w.process->calls.wait("runMobileLogin")) << row.name;
    EXPECT_TRUE(w.end()) << row.name;
    EXPECT_EQ(seen, stream) << row.name;
    // The worker closed the stream: its reads end.
    std::uint8_t b[1];
    EXPECT_TRUE(testkit::IsError(stream->Read(b).err, cspcarrier::ErrClosedPipe)) << row.name;
    EXPECT_EQ(w.downs.load(), row.counted) << row.name;
    EXPECT_EQ(w.readies.load(), std::min(row.readinessCalls, 1)) << row.name;
    if (row.readinessCalls == 2) {
      EXPECT_FALSE(readyResults[0]);
      EXPECT_TRUE(testkit::IsError(readyResults[1], ErrMobileLoginReadinessRepeated));
    }
  }
}

TEST(MobileLoginWorkerTest, LoginErrorsThatKeepTheWorkerAndThoseThatEndIt) {
  const base::Error other = base::Error::Fixed("login broke");
  struct Row {
    base::Error err;
    bool keeps;
  };
  for (const Row& row : std::initializer_list<Row>{
           {csploginruntime::ErrStatus2NormalRetryRequired, true},
           {base::Wrap(csploginruntime::ErrLocalLoginConsentRejected, "login"), true},
           {cspwire::ErrFrameHeaderUnavailable, true},
           {cspwire::ErrFrameHeaderTruncated, true},
           {base::Error(), true},
           {other, false},
       }) {
    LoginWorker w;
    std::atomic<int> n{0};
    w.process->login = [&](const base::Context&, std::shared_ptr<cspcarrier::Conn>,
                           cspsessionhosts::LocalLoginConsent, mobileLoginReadinessObserver) {
      return n.fetch_add(1) == 0 ? row.err : base::Error();
    };
    w.lane->queueLogin("mobile:1");
    w.lane->queueLogin("mobile:2");
    w.start();
    if (row.keeps) {
      ASSERT_TRUE(w.process->calls.wait("runMobileLogin", 2)) << row.err;
      EXPECT_TRUE(w.end());
    } else {
      EXPECT_TRUE(testkit::IsError(w.result.get(), other));
      EXPECT_EQ(w.process->calls.count("runMobileLogin"), 1u);
    }
  }
}

TEST(MobileLoginWorkerTest, LaneFailuresEndTheWorker) {
  const base::Error broken = base::Error::Fixed("lane broke");
  LoginWorker w;
  (void)w.lane->logins.TryPut({nullptr, broken});
  w.start();
  base::Error err = w.result.get();
  EXPECT_TRUE(base::Is(err, broken));
  EXPECT_EQ(err.Message(), "Mobile-routed Companion Login lane failed: lane broke");

  LoginWorker empty;
  (void)empty.lane->logins.TryPut({nullptr, base::Error()});
  empty.start();
  EXPECT_TRUE(testkit::IsError(empty.result.get(), ErrMobileLoginNoConnection));

  EXPECT_TRUE(testkit::IsError(
      serveMobileProductLogins(base::Context::Background(), w.process, w.lane, nullptr, nullptr),
      ErrMobileLoginReadinessUnavailable));
}

TEST(MobileLoginConsentTest, TheWindowHoldsAtTheCurrentMillisecondAndLastsAtMostEightHours) {
  struct Row {
    const char* name;
    cspcompanionrecords::MaintenanceInstant at, until;
    base::WallTime now;
    bool accepted;
  };
  const auto eight = std::chrono::duration_cast<std::chrono::nanoseconds>(8h);
  for (const Row& row : std::initializer_list<Row>{
           {"authorized at now", kAt, kAt + 2h, kNow, true},
           {"a window of 8 h", kAt, kAt + eight, kNow, true},
           {"8 h and 1 ms", kAt, kAt + eight + 1ms, kNow, false},
           {"expiry equal to now", kAt - 2h, kAt, kNow, false},
           {"authorized after now", kAt + 1ms, kAt + 2h, kNow, false},
           {"no current time", kAt, kAt + 2h, base::WallTime(), false},
           {"before the epoch", kAt, kAt + 2h, base::WallTime::FromUnixMillis(-1), false},
       }) {
    auto lane = std::make_shared<FakeMobileProductLane>();
    lane->loginAllow = true;
    auto prompt = Prompt(row.at, row.until);
    auto [allow, err] =
        requestCurrentMobileProductLoginConsent(base::Context::Background(), lane, row.now, prompt);
    EXPECT_EQ(allow, row.accepted) << row.name;
    if (row.accepted) {
      EXPECT_FALSE(err) << row.name;
      EXPECT_EQ(lane->SentCount("login_consent"), 1u) << row.name;
      // Agent access without media was selected: a second choice is refused.
      EXPECT_TRUE(prompt.Access->Select(true, "none")) << row.name;
    } else {
      EXPECT_TRUE(testkit::IsError(err, ErrMobileLoginWindow)) << row.name << ": " << err;
      EXPECT_EQ(lane->SentCount("login_consent"), 0u) << row.name;
    }
  }
}

TEST(MobileLoginConsentTest, ParentRefusalsAndFailures) {
  auto lane = std::make_shared<FakeMobileProductLane>();
  lane->loginAllow = false;
  auto refused = Prompt(kAt, kAt + 2h);
  auto [allow, err] =
      requestCurrentMobileProductLoginConsent(base::Context::Background(), lane, kNow, refused);
  EXPECT_FALSE(allow);
  EXPECT_FALSE(err);
  EXPECT_FALSE(refused.Access->Select(true, "none"));  // nothing was selected

  lane->consentError = base::Error::Fixed("parent gone");
  auto [allow2, err2] = requestCurrentMobileProductLoginConsent(base::Context::Background(), lane,
                                                                kNow, Prompt(kAt, kAt + 2h));
  EXPECT_FALSE(allow2);
  EXPECT_TRUE(testkit::IsError(err2, ErrMobileLoginDecision));

  // A candidate of another window is no projection of this one.
  auto [allow3, err3] = requestMobileProductLoginConsent(
      base::Context::Background(), lane, At(kAt + 3h), At(kAt + 4h), Prompt(kAt, kAt + 2h));
  EXPECT_FALSE(allow3);
  EXPECT_TRUE(testkit::IsError(err3, ErrMobileLoginProjection));
}

TEST(MobileLoginConsentTest, HandoverBindingComesBeforeTheWindow) {
  struct Row {
    const char* name;
    std::string stream, attempt;
    cspcompanionrecords::MaintenanceInstant until;
    bool handoverLane;
    base::Error want;  // none: allowed
  };
  const auto eight = std::chrono::duration_cast<std::chrono::nanoseconds>(8h);
  for (const Row& row : std::initializer_list<Row>{
           {"42-character attempt", "mobile:1", std::string(42, 'A'), kAt + eight + 1ms, true,
            ErrMobileHandoverBinding},
           {"bad stream id", "-x", kAttempt, kAt + 2h, true, ErrMobileHandoverBinding},
           {"window too long", "mobile:1", kAttempt, kAt + eight + 1ms, true,
            ErrMobileHandoverProjection},
           {"lane without handover", "mobile:1", kAttempt, kAt + 2h, false, ErrMobileHandoverLane},
           {"allowed", "mobile:1", kAttempt, kAt + 2h, true, base::Error()},
       }) {
    std::shared_ptr<FakeMobileProductLane> lane =
        row.handoverLane ? std::make_shared<FakeHandoverMobileProductLane>()
                         : std::make_shared<FakeMobileProductLane>();
    auto [allow, err] = requestCurrentMobileProductHandoverLoginConsent(
        base::Context::Background(), lane, kNow, row.stream, Prompt(kAt, row.until), row.attempt);
    EXPECT_EQ(allow, !row.want) << row.name;
    EXPECT_TRUE(testkit::IsError(err, row.want)) << row.name << ": " << err;
    EXPECT_EQ(lane->SentCount("handover_consent " + row.stream), row.want ? 0u : 1u) << row.name;
  }
}

TEST(MobileLoginWorkerTest, AStreamWithAHandoverAttemptAsksTheHandoverConsent) {
  LoginWorker w;
  w.process->now = kNow;
  std::vector<std::tuple<bool, base::Error>> decisions;
  w.process->login = [&](const base::Context&, std::shared_ptr<cspcarrier::Conn>,
                         cspsessionhosts::LocalLoginConsent consent, mobileLoginReadinessObserver) {
    decisions.push_back(consent(base::Context::Background(), Prompt(kAt, kAt + 2h)));
    return base::Error();
  };
  w.lane->queueLogin("mobile:1", kAttempt);
  w.lane->queueLogin("mobile:2");
  w.start();
  ASSERT_TRUE(w.process->calls.wait("runMobileLogin", 2));
  (void)w.end();
  EXPECT_EQ(w.lane->SentCount("handover_consent mobile:1"), 1u);
  EXPECT_EQ(w.lane->SentCount("login_consent"), 1u);
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_TRUE(std::get<0>(decisions[0]));
  EXPECT_TRUE(std::get<0>(decisions[1]));
}

}  // namespace
}  // namespace mobilehost
