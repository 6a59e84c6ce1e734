#include "companion/cspcompanionrecords/customer_runtime_time.h"

#include <gtest/gtest.h>

#include "companion/cspcompanionrecords/customer_runtime_testing.h"
#include "testkit/error_assert.h"

namespace cspcompanionrecords {
namespace {

using testing::FakeTimeSource;

struct TimeRow {
  const char* name;
  bool cancelBefore = false;  // the context has ended before the call
  bool noBounds = false;      // the source holds no reference
  bool refreshFails = false;
  bool cancelInRefresh = false;
  base::Error registered;  // what each wrapper answers (none: success)
  base::Error installation;
};

const TimeRow kTimeRows[] = {
    {"bounds held", false, false, false, false, {}, {}},
    {"refreshed once", false, true, false, false, {}, {}},
    {"ended before the call", true, false, false, false, base::ErrCanceled,
     ErrRuntimeAuthorityUnavailable},
    {"refresh fails", false, true, true, false, ErrRuntimeAuthorityUnavailable,
     ErrRuntimeAuthorityUnavailable},
    {"refresh fails as the context ends", false, true, true, true, base::ErrCanceled,
     ErrRuntimeAuthorityUnavailable},
    {"context ends during a successful refresh", false, true, false, true, base::ErrCanceled,
     base::ErrCanceled},
};

struct TimeWorld {
  cspcustomeraccess::testing::RuntimeWorld rt;
  std::shared_ptr<FakeTimeSource> source;
  base::CancelableContext cc = base::WithCancel(base::Context::Background());

  explicit TimeWorld(const TimeRow& row) {
    cspcustomeraccess::testing::MovableBounds cell;
    cell.cell = rt.bounds.cell;
    const auto held = *rt.bounds.cell;
    source = std::make_shared<FakeTimeSource>(cell);
    if (row.noBounds) {
      *rt.bounds.cell = base::Fail(testing::ErrFakeNoBounds);
      source->refreshed = *held;
    }
    if (row.refreshFails) source->refreshError = testing::ErrFakeRefresh;
    if (row.cancelInRefresh) source->onRefresh = [cancel = cc.cancel] { cancel(); };
    if (row.cancelBefore) cc.cancel();
  }
};

void ExpectOutcome(const base::Error& got, const base::Error& want) {
  if (want) {
    EXPECT_ERROR(got, want);
  } else {
    EXPECT_FALSE(got) << got;
  }
}

TEST(ProductCustomerRuntimeVerifier, TimeAndContextTable) {
  for (const auto& row : kTimeRows) {
    SCOPED_TRACE(row.name);
    TimeWorld s(row);
    ProductCustomerRuntimeVerifier verifier(s.rt.Admission(), s.source);
    auto reserved =
        verifier.VerifyReservation(s.cc.ctx, s.rt.Reservation(s.rt.ReservationClaims()));
    ExpectOutcome(testkit::ErrorOf(reserved), row.registered);
    EXPECT_EQ(s.source->refreshes.load(), row.noBounds && !row.cancelBefore ? 1 : 0);
  }
}

TEST(ProductInstallationRuntimeVerifier, TimeAndContextTable) {
  for (const auto& row : kTimeRows) {
    SCOPED_TRACE(row.name);
    TimeWorld s(row);
    ProductInstallationRuntimeVerifier verifier(s.rt.InstallationAdmission(), s.source);
    auto reserved = verifier.VerifyReservation(
        s.cc.ctx, s.rt.InstallationReservation(s.rt.InstallationReservationClaims()));
    ExpectOutcome(testkit::ErrorOf(reserved), row.installation);
  }
}

TEST(ProductCustomerRuntimeVerifier, LeasesAfterActivationOnTheSameSource) {
  const TimeRow& held = kTimeRows[0];
  TimeWorld s(held);
  ProductCustomerRuntimeVerifier verifier(s.rt.Admission(), s.source);
  auto reserved = ASSERT_VALUE(verifier.VerifyReservation(
      base::Context::Background(), s.rt.Reservation(s.rt.ReservationClaims())));
  // The admission verifier refuses leases; the active one takes them.
  EXPECT_RESULT_ERROR(verifier.Verify(base::Context::Background(), s.rt.Lease(s.rt.LeaseClaims())),
                      cspcustomeraccess::ErrProofRejected);
  auto active = ASSERT_VALUE(verifier.ActivateReservation(reserved));
  EXPECT_EQ(active->source(), s.source);
  auto lease =
      ASSERT_VALUE(active->Verify(base::Context::Background(), s.rt.Lease(s.rt.LeaseClaims())));
  EXPECT_EQ(lease.Sequence(), 1u);
  EXPECT_RESULT_ERROR(verifier.ActivateReservation(reserved), cspcustomeraccess::ErrProofRejected);

  // A context ending during the check wins over its result.
  s.cc.cancel();
  EXPECT_RESULT_ERROR(active->Verify(s.cc.ctx, s.rt.Lease(s.rt.LeaseClaims(
                                                   cspcustomeraccess::testing::kT0, 60, 2))),
                      base::ErrCanceled);
}

TEST(ProductInstallationRuntimeVerifier, LeasesAfterActivationOnTheSameSource) {
  const TimeRow& held = kTimeRows[0];
  TimeWorld s(held);
  ProductInstallationRuntimeVerifier verifier(s.rt.InstallationAdmission(), s.source);
  auto reserved = ASSERT_VALUE(verifier.VerifyReservation(
      base::Context::Background(),
      s.rt.InstallationReservation(s.rt.InstallationReservationClaims())));
  auto active = ASSERT_VALUE(verifier.ActivateReservation(reserved));
  EXPECT_EQ(active->source(), s.source);
  EXPECT_TRUE(active->Verify(base::Context::Background(),
                             s.rt.InstallationLease(s.rt.InstallationLeaseClaims())));
  EXPECT_FALSE(active->prepare(base::Context::Background()));
}

TEST(RuntimeVerifiers, MissingPartsAreUnavailable) {
  cspcustomeraccess::testing::RuntimeWorld rt;
  auto source = std::make_shared<FakeTimeSource>(rt.bounds);
  const auto ctx = base::Context::Background();
  ProductCustomerRuntimeVerifier noSource(rt.Admission(), nullptr);
  ProductCustomerRuntimeVerifier noVerifier(nullptr, source);
  EXPECT_RESULT_ERROR(noSource.VerifyReservation(ctx, "a.b.c"), ErrRuntimeAuthorityUnavailable);
  EXPECT_RESULT_ERROR(noVerifier.Verify(ctx, "a.b.c"), ErrRuntimeAuthorityUnavailable);
  EXPECT_RESULT_ERROR(noVerifier.ActivateReservation({}), ErrRuntimeAuthorityUnavailable);
  ProductInstallationRuntimeVerifier noInstallationSource(rt.InstallationAdmission(), nullptr);
  EXPECT_ERROR(noInstallationSource.prepare(ctx), ErrRuntimeAuthorityUnavailable);
  EXPECT_RESULT_ERROR(noInstallationSource.ActivateReservation({}), ErrRuntimeAuthorityUnavailable);
}

TEST(RuntimeVerifiers, PrintRedacted) {
  cspcustomeraccess::testing::RuntimeWorld rt;
  EXPECT_EQ(::testing::PrintToString(ProductCustomerRuntimeVerifier(rt.Admission(), nullptr)),
            "Companion customer runtime verifier [redacted]");
  EXPECT_EQ(::testing::PrintToString(
                ProductInstallationRuntimeVerifier(rt.InstallationAdmission(), nullptr)),
            "Companion installation runtime verifier [redacted]");
}

}  // namespace
}  // namespace cspcompanionrecords
