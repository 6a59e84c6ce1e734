// The adaptive comparison of the capture loop: while pictures keep changing
// faster than about 45 a second, the GPU comparator checks only every third
// one and the two between count as changed without a check.
//
// A check is skipped when a check (or skip) happened before, the frame time
// lies more than 0 and at most frequency / 45 ticks after it, the last four
// checks all found a change (streak 4) and at most one skip came since the
// last check. A skip counts the picture as changed and moves the last check
// time to the frame time; a check sets the streak to min(streak + 1, 4) when
// the picture changed and to 0 when not, ends the skip run and moves the last
// check time. Reset (the pointer switch changed, the comparator failed)
// forgets everything.
#pragma once

#include <cstdint>

namespace nativecapture {

class AdaptiveComparison {
 public:
  bool ShouldSkip(std::int64_t frameTime, std::int64_t frequency) const;
  void Skipped(std::int64_t frameTime);
  void Checked(std::int64_t frameTime, bool changed);
  void Reset() { *this = AdaptiveComparison{}; }

  std::int64_t lastCheckTime() const { return lastCheckTime_; }
  int streak() const { return streak_; }
  int skipRun() const { return skipRun_; }

 private:
  std::int64_t lastCheckTime_ = 0;  // 0: none
  int streak_ = 0;                  // 0 to 4
  int skipRun_ = 0;                 // 0 to 2
};

}  // namespace nativecapture
