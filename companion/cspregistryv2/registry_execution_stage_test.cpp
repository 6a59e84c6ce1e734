// Exchange failure stages and challenge failures.
#include "companion/cspregistryv2/registry_execution_stage.h"

#include <gtest/gtest.h>

#include "companion/cspregistryv2/challenge_failure.h"

namespace cspregistryv2 {
namespace {

TEST(RegistryExecutionStage, StepTextsMapToTheirStages) {
  const base::Error cause = base::Error::New("peer said something");
  struct Case {
    std::string_view step;
    std::string stage;
  };
  for (const Case& c : std::vector<Case>{
           {kStepDial, "dial"},
           {kStepPrewrite, "prewrite"},
           {kStepNonce, "prewrite"},
           {kStepWrite, "request"},
           {kStepLength, "response"},
           {kStepBlock, "response"},
           {kStepEOF, "response"},
           {kStepLengthCheck, "response"},
           {kStepBlockCheck, "response"},
           {kStepEOFCheck, "response"},
           {kStepDecodedCheck, "response"},
           {kStepPreparedLifetime, ""},
           {kStepCurrentBundle, ""},
           {kStepAttemptWindow, ""},
           {kStepResponseVerification, ""},
           {kStepFinalFreshness, ""},
           {"Join lookup transport", ""},
       }) {
    base::Error err = safeRegistryExecutionFailureCause(c.step, cause);
    EXPECT_EQ(err.Message(), "public identity service unavailable") << c.step;
    EXPECT_FALSE(base::Is(err, cause)) << c.step;  // the cause is not kept
    EXPECT_EQ(RegistryExecutionFailureStage(err), c.stage) << c.step;
    EXPECT_EQ(RegistryExecutionFailureStage(base::Wrap(err, "outer")), c.stage) << c.step;
  }
  EXPECT_EQ(RegistryExecutionFailureStage(base::Error()), "");
  EXPECT_EQ(RegistryExecutionFailureStage(cause), "");
  EXPECT_EQ(RegistryExecutionFailureStage(
                base::Join({cause, safeRegistryExecutionFailureCause(kStepDial, {})})),
            "dial");
}

TEST(ChallengeFailure, TransportTakesTheExecutionStage) {
  base::Error dial = safeRegistryExecutionFailureCause(kStepDial, {});
  base::Error window = safeRegistryExecutionFailureCause(kStepAttemptWindow, {});
  EXPECT_EQ(ChallengeFailureStage(newChallengeFailure("transport", dial)), "dial");
  EXPECT_EQ(ChallengeFailureStage(newChallengeFailure("transport", window)), "transport");
  base::Error odd = newChallengeFailure("elsewhere", {});
  EXPECT_EQ(ChallengeFailureStage(odd), "");
  EXPECT_EQ(odd.Message(), "public identity challenge unavailable");
  base::Error owned = newOwnershipChallengeFailure();
  EXPECT_EQ(owned.Message(), "public identity challenge ownership unavailable");
  EXPECT_EQ(ChallengeFailureStage(owned), "prepare");
  for (std::string_view s : {"prepare", "result", "signed_status", "response_http_type"})
    EXPECT_EQ(ChallengeFailureStage(newChallengeFailure(s, {})), s);
}

TEST(ChallengeFailure, StageIsFoundWithinEightErrors) {
  base::Error err = newChallengeFailure("result", {});
  for (int i = 0; i < 7; ++i) err = base::Wrap(err, "wrapped");
  EXPECT_EQ(ChallengeFailureStage(err), "result");
  EXPECT_EQ(ChallengeFailureStage(base::Wrap(err, "once more")), "");
  EXPECT_EQ(
      ChallengeFailureStage(base::Join({base::Error::New("x"), newChallengeFailure("result", {})})),
      "");
  EXPECT_EQ(ChallengeFailureStage(base::Error()), "");
}

}  // namespace
}  // namespace cspregistryv2
