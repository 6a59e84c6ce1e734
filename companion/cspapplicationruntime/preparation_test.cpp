#include "companion/cspapplicationruntime/preparation.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "companion/cspconnectioninfo/clock_validity.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspcustomeraccess/customer_access.h"
#include "companion/cspcustomeraccess/owner.h"
#include "companion/csploginruntime/runtime.h"
#include "companion/cspregistryv2/time_reference_error.h"
#include "testkit/error_assert.h"

namespace cspapplicationruntime {
namespace {

TEST(PreparationFailure, KnownOutcomesPassUnchanged) {
  const base::Error known[] = {
      base::ErrCanceled,
      base::ErrDeadlineExceeded,
      ErrAuthorizationExpired,
      cspcontinuous::ErrLifetimeExpired,
      cspcontinuous::ErrClockUnavailable,
      cspcustomeraccess::ErrLeaseEnded,
      cspcustomeraccess::ErrClockUnavailable,
      cspcustomeraccess::ErrSessionRightsRestricted,
      csploginruntime::ErrStatus2NormalRetryRequired,
      csploginruntime::ErrLocalLoginConsentRejected,
      cspregistryv2::newTimeReferenceError(cspregistryv2::kTimeKindLocalClock),
      cspconnectioninfo::ClockValidity(true, true),
  };
  for (const auto& err : known) {
    SCOPED_TRACE(err.Message());
    const base::Error wrapped = base::Wrap(err, "native workspace");
    const base::Error got = preparationFailure(kStageNativeRoots, wrapped);
    EXPECT_TRUE(got.SameAs(wrapped));
    EXPECT_EQ(PreparationFailureStage(got), "");
  }
}

TEST(PreparationFailure, OtherErrorsKeepOnlyTheStage) {
  const base::Error secret = base::Error::Fixed("workspace /home/person/secret unavailable");
  for (auto stage : {kStageCustomer, kStageReceiptReady, kStageNativeBind, kStageNativeRoots,
                     kStageService, kStageServer}) {
    SCOPED_TRACE(stage);
    const base::Error got = preparationFailure(stage, base::Wrap(secret, "roots"));
    EXPECT_TRUE(testkit::IsError(got, ErrPreparationFailed));
    EXPECT_FALSE(base::Is(got, secret));
    EXPECT_EQ(PreparationFailureStage(got), stage);
    EXPECT_EQ(PreparationFailureStage(base::Wrap(got, "host")), stage);
  }
}

TEST(PreparationFailure, UnknownStageAndNoError) {
  const base::Error err = base::Error::Fixed("something else");
  EXPECT_TRUE(preparationFailure("elsewhere", err).SameAs(err));
  EXPECT_FALSE(preparationFailure(kStageServer, base::Error()));
  EXPECT_EQ(PreparationFailureStage(err), "");
  EXPECT_EQ(PreparationFailureStage(base::Error()), "");
}

}  // namespace
}  // namespace cspapplicationruntime
