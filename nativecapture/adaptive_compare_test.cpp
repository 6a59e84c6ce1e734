#include "nativecapture/adaptive_compare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nativecapture {
namespace {

constexpr std::int64_t kFrequency = 4'500;  // frequency / 45 = 100 ticks

// Feeds pictures at the given frame times, each changed or not when checked;
// the letters say what happened: 'C' checked, 'S' skipped.
std::string Feed(AdaptiveComparison& a,
                 const std::vector<std::pair<std::int64_t, bool>>& pictures) {
  std::string seen;
  for (auto [time, changed] : pictures) {
    if (a.ShouldSkip(time, kFrequency)) {
      a.Skipped(time);
      seen += 'S';
    } else {
      a.Checked(time, changed);
      seen += 'C';
    }
  }
  return seen;
}

std::vector<std::pair<std::int64_t, bool>> Every(std::int64_t step, int n, bool changed = true) {
  std::vector<std::pair<std::int64_t, bool>> v;
  for (int i = 1; i <= n; ++i) v.emplace_back(1'000 + i * step, changed);
  return v;
}

TEST(AdaptiveComparison, FastChangingPicturesAreCheckedEveryThirdOnceTheStreakIsFull) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, bool>> pictures;
    const char* expected;
  };
  const Case cases[] = {
      {"at the limit", Every(100, 10), "CCCCSSCSSC"},
      {"just too slow", Every(101, 8), "CCCCCCCC"},
      {"unchanged pictures", Every(10, 6, false), "CCCCCC"},
      {"same frame time", Every(0, 6), "CCCCCC"},
      {"an unchanged check empties the streak",
       {{1010, true},
        {1020, true},
        {1030, true},
        {1040, true},
        {1050, true},
        {1060, true},
        {1070, false},
        {1080, true},
        {1090, true},
        {1100, true},
        {1110, true},
        {1120, true}},
       "CCCCSSCCCCCS"},
      {"a time going backwards",
       {{1010, true}, {1020, true}, {1030, true}, {1040, true}, {1030, true}},
       "CCCCC"},
  };
  for (const Case& c : cases) {
    AdaptiveComparison a;
    EXPECT_EQ(Feed(a, c.pictures), c.expected) << c.name;
  }
}

TEST(AdaptiveComparison, StateStaysInItsRangesAndResetForgetsIt) {
  AdaptiveComparison a;
  EXPECT_FALSE(a.ShouldSkip(1'000, kFrequency));  // no check yet
  Feed(a, Every(10, 28));                         // ends with a check
  EXPECT_LE(a.streak(), 4);
  EXPECT_LE(a.skipRun(), 2);
  EXPECT_EQ(Feed(a, {{1'000 + 29 * 10, true}}), "S");
  a.Reset();
  EXPECT_EQ(a.lastCheckTime(), 0);
  EXPECT_EQ(a.streak(), 0);
  EXPECT_EQ(a.skipRun(), 0);
  EXPECT_EQ(Feed(a, Every(10, 5)), "CCCCS");
}

}  // namespace
}  // namespace nativecapture
