#include "companion/internal/csploginhandoff/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace csploginhandoff {
namespace {

const base::WallTime kNow = base::WallTime::FromUnixMillis(1000);

struct Counted {
  int value = 0;
  std::shared_ptr<std::atomic<int>> disposals = std::make_shared<std::atomic<int>>(0);
};

std::shared_ptr<Handoff<Counted>> Make(
    Counted c, std::function<bool()> valid = [] { return true; }) {
  auto disposals = c.disposals;
  return New<Counted>([valid](const Handoff<Counted>&, base::WallTime) { return valid(); },
                      [disposals](Counted) { disposals->fetch_add(1); }, std::move(c));
}

TEST(HandoffTest, ConsumeGivesTheValueOnce) {
  auto h = Make(Counted{7});
  auto [v, ok] = Consume(h, kNow);
  ASSERT_TRUE(ok);
  EXPECT_EQ(v->value, 7);
  EXPECT_FALSE(Consume(h, kNow).second);
  Discard(h);
  EXPECT_EQ(*v->disposals, 0) << "a consumed value is never disposed of";
}

TEST(HandoffTest, RefusedConsumeLeavesTheValueForDiscard) {
  bool valid = false;
  Counted c{3};
  auto disposals = c.disposals;
  auto h = Make(std::move(c), [&] { return valid; });
  EXPECT_FALSE(Consume(h, base::WallTime()).second) << "zero time";
  EXPECT_FALSE(Consume(h, kNow).second) << "validation says no";
  EXPECT_FALSE(Consume(std::shared_ptr<Handoff<Counted>>(), kNow).second);
  EXPECT_TRUE(h->holds());
  Discard(h);
  Discard(h);
  EXPECT_EQ(*disposals, 1);
  valid = true;
  EXPECT_FALSE(Consume(h, kNow).second) << "already empty";
}

TEST(HandoffTest, DiscardPrefersTheGivenDisposal) {
  Counted c{5};
  auto own = c.disposals;
  auto h = Make(std::move(c));
  int given = 0;
  Discard(h, [&](Counted v) { given += v.value; });
  EXPECT_EQ(given, 5);
  EXPECT_EQ(*own, 0);
  auto bare = New<Counted>({}, {}, Counted{1});
  Discard(bare);  // neither: the value is dropped
  EXPECT_FALSE(bare->holds());
  EXPECT_FALSE(Consume(bare, kNow).second) << "no validation never consumes";
}

// Consume and Discard race from two tasks: exactly one gets the value.
TEST(HandoffTest, ConsumeAndDiscardRaceToOneWinner) {
  for (int round = 0; round < 200; ++round) {
    Counted c{round};
    auto disposals = c.disposals;
    auto h = Make(std::move(c));
    std::latch start(2);
    std::atomic<int> consumed{0};
    std::jthread a([&] {
      start.arrive_and_wait();
      if (Consume(h, kNow).second) consumed.fetch_add(1);
    });
    std::jthread b([&] {
      start.arrive_and_wait();
      Discard(h);
    });
    a.join();
    b.join();
    EXPECT_EQ(consumed.load() + disposals->load(), 1);
  }
}

}  // namespace
}  // namespace csploginhandoff
