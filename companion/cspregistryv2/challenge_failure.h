// Failures of an identity challenge.
//
// A challenge failure reads "public identity challenge unavailable" (or
// "public identity challenge ownership unavailable" when it concerns the
// owner-signed form) and carries the stage where the challenge failed: one of
// the 14 exchange stages (registry_execution_stage.h) or "prepare",
// "transport", "signed_status", "result". It keeps no cause. Callers that
// choose their own failure code from it read the stage with
// ChallengeFailureStage.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace cspregistryv2 {

inline constexpr std::string_view kChallengeUnavailableText =
    "public identity challenge unavailable";
inline constexpr std::string_view kChallengeOwnershipUnavailableText =
    "public identity challenge ownership unavailable";

inline constexpr std::string_view kChallengeStagePrepare = "prepare";
inline constexpr std::string_view kChallengeStageTransport = "transport";
inline constexpr std::string_view kChallengeStageSignedStatus = "signed_status";
inline constexpr std::string_view kChallengeStageResult = "result";

class challengeFailure : public base::ErrorDetail {
 public:
  challengeFailure(std::string stage, bool ownership)
      : stage_(std::move(stage)), ownership_(ownership) {}
  std::string Message() const override {
    return std::string(ownership_ ? kChallengeOwnershipUnavailableText : kChallengeUnavailableText);
  }
  const std::string& stage() const { return stage_; }
  bool ownership() const { return ownership_; }

 private:
  std::string stage_;
  bool ownership_;
};

// True for the 18 challenge stage words.
bool validChallengeStage(std::string_view stage);

// A challenge failure without the ownership mark. A "transport" stage becomes
// the execution stage named by `cause` when it names one; a stage outside the
// 18 words becomes "". The cause is not kept.
base::Error newChallengeFailure(std::string_view stage, const base::Error& cause);

// The owner-signed challenge's failure: stage "prepare", ownership set.
base::Error newOwnershipChallengeFailure();

// The stage of the first challenge failure met looking at `err` and then at
// the single cause each error wraps, 8 errors at most; "" when none is met
// (or the walk reaches an error that wraps no single cause), or the stage is
// not one of the 18 words.
std::string ChallengeFailureStage(const base::Error& err);

}  // namespace cspregistryv2
