#include "companion/cspregistryv2/challenge_failure.h"

#include <memory>

#include "companion/cspregistryv2/registry_execution_stage.h"

namespace cspregistryv2 {

bool validChallengeStage(std::string_view stage) {
  return validExchangeStage(stage) || stage == kChallengeStagePrepare ||
         stage == kChallengeStageTransport || stage == kChallengeStageSignedStatus ||
         stage == kChallengeStageResult;
}

base::Error newChallengeFailure(std::string_view stage, const base::Error& cause) {
  std::string chosen(stage);
  if (stage == kChallengeStageTransport) {
    std::string exchange = RegistryExecutionFailureStage(cause);
    if (!exchange.empty()) chosen = exchange;
  }
  if (!validChallengeStage(chosen)) chosen.clear();
  return base::Error::Typed(std::make_shared<challengeFailure>(std::move(chosen), false));
}

base::Error newOwnershipChallengeFailure() {
  return base::Error::Typed(
      std::make_shared<challengeFailure>(std::string(kChallengeStagePrepare), true));
}

std::string ChallengeFailureStage(const base::Error& err) {
  base::Error cur = err;
  for (int looked = 0; looked < 8 && cur; ++looked) {
    // A typed node has no cause and its own text; a joined node has neither,
    // and wraps no single cause.
    if (!cur.Cause()) {
      if (cur.OwnText().empty()) return "";
      const auto* failure = base::As<challengeFailure>(cur);
      if (!failure) return "";
      return validChallengeStage(failure->stage()) ? failure->stage() : "";
    }
    cur = cur.Cause();
  }
  return "";
}

}  // namespace cspregistryv2
