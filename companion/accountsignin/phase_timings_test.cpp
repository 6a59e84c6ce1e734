#include "companion/accountsignin/phase_timings.h"

#include <gtest/gtest.h>

#include "base/testing/manual_clock.h"

namespace accountsignin {
namespace {

using std::chrono::nanoseconds;

base::Error Measured(const base::Context& ctx, base::Error result) {
  base::Error err;
  PhaseScope phase(ctx, kPhaseTokenExchange, err);
  err = result;
  return err;
}

TEST(PhaseTimings, WithoutACollectorAMeasuredOperationReturnsTheSameAndRecordsNothing) {
  const base::Error failure = base::Error::Fixed("failed");
  EXPECT_TRUE(Measured(base::Context::Background(), failure).SameAs(failure));
  EXPECT_TRUE(Measured(base::Context::Background(), base::Error()).ok());
  MeasuredPhase m = measureAccountPhase(base::Context::Background(), kPhaseLogin);
  EXPECT_EQ(m.collector, nullptr);
  m.finish(nullptr);  // harmless
}

TEST(PhaseTimings, RecordsStartDurationAndOutcomeTruncatedToWholeMilliseconds) {
  base::ManualContinuousClock clock(base::ContinuousTime::FromNanos(1'000'000'000));
  auto timings = std::make_shared<PhaseTimings>(clock.Now(), clock);
  base::Context ctx = WithPhaseTimings(base::Context::Background(), timings);

  clock.Advance(nanoseconds(2'999'999));
  MeasuredPhase outer = measureAccountPhase(ctx, kPhaseLogin);
  EXPECT_EQ(outer.collector, timings.get());
  MeasuredPhase inner = measureAccountPhase(ctx, kPhaseBrowserWait);
  clock.Advance(nanoseconds(999'999));
  const base::Error failure = base::Error::Fixed("x");
  inner.finish(&failure);
  inner.finish(nullptr);  // a second call records nothing
  MeasuredPhase unreported = measureAccountPhase(ctx, kPhaseBrowserOpen);
  unreported.finish(nullptr);
  clock.Advance(nanoseconds(5'000'001));
  const base::Error none;
  outer.finish(&none);

  const std::vector<PhaseTiming> want = {
      {"account.browser_wait", 2, 0, false},
      {"account.browser_open", 3, 0, false},
      {"account.login", 2, 6, true},
  };
  EXPECT_EQ(timings->Records(), want);
}

TEST(PhaseTimings, KeepsTheFirst64AndDropsThe65th) {
  base::ManualContinuousClock clock;
  auto timings = std::make_shared<PhaseTimings>(clock.Now(), clock);
  base::Context ctx = WithPhaseTimings(base::Context::Background(), timings);
  const base::Error none;
  for (int i = 0; i < 65; ++i) {
    MeasuredPhase m = measureAccountPhase(ctx, i == 64 ? kPhaseRevocation : kPhaseContexts);
    m.finish(&none);
  }
  std::vector<PhaseTiming> records = timings->Records();
  ASSERT_EQ(records.size(), kMaxPhaseTimings);
  for (const PhaseTiming& r : records) EXPECT_EQ(r.Phase, kPhaseContexts);
}

}  // namespace
}  // namespace accountsignin
