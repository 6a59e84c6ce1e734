#include "nativecapture/adaptive_compare.h"

#include <algorithm>

namespace nativecapture {
namespace {

constexpr int kFullStreak = 4;
constexpr int kMaxSkipsBeforeCheck = 1;
constexpr std::int64_t kFastRate = 45;  // pictures a second

}  // namespace

bool AdaptiveComparison::ShouldSkip(std::int64_t frameTime, std::int64_t frequency) const {
  if (lastCheckTime_ == 0) return false;
  const std::int64_t since = frameTime - lastCheckTime_;
  return since > 0 && since <= frequency / kFastRate && streak_ == kFullStreak &&
         skipRun_ <= kMaxSkipsBeforeCheck;
}

void AdaptiveComparison::Skipped(std::int64_t frameTime) {
  ++skipRun_;
  lastCheckTime_ = frameTime;
}

void AdaptiveComparison::Checked(std::int64_t frameTime, bool changed) {
  streak_ = changed ? std::min(streak_ + 1, kFullStreak) : 0;
  skipRun_ = 0;
  lastCheckTime_ = frameTime;
}

}  // namespace nativecapture
