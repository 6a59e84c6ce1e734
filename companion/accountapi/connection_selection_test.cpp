#include "companion/accountapi/connection_selection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/clock.h"
#include "companion/accountapi/assignment_testing.h"
#include "testkit/error_assert.h"

namespace accountapi::testing {
namespace {

constexpr std::string_view kRequestID = "0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93";

class ConnectionSelectionTest : public AssignmentFixture {
 protected:
  RegistryAssignment Assignment(const std::shared_ptr<ContextSelection>& selection) {
    return ASSERT_VALUE(verifyRegistryAssignment(account.client, selection, profile,
                                                 Sign(ValidClaims(*selection, kRequestID)),
                                                 kRequestID, AtMS(kT0 + 1000)));
  }
  std::function<base::WallTime()> Clock() {
    return [this] { return AtMS(clockMS.load()); };
  }
  std::atomic<std::uint64_t> clockMS{kT0 + 1000};
};

TEST_F(ConnectionSelectionTest, CaptureGivesTheSelectionOrTheSignedOutConfirmation) {
  // Signed in without a selection: nothing is current.
  EXPECT_RESULT_ERROR(CaptureConnectionSelection(account.client, kBg), ErrContextChanged);

  auto selection = Select("company", kOtherCompany);
  auto captured = ASSERT_VALUE(CaptureConnectionSelection(account.client, kBg));
  EXPECT_EQ(captured.selection, selection);
  EXPECT_EQ(captured.signedOut, nullptr);

  // A new list ends the selection; signed in, the confirmation is never current.
  list = ASSERT_VALUE(Contexts(account.client, kBg, requests));
  EXPECT_RESULT_ERROR(CaptureConnectionSelection(account.client, kBg), ErrContextChanged);

  ASSERT_FALSE(account.client->Logout());
  captured = ASSERT_VALUE(CaptureConnectionSelection(account.client, kBg));
  EXPECT_EQ(captured.selection, nullptr);
  ASSERT_NE(captured.signedOut, nullptr);
  EXPECT_RESULT_ERROR(CaptureConnectionSelection(nullptr, kBg), ErrServiceUnavailable);
}

TEST_F(ConnectionSelectionTest, AnOlderConfirmationIsNoLongerCurrent) {
  ASSERT_FALSE(account.client->Logout());
  auto first = ASSERT_VALUE(CaptureConnectionSelection(account.client, kBg)).signedOut;
  base::Context changed = ASSERT_VALUE(Invalidation(account.client, first, kBg));
  EXPECT_FALSE(changed.Done());

  ASSERT_FALSE(account.client->Logout());  // a second confirmation
  EXPECT_RESULT_ERROR(Invalidation(account.client, first, kBg), ErrContextChanged);
  EXPECT_TRUE(changed.Done());
  EXPECT_ERROR(WithCurrentConnection(account.client, first, kBg,
                                     [](const CurrencyCheck&) {
                                       ADD_FAILURE() << "the step ran";
                                       return base::Error();
                                     }),
               ErrContextChanged);
  EXPECT_RESULT_ERROR(Invalidation(account.client, nullptr, kBg), ErrContextChanged);
}

// The signed-out check tests currency before the context's error; the
// assignment's check tests the context first. Each invalidation in turn.
TEST_F(ConnectionSelectionTest, CheckOrderSignedOut) {
  ASSERT_FALSE(account.client->Logout());
  auto signedOut = ASSERT_VALUE(CaptureConnectionSelection(account.client, kBg)).signedOut;
  auto [ctx, cancel] = base::WithCancel(kBg);
  CurrencyCheck kept;
  base::Error live, cancelled, replaced;
  base::Error result =
      WithCurrentConnection(account.client, signedOut, ctx, [&](const CurrencyCheck& check) {
        kept = check;
        live = check();
        cancel();
        cancelled = check();
        // A confirmation made under the lock this call holds: no longer current.
        account.client->confirmSignedOutLocked();
        replaced = check();
        return base::Error::Fixed("step's own");
      });
  EXPECT_EQ(result.Message(), "step's own");
  EXPECT_FALSE(live) << live;
  EXPECT_ERROR(cancelled, base::ErrCanceled);
  EXPECT_ERROR(replaced, ErrContextChanged);
  EXPECT_ERROR(kept(), ErrContextChanged);  // after the call
}

TEST_F(ConnectionSelectionTest, CheckOrderAssignment) {
  auto selection = Select("company", kOtherCompany);
  RegistryAssignment a = Assignment(selection);
  auto [ctx, cancel] = base::WithCancel(kBg);
  CurrencyCheck kept;
  base::Error live, expired, cancelledAndExpired;
  base::Error result = WithCurrentConnection(a, ctx, Clock(), [&](const CurrencyCheck& check) {
    kept = check;
    live = check();
    clockMS = kT0 + kHourMS;  // the document's exp
    expired = check();
    cancel();
    cancelledAndExpired = check();
    return base::Error();
  });
  EXPECT_FALSE(result) << result;
  EXPECT_FALSE(live) << live;
  EXPECT_ERROR(expired, ErrAuthenticationRejected);
  EXPECT_ERROR(cancelledAndExpired, base::ErrCanceled);
  EXPECT_ERROR(kept(), ErrContextChanged);

  // The selection moved on: the first check fails and the step never runs.
  clockMS = kT0 + 1000;
  Select("company", kDelegatedCompany);
  bool ran = false;
  EXPECT_ERROR(WithCurrentConnection(a, kBg, Clock(),
                                     [&](const CurrencyCheck&) {
                                       ran = true;
                                       return base::Error();
                                     }),
               ErrContextChanged);
  EXPECT_FALSE(ran);
  EXPECT_RESULT_ERROR(SelectionInvalidation(a, kBg), ErrContextChanged);
}

// The order of the two checks as one table: for each variant, which error a
// check gives with no invalidation, each invalidation alone, both at once,
// and after the call has ended. The signed-out check asks currency before
// the context; the assignment's asks the context first.
TEST_F(ConnectionSelectionTest, CheckOrderTable) {
  enum class Variant { kAssignment, kSignedOut };
  struct Case {
    const char* name;
    Variant variant;
    bool endContext;
    bool endState;  // the assignment expired, or a newer confirmation
    base::Error want;
  };
  const Case cases[] = {
      {"assignment, current", Variant::kAssignment, false, false, base::Error()},
      {"assignment, context ended", Variant::kAssignment, true, false, base::ErrCanceled},
      {"assignment, expired", Variant::kAssignment, false, true, ErrAuthenticationRejected},
      {"assignment, both", Variant::kAssignment, true, true, base::ErrCanceled},
      {"signed out, current", Variant::kSignedOut, false, false, base::Error()},
      {"signed out, context ended", Variant::kSignedOut, true, false, base::ErrCanceled},
      {"signed out, newer confirmation", Variant::kSignedOut, false, true, ErrContextChanged},
      {"signed out, both", Variant::kSignedOut, true, true, ErrContextChanged},
  };
  RegistryAssignment a = Assignment(Select("company", kOtherCompany));
  bool signedOut = false;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.variant == Variant::kSignedOut && !signedOut) {
      ASSERT_FALSE(account.client->Logout());  // the assignment rows come first
      signedOut = true;
    }
    clockMS = kT0 + 1000;
    auto [ctx, cancel] = base::WithCancel(kBg);
    CurrencyCheck kept;
    base::Error seen = base::Error::Fixed("step not run");
    const ConnectionStep step = [&](const CurrencyCheck& check) {
      kept = check;
      if (k.endContext) cancel();
      if (k.endState && k.variant == Variant::kAssignment) clockMS = kT0 + kHourMS;
      if (k.endState && k.variant == Variant::kSignedOut) account.client->confirmSignedOutLocked();
      seen = check();
      return base::Error();
    };
    if (k.variant == Variant::kAssignment) {
      EXPECT_FALSE(WithCurrentConnection(a, ctx, Clock(), step));
    } else {
      auto confirmation = ASSERT_VALUE(CaptureConnectionSelection(account.client, kBg)).signedOut;
      ASSERT_NE(confirmation, nullptr);
      EXPECT_FALSE(WithCurrentConnection(account.client, confirmation, ctx, step));
    }
    if (k.want) {
      EXPECT_ERROR(seen, k.want);
    } else {
      EXPECT_FALSE(seen) << seen;
    }
    EXPECT_ERROR(kept(), ErrContextChanged);  // after the call, whatever came before
  }
}

TEST_F(ConnectionSelectionTest, AnExpiredDocumentStopsTheStepBeforeItRuns) {
  RegistryAssignment a = Assignment(Select("company", kOtherCompany));
  clockMS = kT0 + kHourMS;
  bool ran = false;
  EXPECT_ERROR(WithCurrentConnection(a, kBg, Clock(),
                                     [&](const CurrencyCheck&) {
                                       ran = true;
                                       return base::Error();
                                     }),
               ErrAuthenticationRejected);
  EXPECT_FALSE(ran);
  EXPECT_ERROR(WithCurrentConnection(RegistryAssignment(), kBg, Clock(),
                                     [](const CurrencyCheck&) { return base::Error(); }),
               ErrContextChanged);
}

TEST_F(ConnectionSelectionTest, SelectionInvalidationEndsWithTheSelection) {
  RegistryAssignment a = Assignment(Select("company", kOtherCompany));
  base::Context changed = ASSERT_VALUE(SelectionInvalidation(a, kBg));
  EXPECT_FALSE(changed.Done());
  Select("company", kDelegatedCompany);
  EXPECT_TRUE(changed.Done());
  EXPECT_RESULT_ERROR(SelectionInvalidation(a, kBg), ErrContextChanged);
}

TEST_F(ConnectionSelectionTest, TheOwnerLockIsHeldWhileTheStepRuns) {
  RegistryAssignment a = Assignment(Select("company", kOtherCompany));
  base::Error other, checkedElsewhere;
  base::Error result = WithCurrentConnection(a, kBg, Clock(), [&](const CurrencyCheck& check) {
    std::thread t([&] {
      checkedElsewhere = check();
      // The lock stays held until this thread is joined, so the wait ends
      // only by its deadline.
      auto [ctx, cancel] =
          base::WithTimeout(kBg, std::chrono::milliseconds(20), base::SystemContinuousClock());
      other = account.client->ownerLock().LockContext(&ctx);
      if (!other) account.client->ownerLock().Unlock();
    });
    t.join();
    return base::Error();
  });
  EXPECT_FALSE(result) << result;
  EXPECT_FALSE(checkedElsewhere) << checkedElsewhere;
  EXPECT_ERROR(other, base::ErrDeadlineExceeded);
}

TEST_F(ConnectionSelectionTest, WaitingForTheLockEndsWithTheContext) {
  RegistryAssignment a = Assignment(Select("company", kOtherCompany));
  auto [ctx, cancel] = base::WithCancel(kBg);
  account.client->ownerLock().Lock();
  base::Error captured, invalidation, step;
  std::thread t([&] {
    captured = testkit::ErrorOf(CaptureConnectionSelection(account.client, ctx));
    invalidation = testkit::ErrorOf(SelectionInvalidation(a, ctx));
    step =
        WithCurrentConnection(a, ctx, Clock(), [](const CurrencyCheck&) { return base::Error(); });
  });
  cancel();
  t.join();
  account.client->ownerLock().Unlock();
  EXPECT_ERROR(captured, base::ErrCanceled);
  EXPECT_ERROR(invalidation, base::ErrCanceled);
  EXPECT_ERROR(step, base::ErrCanceled);
}

}  // namespace
}  // namespace accountapi::testing
