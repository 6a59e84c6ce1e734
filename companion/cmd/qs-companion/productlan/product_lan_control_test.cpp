// The LAN control over a fake start function and fake listeners, with its
// invitations on Debian's mailbox server on loopback.
#include "companion/cmd/qs-companion/productlan/product_lan_control.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "companion/cspwormhole/send.h"
#include "companion/cspwormhole/send_testing.h"
#include "companion/cspwormhole/words.h"
#include "testkit/peer_process.h"
#include "testkit/wormhole_mailbox.h"

namespace productlan {
namespace {

using cspwormhole::Time;
using namespace std::chrono_literals;

// Local times are shown in Berlin's zone; set before any thread runs.
const bool kBerlin = [] {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  return true;
}();

// A listener whose sessions end when the test says so, and whose Close may
// be held until the test lets it go.
class FakeListener : public productLANListener {
 public:
  explicit FakeListener(std::string address) : address_(std::move(address)) {}
  std::string Address() const override { return address_; }
  void Close() override {
    if (hold_) (void)release_.Wait(base::Context::Background());
    closes.fetch_add(1);
    done_.cancel();
  }
  base::Context Done() const override { return done_.ctx; }
  void Retire() override { retires.fetch_add(1); }

  void EndSessions() { done_.cancel(); }
  void HoldClose() { hold_ = true; }
  void ReleaseClose() { release_.Notify(); }

  std::atomic<int> closes{0};
  std::atomic<int> retires{0};
  std::atomic<int> cleanups{0};
  base::Signal cleaned;

 private:
  const std::string address_;
  base::CancelableContext done_ = base::WithCancel(base::Context::Background());
  base::Signal release_;
  std::atomic<bool> hold_{false};
};

enum class Failure { kNone, kError, kEmptyAddress, kErrorWithListener };

// The owner's start function: records every password and listener, fails
// as scripted for the n-th call (1-based), sets an expiry when asked.
struct FakeStart {
  std::string address = "127.0.0.1:47641";
  std::map<int, Failure> failures;
  Time setExpiry;  // zero: leaves the expiry alone
  std::mutex mu;
  std::vector<std::string> passwords;
  std::vector<std::shared_ptr<FakeListener>> listeners;
  std::function<void(FakeListener&)> onOpen;

  productLANStart Func() {
    return [this](base::ByteView password, Time& expiresAt) {
      std::lock_guard lock(mu);
      passwords.emplace_back(reinterpret_cast<const char*>(password.data()), password.size());
      const int n = static_cast<int>(passwords.size());
      const Failure f = failures.count(n) ? failures[n] : Failure::kNone;
      if (f == Failure::kError) return productLANOpened{nullptr, nullptr, base::Error::New("boom")};
      auto l = std::make_shared<FakeListener>(f == Failure::kEmptyAddress ? "" : address);
      listeners.push_back(l);
      if (onOpen) onOpen(*l);
      if (!setExpiry.IsZero()) expiresAt = setExpiry;
      FakeListener* raw = l.get();
      return productLANOpened{
          l,
          [raw] {
            raw->cleanups.fetch_add(1);
            raw->cleaned.Notify();
          },
          f == Failure::kErrorWithListener ? base::Error::New("half open") : base::Error()};
    };
  }
  void Reset(std::string addr = "127.0.0.1:47641") {
    std::lock_guard lock(mu);
    address = std::move(addr);
    failures.clear();
    setExpiry = Time();
    passwords.clear();
    listeners.clear();
    onOpen = nullptr;
  }
  int Starts() {
    std::lock_guard lock(mu);
    return static_cast<int>(passwords.size());
  }
  std::shared_ptr<FakeListener> Listener(std::size_t i) {
    std::lock_guard lock(mu);
    return listeners.at(i);
  }
};

// Console output, with a wait for a text to appear.
struct Console {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  productLANOutput Func() {
    return [this](std::string_view t) {
      std::lock_guard lock(mu);
      text += t;
      cv.notify_all();
    };
  }
  bool WaitFor(std::string_view want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 120s, [&] { return text.find(want) != std::string::npos; });
  }
  std::string Take() {
    std::lock_guard lock(mu);
    return std::exchange(text, {});
  }
};

class LANControlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mailbox_ = new testkit::WormholeMailbox();
    ASSERT_TRUE(mailbox_->Start()) << mailbox_->output();
    cspwormhole::testing::SetDefaultRendezvousURL(mailbox_->URL());
  }
  static void TearDownTestSuite() {
    cspwormhole::testing::SetDefaultRendezvousURL("");
    delete mailbox_;
  }

  std::shared_ptr<productLANControl> Make(cspwormhole::Clock clock = cspwormhole::SystemNow) {
    const Time now = clock ? clock() : Time();
    return newProductLANControl({"123456789", start_.Func(), console_.Func(),
                                 base::Context::Background(), clock, now.Add(1h)});
  }

  // After the control's close: every listener it was given is closed, and
  // every clean-up function ran exactly once.
  void ExpectAllGivenUp() {
    for (const auto& l : start_.listeners) {
      EXPECT_EQ(l->closes.load(), 1);
      EXPECT_EQ(l->cleanups.load(), 1);
    }
  }

  static testkit::WormholeMailbox* mailbox_;
  FakeStart start_;
  Console console_;
};
testkit::WormholeMailbox* LANControlTest::mailbox_ = nullptr;

bool LowerHex48(const std::string& p) {
  return p.size() == 48 && p.find_first_not_of("0123456789abcdef") == std::string::npos;
}

enum class Op { kToggle, kToggleAndWait, kPark, kResume, kRenew, kRenewPast, kClose };

struct Step {
  Op op;
  std::string err;  // the exact message; "" for success
};

struct Row {
  std::string name;
  std::vector<Step> steps;
  std::map<int, Failure> failures;
  bool enabled, parked, listening;
  int starts;
};

TEST_F(LANControlTest, StateTable) {
  const std::string resumeFailed =
      "direct Companion LAN resume failed; LAN access is closed: direct Companion LAN listener "
      "unavailable";
  const std::string renewalFailed =
      "direct Companion LAN renewal failed; LAN access is closed: direct Companion LAN listener "
      "unavailable";
  const std::string unavailable = "direct Companion LAN listener unavailable";
  const std::vector<Row> rows = {
      {"off to open", {{Op::kToggle, ""}}, {}, true, false, true, 1},
      {"failed open stays off",
       {{Op::kToggle, unavailable}},
       {{1, Failure::kError}},
       false,
       false,
       false,
       1},
      {"empty address refused",
       {{Op::kToggle, unavailable}},
       {{1, Failure::kEmptyAddress}},
       false,
       false,
       false,
       1},
      {"error with a listener refused",
       {{Op::kToggle, unavailable}},
       {{1, Failure::kErrorWithListener}},
       false,
       false,
       false,
       1},
      {"open to off", {{Op::kToggle, ""}, {Op::kToggleAndWait, ""}}, {}, false, false, false, 1},
      {"off, then open again",
       {{Op::kToggle, ""}, {Op::kToggleAndWait, ""}, {Op::kToggle, ""}},
       {},
       true,
       false,
       true,
       2},
      {"parked, off",
       {{Op::kPark, ""}, {Op::kToggle, "direct LAN access is parked"}},
       {},
       false,
       true,
       false,
       0},
      {"parked, enabled",
       {{Op::kToggle, ""}, {Op::kPark, ""}, {Op::kToggle, "direct LAN access is parked"}},
       {},
       true,
       true,
       false,
       1},
      {"park then resume opens anew",
       {{Op::kToggle, ""}, {Op::kPark, ""}, {Op::kResume, ""}},
       {},
       true,
       false,
       true,
       2},
      {"resume while off only unparks",
       {{Op::kPark, ""}, {Op::kResume, ""}},
       {},
       false,
       false,
       false,
       0},
      {"resume when not parked does nothing",
       {{Op::kToggle, ""}, {Op::kResume, ""}},
       {},
       true,
       false,
       true,
       1},
      {"failed resume: enabled but closed",
       {{Op::kToggle, ""}, {Op::kPark, ""}, {Op::kResume, resumeFailed}},
       {{2, Failure::kError}},
       true,
       false,
       false,
       2},
      {"enabled but closed, toggle opens",
       {{Op::kToggle, ""}, {Op::kPark, ""}, {Op::kResume, resumeFailed}, {Op::kToggle, ""}},
       {{2, Failure::kError}},
       true,
       false,
       true,
       3},
      {"renew replaces the listener",
       {{Op::kToggle, ""}, {Op::kRenew, ""}},
       {},
       true,
       false,
       true,
       2},
      {"failed renewal: enabled but closed",
       {{Op::kToggle, ""}, {Op::kRenew, renewalFailed}},
       {{2, Failure::kError}},
       true,
       false,
       false,
       2},
      {"renew reopens enabled but closed",
       {{Op::kToggle, ""}, {Op::kRenew, renewalFailed}, {Op::kRenew, ""}},
       {{2, Failure::kError}},
       true,
       false,
       true,
       3},
      {"renew while off stores only", {{Op::kRenew, ""}}, {}, false, false, false, 0},
      {"renew while parked stores only",
       {{Op::kToggle, ""}, {Op::kPark, ""}, {Op::kRenew, ""}},
       {},
       true,
       true,
       false,
       1},
      {"renew with a past expiry",
       {{Op::kToggle, ""}, {Op::kRenewPast, "direct LAN renewal unavailable"}},
       {},
       true,
       false,
       true,
       1},
      {"close ends everything",
       {{Op::kToggle, ""}, {Op::kPark, ""}, {Op::kResume, ""}, {Op::kClose, ""}},
       {},
       false,
       false,
       false,
       2},
      {"close while parked unparks",
       {{Op::kToggle, ""}, {Op::kPark, ""}, {Op::kClose, ""}},
       {},
       false,
       false,
       false,
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_.Reset();
    start_.failures = row.failures;
    console_.Take();
    auto lan = Make();
    for (const auto& step : row.steps) {
      base::Error err;
      switch (step.op) {
        case Op::kToggle:
          err = lan->toggle();
          break;
        case Op::kToggleAndWait:
          err = lan->toggle();
          EXPECT_TRUE(console_.WaitFor(kLANDisabled));
          break;
        case Op::kPark:
          lan->park();
          break;
        case Op::kResume:
          err = lan->resume();
          break;
        case Op::kRenew:
          err = lan->renew(cspwormhole::SystemNow().Add(2h));
          break;
        case Op::kRenewPast:
          err = lan->renew(cspwormhole::SystemNow().Add(-1s));
          break;
        case Op::kClose:
          lan->close();
          break;
      }
      EXPECT_EQ(err ? err.Message() : "", step.err);
    }
    const auto status = lan->localStatus();
    EXPECT_EQ(status.enabled, row.enabled);
    EXPECT_EQ(status.parked, row.parked);
    EXPECT_EQ(status.address, row.listening ? start_.address : "");
    EXPECT_EQ(lan->show(), row.listening);
    EXPECT_EQ(start_.Starts(), row.starts);
    // Every listener got its own fresh password.
    std::set<std::string> distinct(start_.passwords.begin(), start_.passwords.end());
    EXPECT_EQ(distinct.size(), start_.passwords.size());
    for (const auto& p : start_.passwords) EXPECT_TRUE(LowerHex48(p)) << p;
    lan->close();
    ExpectAllGivenUp();
  }
}

TEST_F(LANControlTest, OpenFailuresKeepTheCauseAndLeaveNothingOpen) {
  start_.failures = {{1, Failure::kErrorWithListener}, {2, Failure::kEmptyAddress}};
  auto lan = Make();
  EXPECT_TRUE(base::Is(lan->toggle(), ErrLANListener));
  EXPECT_TRUE(base::Is(lan->toggle(), ErrLANListener));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(start_.Listener(i)->closes.load(), 1);
    EXPECT_EQ(start_.Listener(i)->cleanups.load(), 1);
  }
  EXPECT_EQ(lan->localStatus().enabled, false);

  start_.failures = {{4, Failure::kError}};
  ASSERT_FALSE(lan->toggle());
  lan->park();
  const base::Error err = lan->resume();
  EXPECT_TRUE(base::Is(err, ErrLANListener));
  EXPECT_EQ(err.OwnText(), kLANResumeFailed);

  EXPECT_EQ(Make(nullptr)->toggle().Message(), "direct Companion LAN owner time unavailable");
  EXPECT_EQ(Make([] { return Time(); })->toggle().Message(),
            "direct Companion LAN owner time unavailable");
  productLANControl noStart({"123456789", nullptr, nullptr, base::Context::Background(),
                             cspwormhole::SystemNow, cspwormhole::SystemNow().Add(1h)});
  EXPECT_TRUE(base::Is(noStart.toggle(), ErrLANControlUnavailable));
  EXPECT_TRUE(base::Is(noStart.renew(cspwormhole::SystemNow().Add(1h)), ErrLANRenewal));
}

TEST_F(LANControlTest, ToggleTwiceQuicklyIsStillClosing) {
  start_.onOpen = [](FakeListener& l) { l.HoldClose(); };
  auto lan = Make();
  ASSERT_FALSE(lan->toggle());
  EXPECT_TRUE(console_.WaitFor(kLANEnabled));
  ASSERT_FALSE(lan->toggle());  // disable: returns at once, its task holds in Close
  const base::Error err = lan->toggle();
  EXPECT_TRUE(base::Is(err, ErrLANStillClosing)) << err;
  EXPECT_EQ(lan->localStatus().enabled, false);
  EXPECT_EQ(start_.Starts(), 1);

  start_.Listener(0)->ReleaseClose();
  EXPECT_TRUE(console_.WaitFor(kLANDisabled));
  EXPECT_EQ(start_.Listener(0)->cleanups.load(), 1);
  start_.onOpen = nullptr;
  EXPECT_FALSE(lan->toggle());
  EXPECT_EQ(start_.Starts(), 2);
  lan->close();
}

TEST_F(LANControlTest, CloseWaitsForARunningDisable) {
  start_.onOpen = [](FakeListener& l) { l.HoldClose(); };
  auto lan = Make();
  ASSERT_FALSE(lan->toggle());
  ASSERT_FALSE(lan->toggle());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    lan->close();
    closed = true;
  });
  // close cannot return before the held disable has finished.
  EXPECT_FALSE(closed.load());
  start_.Listener(0)->ReleaseClose();
  closer.join();
  EXPECT_EQ(start_.Listener(0)->cleanups.load(), 1);
  EXPECT_NE(console_.Take().find(kLANDisabled), std::string::npos);
}

TEST_F(LANControlTest, ParkedListenerServesItsSessionsUntilTheyEnd) {
  auto lan = Make();
  ASSERT_FALSE(lan->toggle());
  lan->park();
  auto parked = start_.Listener(0);
  EXPECT_EQ(parked->retires.load(), 1);
  EXPECT_EQ(parked->closes.load(), 0);
  EXPECT_EQ(parked->cleanups.load(), 0);
  EXPECT_FALSE(lan->showInvitation());

  ASSERT_FALSE(lan->resume());
  ASSERT_EQ(start_.Starts(), 2);
  EXPECT_NE(start_.passwords[0], start_.passwords[1]);
  EXPECT_EQ(parked->closes.load(), 0);  // its session goes on

  parked->EndSessions();
  EXPECT_FALSE(parked->cleaned.Wait(base::Context::Background()));
  EXPECT_EQ(parked->closes.load(), 0);
  lan->close();
  EXPECT_EQ(parked->cleanups.load(), 1);
  EXPECT_EQ(start_.Listener(1)->closes.load(), 1);
  EXPECT_EQ(start_.Listener(1)->cleanups.load(), 1);
}

TEST_F(LANControlTest, DisableAndCloseStopRetiredListeners) {
  auto lan = Make();
  ASSERT_FALSE(lan->toggle());
  ASSERT_FALSE(lan->renew(cspwormhole::SystemNow().Add(2h)));
  EXPECT_TRUE(console_.WaitFor(kLANRenewed));
  auto retired = start_.Listener(0);
  EXPECT_EQ(retired->retires.load(), 1);
  EXPECT_EQ(retired->closes.load(), 0);
  ASSERT_FALSE(lan->toggle());  // disable stops the retired one too
  EXPECT_TRUE(console_.WaitFor(kLANDisabled));
  EXPECT_EQ(retired->closes.load(), 1);
  EXPECT_EQ(retired->cleanups.load(), 1);

  ASSERT_FALSE(lan->toggle());
  lan->park();
  auto parked = start_.Listener(2);
  lan->close();
  EXPECT_EQ(parked->closes.load(), 1);
  EXPECT_EQ(parked->cleanups.load(), 1);
}

std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Hourly renewals while a peer keeps every old listener's session open: the
// retired listeners wait for their end without a thread each.
TEST_F(LANControlTest, RetiredListenersHoldNoThreadEach) {
  auto lan = Make();
  ASSERT_FALSE(lan->toggle());
  ASSERT_FALSE(lan->renew(cspwormhole::SystemNow().Add(2h)));
  const std::size_t before = ThreadCount();
  constexpr std::size_t kRenewals = 40;
  for (std::size_t i = 0; i < kRenewals; ++i)
    ASSERT_FALSE(lan->renew(cspwormhole::SystemNow().Add(2h)));
  EXPECT_LT(ThreadCount(), before + kRenewals / 2);
  for (std::size_t i = 0; i <= kRenewals; ++i) EXPECT_EQ(start_.Listener(i)->closes.load(), 0);
  lan->close();
  ExpectAllGivenUp();
}

TEST_F(LANControlTest, RenewPastExpiryKeepsTheExpiry) {
  const Time now = cspwormhole::SystemNow();
  auto lan = Make();
  ASSERT_FALSE(lan->toggle());
  EXPECT_TRUE(base::Is(lan->renew(now.Add(-1s)), ErrLANRenewal));
  EXPECT_TRUE(base::Is(lan->renew(Time()), ErrLANRenewal));
  EXPECT_EQ(start_.Starts(), 1);
  // The next opening's payload still uses the first expiry: seen by start.
  Time seen;
  start_.onOpen = nullptr;
  productLANStart record = [&](base::ByteView, Time& expiresAt) {
    seen = expiresAt;
    return productLANOpened{nullptr, nullptr, base::Error::New("x")};
  };
  productLANControl probe({"123456789", record, nullptr, base::Context::Background(),
                           cspwormhole::SystemNow, now.Add(1h)});
  EXPECT_TRUE(base::Is(probe.renew(now.Add(-1s)), ErrLANRenewal));
  EXPECT_TRUE(base::Is(probe.toggle(), ErrLANListener));
  EXPECT_EQ(seen, now.Add(1h));
  // A renewal that succeeds stores its expiry even while off.
  EXPECT_FALSE(probe.renew(now.Add(3h)));
  EXPECT_TRUE(base::Is(probe.toggle(), ErrLANListener));
  EXPECT_EQ(seen, now.Add(3h));
  lan->close();
}

TEST_F(LANControlTest, ShowPrintsTheListenerAddress) {
  auto lan = Make();
  EXPECT_FALSE(lan->show());
  ASSERT_FALSE(lan->toggle());
  console_.Take();
  EXPECT_TRUE(lan->show());
  EXPECT_EQ(console_.Take(),
            "Companion ID: 123456789\nDirect LAN: active, port 47641\n"
            "LAN listener: 127.0.0.1:47641\n"
            "Companion LAN temporary password: " +
                start_.passwords[0] + "\n");
  lan->close();
  EXPECT_FALSE(lan->show());
}

// Runs inside a network namespace of its own with one LAN veth pair (see
// ShowListsTheLANAddresses below).
TEST_F(LANControlTest, ShowInsideNamespace) {
  const char* mode = std::getenv("QS_LAN_NAMESPACE");
  if (!mode || std::string(mode) != "show") GTEST_SKIP() << "runs inside unshare -n only";
  for (const auto& host : {"0.0.0.0", "[::]"}) {
    SCOPED_TRACE(host);
    start_.Reset(std::string(host) + ":47641");
    auto lan = Make();
    ASSERT_FALSE(lan->toggle());
    console_.Take();
    EXPECT_TRUE(lan->show());
    EXPECT_EQ(console_.Take(),
              "Companion ID: 123456789\nDirect LAN: active, port 47641\n"
              "LAN addresses: 10.9.0.1:47641, 10.9.0.2:47641, [2001:db8::5]:47641\n"
              "Companion LAN temporary password: " +
                  start_.passwords[0] + "\n");
    lan->close();
  }
}

TEST_F(LANControlTest, ShowListsTheLANAddresses) {
  if (std::getenv("QS_LAN_NAMESPACE")) GTEST_SKIP();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for unshare -n";
  // The inner run starts its own mailbox on the namespace's loopback.
  const std::string script =
      "set -e; ip link set lo up;"
      "ip link add v0 type veth peer name v1;"
      "ip addr add 10.9.0.2/24 dev v0; ip addr add 10.9.0.1/24 dev v0;"
      "ip addr add 169.254.3.4/16 dev v0;"
      "ip -6 addr add 2001:db8::5/64 dev v0 nodad; ip -6 addr add fe80::5/64 dev v0 nodad;"
      "ip link set v0 up; QS_LAN_NAMESPACE=show exec /proc/" +
      std::to_string(::getpid()) + "/exe --gtest_filter=LANControlTest.ShowInsideNamespace";
  testkit::PeerProcess inner({"/usr/bin/unshare", "-n", "/bin/sh", "-c", script});
  ASSERT_NE(inner.pid(), 0);
  EXPECT_EQ(inner.Wait(120s), 0) << inner.output();
  EXPECT_NE(inner.output().find("[  PASSED  ] 1 test"), std::string::npos) << inner.output();
}

TEST_F(LANControlTest, ShowInvitationGivesTheCodeInLocalTime) {
  ASSERT_TRUE(kBerlin);
  // 2026-01-02 13:59:00 UTC: the cycle's payload runs five minutes.
  const Time fixed = Time::FromUnixNanos(1767362340LL * 1'000'000'000);
  auto lan = Make([fixed] { return fixed; });
  EXPECT_FALSE(lan->showInvitation());
  ASSERT_FALSE(lan->toggle());

  std::string shown;
  for (int i = 0; i < 12000 && shown.find("LAN-Wormhole-Code: ") == std::string::npos; ++i) {
    console_.Take();
    ASSERT_TRUE(lan->showInvitation());
    shown = console_.Take();
    if (shown.find("LAN-Wormhole-Code: ") == std::string::npos)
      base::Context::Background().WaitFor(10ms);
  }
  const auto at = shown.find("LAN-Wormhole-Code: ");
  ASSERT_NE(at, std::string::npos) << shown;
  const std::string code = shown.substr(at + 19, shown.find('\n', at) - (at + 19));
  EXPECT_EQ(shown, "Wormhole-Einladung bereit\nLAN-Wormhole-Code: " + code +
                       "\nGültig bis: 2026-01-02 15:04 CET\n"
                       "M zeigt die manuellen Verbindungsdaten.\n");

  // The phone takes the payload: this listener's address and password.
  auto expanded = cspwormhole::ExpandDisplayCode(code);
  ASSERT_TRUE(expanded);
  testkit::PeerProcess rx({"/bin/sh", "-c",
                           "exec /usr/bin/wormhole --appid '" + cspwormhole::ApplicationID() +
                               "' --relay-url '" + mailbox_->URL() +
                               "' receive --only-text --verify '" + *expanded + "' 2>/dev/null"});
  ASSERT_EQ(rx.Wait(60s), 0) << rx.output();
  EXPECT_NE(rx.output().find("\"search\":\"direct_lan_identity\""), std::string::npos)
      << rx.output();
  EXPECT_NE(rx.output().find("\"address\":\"127.0.0.1:47641\""), std::string::npos);
  EXPECT_NE(rx.output().find("\"password\":\"" + start_.passwords[0] + "\""), std::string::npos);

  // After that, the view names the used code and its verifier.
  for (int i = 0; i < 12000 && shown.find("Zuletzt benutzt: " + code) == std::string::npos; ++i) {
    console_.Take();
    ASSERT_TRUE(lan->showInvitation());
    shown = console_.Take();
    if (shown.find("Zuletzt benutzt: ") == std::string::npos)
      base::Context::Background().WaitFor(10ms);
  }
  EXPECT_NE(shown.find("Zuletzt benutzt: " + code + "; optionaler Wormhole-Vergleichscode: "),
            std::string::npos)
      << shown;
  lan->park();
  EXPECT_FALSE(lan->showInvitation());
  lan->close();
}

TEST(LocalExpiryText, BerlinZone) {
  ASSERT_TRUE(kBerlin);
  EXPECT_EQ(localExpiryText(Time::FromUnixNanos(1767362640LL * 1'000'000'000)),
            "2026-01-02 15:04 CET");
  EXPECT_EQ(localExpiryText(Time::FromUnixNanos(1782997200LL * 1'000'000'000 + 999'999'999)),
            "2026-07-02 15:00 CEST");
  EXPECT_EQ(localExpiryText(Time()), "");
}

}  // namespace
}  // namespace productlan
