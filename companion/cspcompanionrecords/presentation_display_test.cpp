// The presentation display scope and hub: which notices reach the display,
// when a card is current, and that watchers withdraw cards on the ticker of a
// manual continuous clock.
#include "companion/cspcompanionrecords/presentation_display.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/testing/manual_clock.h"
#include "companion/csppresentation/package.h"

namespace cspcompanionrecords {
namespace {

using csplocalaccess::PresentationCard;
using csplocalaccess::PresentationNotice;

constexpr std::int64_t kLowerMS = 1767225600000;
constexpr char kLabel[] = "ABCDE-FGH23";
constexpr auto kWaitCap = std::chrono::seconds(30);  // a hung watcher fails, not hangs

base::WallTime AtMS(std::int64_t ms) { return base::WallTime::FromUnixMillis(ms); }

PresentationCard Card(std::string name, std::int64_t issuedMS, std::int64_t validUntilMS) {
  PresentationCard c;
  c.Name = std::move(name);
  c.IssuedAt = AtMS(issuedMS);
  c.ValidUntil = AtMS(validUntilMS);
  return c;
}

// Every notice the display got, and whether two ever overlapped.
struct Display {
  void operator()(const PresentationNotice& n) {
    if (inEmit.exchange(true)) overlapped = true;
    {
      std::lock_guard lock(mu);
      notices.push_back(n);
    }
    cv.notify_all();
    inEmit = false;
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWaitCap, [&] { return notices.size() >= count; });
  }
  std::vector<PresentationNotice> Got() {
    std::lock_guard lock(mu);
    return notices;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PresentationNotice> notices;
  std::atomic<bool> inEmit{false};
  std::atomic<bool> overlapped{false};
};

// Registry time the test moves; counts the reads so a test can wait until a
// watcher has looked at a tick.
struct RegistryWindow {
  base::Result<cspregistryv2::registryTimeBounds> operator()() {
    std::int64_t l, u;
    bool f;
    {
      std::lock_guard lock(mu);
      l = lower, u = upper, f = fail;
      ++reads;
    }
    cv.notify_all();
    if (f) return base::Fail(csppresentation::ErrPresentation);
    return cspregistryv2::registryTimeBounds{l == 0 ? base::WallTime() : AtMS(l),
                                             u == 0 ? base::WallTime() : AtMS(u)};
  }
  void Set(std::int64_t l, std::int64_t u, bool f = false) {
    std::lock_guard lock(mu);
    lower = l, upper = u, fail = f;
  }
  std::uint64_t Reads() {
    std::lock_guard lock(mu);
    return reads;
  }
  bool WaitForReads(std::uint64_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWaitCap, [&] { return reads >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::int64_t lower = kLowerMS, upper = kLowerMS + 100;
  bool fail = false;
  std::uint64_t reads = 0;
};

class PresentationDisplayTest : public ::testing::Test {
 protected:
  std::unique_ptr<presentationDisplayScope> Scope(Display& d) {
    return std::make_unique<presentationDisplayScope>(
        hub, base::Context::Background(), [this] { return window(); },
        [&d](const PresentationNotice& n) { d(n); }, clock);
  }
  static PresentationNotice Notice(std::optional<PresentationCard> card, std::string label = kLabel,
                                   std::uint64_t version = 1) {
    return PresentationNotice{version, std::move(label), std::move(card)};
  }
  // A card whose validity holds the window with 1 s to spare at the top.
  static PresentationCard Shown(std::string name = "Ada Example") {
    return Card(std::move(name), kLowerMS, kLowerMS + 1100);
  }

  base::ManualContinuousClock clock{base::ContinuousTime::FromNanos(1000000000)};
  std::shared_ptr<presentationDisplayHub> hub = std::make_shared<presentationDisplayHub>();
  RegistryWindow window;
};

TEST_F(PresentationDisplayTest, ACardIsCurrentOnlyWhenTheWholeWindowLiesInsideItsValidity) {
  Display d;
  auto scope = Scope(d);
  const PresentationCard card = Card("Ada Example", kLowerMS, kLowerMS + 1000);
  const struct {
    const char* name;
    std::int64_t lower, upper;
    bool fail, current;
  } cases[] = {
      {"lower at IssuedAt, upper 1 ms before ValidUntil", kLowerMS, kLowerMS + 999, false, true},
      {"lower before IssuedAt", kLowerMS - 1, kLowerMS + 10, false, false},
      {"upper at ValidUntil", kLowerMS, kLowerMS + 1000, false, false},
      {"upper before lower", kLowerMS + 10, kLowerMS + 5, false, false},
      {"zero lower", 0, kLowerMS + 5, false, false},
      {"zero upper", kLowerMS, 0, false, false},
      {"bounds fail", kLowerMS, kLowerMS + 5, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window.Set(c.lower, c.upper, c.fail);
    auto got = scope->current(card);
    EXPECT_EQ(got.has_value(), c.current);
    if (got) {
      EXPECT_EQ(*got, card);
    }
  }
  window.Set(kLowerMS, kLowerMS + 5);
  EXPECT_FALSE(scope->current(std::nullopt));
  PresentationCard invalid = card;
  invalid.Name.clear();
  EXPECT_FALSE(scope->current(invalid));
  presentationDisplayScope noBounds(
      hub, base::Context::Background(), nullptr, [&d](const PresentationNotice& n) { d(n); },
      clock);
  EXPECT_FALSE(noBounds.current(card));
}

TEST_F(PresentationDisplayTest, AWatcherWithdrawsTheCardWithinOnePeriodOnceUpperReachesValidUntil) {
  Display d;
  auto scope = Scope(d);
  const PresentationCard card = Shown();
  scope->observe(Notice(card));
  ASSERT_EQ(d.Got().size(), 1u);
  EXPECT_EQ(d.Got()[0], Notice(card));

  // A tick while the card is current: the watcher checks and keeps it.
  std::uint64_t reads = window.Reads();
  clock.Advance(kPresentationWatchPeriod);
  ASSERT_TRUE(window.WaitForReads(reads + 1));
  // The upper bound reaches ValidUntil; the next tick withdraws the card.
  window.Set(kLowerMS, kLowerMS + 1100);
  clock.Advance(kPresentationWatchPeriod);
  ASSERT_TRUE(d.WaitFor(2));
  EXPECT_EQ(d.Got()[1], Notice(std::nullopt));
  scope->close();
  EXPECT_EQ(d.Got().size(), 2u);
}

TEST_F(PresentationDisplayTest, AReplacedCardEndsItsWatcherSilently) {
  Display d;
  auto scope = Scope(d);
  scope->observe(Notice(Shown("First")));
  scope->observe(Notice(Shown("Second")));
  scope->close();
  // The first watcher ended without a word; the second withdrew its card.
  auto got = d.Got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], Notice(Shown("First")));
  EXPECT_EQ(got[1], Notice(Shown("Second")));
  EXPECT_EQ(got[2], Notice(std::nullopt));
}

TEST_F(PresentationDisplayTest, ACardLessNoticeWithdrawsTheShownCard) {
  Display d;
  auto scope = Scope(d);
  scope->observe(Notice(Shown()));
  scope->observe(Notice(std::nullopt));
  scope->close();
  auto got = d.Got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], Notice(std::nullopt));
  // A card that is not current goes out without its card.
  Display late;
  auto other = Scope(late);
  window.Set(kLowerMS, kLowerMS + 5000);
  other->observe(Notice(Shown()));
  ASSERT_EQ(late.Got().size(), 1u);
  EXPECT_EQ(late.Got()[0], Notice(std::nullopt));
}

TEST_F(PresentationDisplayTest, InvalidNoticesAndNoticesAfterCloseEmitNothing) {
  Display d;
  auto scope = Scope(d);
  for (const PresentationNotice& n :
       {Notice(Shown(), kLabel, 2), Notice(Shown(), kLabel, 0), Notice(Shown(), "ABCDE-FGH20"),
        Notice(Shown(), "ABCDE-FGH21"), Notice(Shown(), "ABCDE-FGH28"),
        Notice(Shown(), "ABCDE-FGH29"), Notice(Shown(), "abcde-fgh23")}) {
    scope->observe(n);
  }
  EXPECT_TRUE(d.Got().empty());
  scope->close();
  scope->observe(Notice(Shown()));
  scope->observe(Notice(std::nullopt));
  EXPECT_TRUE(d.Got().empty());
  // A run's context that ended counts as closed too.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  presentationDisplayScope ended(
      hub, ctx, [this] { return window(); }, [&d](const PresentationNotice& n) { d(n); }, clock);
  cancel();
  ended.observe(Notice(Shown()));
  EXPECT_TRUE(d.Got().empty());
}

TEST_F(PresentationDisplayTest, ScopesOfOnePackageShareOneCardPerLabel) {
  Display d;
  auto first = Scope(d);
  auto second = Scope(d);
  first->observe(Notice(Shown("First")));
  second->observe(Notice(Shown("Second")));
  // The first run ends: the label is the second run's now, so nothing moves.
  first->close();
  EXPECT_EQ(d.Got().size(), 2u);
  second->close();
  auto got = d.Got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], Notice(std::nullopt));
}

// Two scopes observe the same labels from several tasks while ticks make
// watchers withdraw and one scope closes: notices arrive one at a time, and
// once both scopes closed every label's last notice is card-less.
TEST_F(PresentationDisplayTest, ConcurrentScopesDeliverOneNoticeAtATime) {
  Display d;
  auto first = Scope(d);
  auto second = Scope(d);
  const std::vector<std::string> labels = {"ABCDE-FGH23", "ABCDE-FGH24", "ZZZZZ-22222"};
  std::atomic<bool> stop{false};
  std::vector<std::thread> observers;
  for (int t = 0; t < 4; ++t) {
    observers.emplace_back([&, t] {
      presentationDisplayScope& scope = t % 2 == 0 ? *first : *second;
      for (int i = 0; i < 200; ++i) {
        const std::string& label = labels[std::size_t(i + t) % labels.size()];
        // Every fifth notice withdraws the label's card.
        std::optional<PresentationCard> card;
        if (i % 5 != 4) card = Shown();
        scope.observe(Notice(std::move(card), label));
      }
    });
  }
  std::thread ticker([&] {
    for (int i = 0; i < 50 && !stop; ++i) {
      // Every other period the window leaves the cards' validity.
      if (i % 2 == 0)
        window.Set(kLowerMS, kLowerMS + 100);
      else
        window.Set(kLowerMS, kLowerMS + 100000);
      clock.Advance(kPresentationWatchPeriod);
    }
  });
  observers[0].join();
  observers[2].join();
  first->close();
  observers[1].join();
  observers[3].join();
  stop = true;
  ticker.join();
  second->close();
  EXPECT_FALSE(d.overlapped.load());
  auto got = d.Got();
  for (const std::string& label : labels) {
    SCOPED_TRACE(label);
    const PresentationNotice* last = nullptr;
    for (const auto& n : got)
      if (n.ConnectionLabel == label) last = &n;
    if (last != nullptr) {
      EXPECT_FALSE(last->Card.has_value());
    }
  }
}

}  // namespace
}  // namespace cspcompanionrecords
