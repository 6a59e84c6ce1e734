// Account revocation against the fake of the account API: the pending and
// complete answers, the pause between sends on a test clock's timers, the
// other paths refused meanwhile, and the one local sign-out.
#include "companion/accountapi/revocation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "base/sync.h"
#include "base/testing/manual_clock.h"
#include "companion/accountapi/api_testing.h"
#include "companion/accountsignin/phase_timings.h"

namespace accountapi {
namespace {

using testing::AccountAPITest;
using testing::kBg;

constexpr std::string_view kRevoke = "POST /api/native/v1/revoke ok -";

TEST(RevocationBody, IsCompactInItsOrder) {
  EXPECT_EQ(
      revocationBody("00000000-0000-4000-8000-000000000000", "instance"),
      R"({"version":1,"request_id":"00000000-0000-4000-8000-000000000000","scope":"instance"})");
  EXPECT_EQ(
      revocationBody("a1b2c3d4-e5f6-4718-a93a-4b5c6d7e8f90", "global"),
      R"({"version":1,"request_id":"a1b2c3d4-e5f6-4718-a93a-4b5c6d7e8f90","scope":"global"})");
}

TEST(RevocationAbsent, RefusesAndHasNotStarted) {
  Revocation none;
  EXPECT_RESULT_ERROR(none.Send(kBg), ErrServiceUnavailable);
  EXPECT_ERROR(none.Wait(kBg), ErrServiceUnavailable);
  EXPECT_ERROR(none.FinishLocalLogout(kBg), ErrServiceUnavailable);
  EXPECT_FALSE(none.MayHaveStarted());
  EXPECT_EQ(::testing::PrintToString(none), "Telvora Account revocation [redacted]");
  std::ostringstream os;
  os << none;
  EXPECT_EQ(os.str(), "Telvora Account revocation [redacted]");
  EXPECT_RESULT_ERROR(NewRevocation(nullptr, kBg, "instance"), ErrAuthenticationRejected);
}

class AccountRevocation : public AccountAPITest {
 protected:
  Revocation Prepare(std::string_view scope = kRevocationScopeInstance) {
    return ASSERT_VALUE(NewRevocation(client_, kBg, scope, clock_));
  }
  // The revoke requests the fake has received.
  std::size_t Revokes() {
    std::size_t n = 0;
    for (const auto& line : api_.Log()) n += line.starts_with("POST /api/native/v1/revoke ");
    return n;
  }
  // True once Wait has armed its pause (it arms nothing else on this clock);
  // false when it has returned instead.
  bool AwaitPause(const std::atomic<bool>& returned) {
    while (clock_.Timers().PendingCount() != 1)
      if (returned.load())
        return false;
      else
        std::this_thread::yield();
    return true;
  }
  bool SignedIn() {
    auto v = client_->CurrentAccountView(kBg);
    return v && *v == accountsignin::AccountViewState::AccountViewSignedIn;
  }

  base::ManualContinuousClock clock_;
};

TEST_F(AccountRevocation, AScopeOtherThanTheTwoWordsIsRefusedUnsent) {
  for (std::string_view scope : {"Instance", "GLOBAL", "", "instance ", "all"})
    EXPECT_RESULT_ERROR(NewRevocation(client_, kBg, scope, clock_), ErrAuthenticationRejected)
        << scope;
  EXPECT_TRUE(api_.Log().empty());
}

TEST_F(AccountRevocation, PendingOnTheTwoSecondCadenceThenCompleteThenOneLocalSignOut) {
  constexpr int kPending = 3;
  ASSERT_TRUE(api_.Config(R"({"revokePending":3})"));
  Revocation rev = Prepare(kRevocationScopeGlobal);
  EXPECT_FALSE(rev.MayHaveStarted());
  base::Error waited;
  std::atomic<bool> returned = false;
  std::thread waiter([&] {
    waited = rev.Wait(kBg);
    returned = true;
  });
  for (int sent = 1; sent <= kPending; ++sent) {
    if (!AwaitPause(returned)) break;
    EXPECT_EQ(Revokes(), std::size_t(sent));
    EXPECT_TRUE(rev.MayHaveStarted());
    // Meanwhile the service refuses the account's other requests, and the
    // local sign-out waits for completion.
    EXPECT_RESULT_ERROR(Post(kAssignmentPath, Body()), ErrRevocationPending);
    EXPECT_ERROR(rev.FinishLocalLogout(kBg), ErrRevocationPending);
    clock_.Advance(kRevocationPollInterval - std::chrono::milliseconds(1));
    EXPECT_EQ(clock_.Timers().PendingCount(), 1u);  // not yet: no send before the full pause
    EXPECT_EQ(Revokes(), std::size_t(sent));
    clock_.Advance(std::chrono::milliseconds(1));
  }
  waiter.join();
  EXPECT_FALSE(waited) << waited;
  EXPECT_EQ(Revokes(), std::size_t(kPending + 1));
  EXPECT_TRUE(SignedIn());

  const int deletes = store_->deletes;
  EXPECT_FALSE(rev.FinishLocalLogout(kBg));
  EXPECT_FALSE(SignedIn());
  EXPECT_GT(store_->deletes, deletes);
  const int afterFirst = store_->deletes;
  EXPECT_FALSE(rev.FinishLocalLogout(kBg));
  EXPECT_EQ(store_->deletes, afterFirst);
}

TEST_F(AccountRevocation, AfterCompleteNothingMoreIsSent) {
  Revocation rev = Prepare();
  auto state = ASSERT_VALUE(rev.Send(kBg));
  EXPECT_EQ(state, kRevocationComplete);
  EXPECT_EQ(ASSERT_VALUE(rev.Send(kBg)), kRevocationComplete);
  EXPECT_FALSE(rev.Wait(kBg));
  EXPECT_EQ(api_.Log(), std::vector<std::string>{std::string(kRevoke)});
}

// Answers with the wrong members, version, identifier or state for their
// status are refused, and the revocation stays incomplete.
TEST_F(AccountRevocation, AnswersThatBreakTheRulesAreRefused) {
  struct Row {
    int pending;  // pending answers the fake gives first
    std::string fault;
  } rows[] = {
      {0, R"({"restatus":202})"},    // 202 "complete"
      {1, R"({"restatus":200})"},    // 200 "pending"
      {0, R"({"extra":"detail"})"},  // a fourth member
      {0, R"({"wrongId":true})"},    // another request_id
      {0, R"({"set":{"version":2}})"},
      {0, R"({"set":{"state":"done"}})"},
      {0, R"({"set":{"state":null}})"},
      {0, R"({"set":{"version":null}})"},
      {0, R"({"set":{"version":"1"}})"},
      {0, R"({"set":{"request_id":null}})"},
      {0, R"({"drop":["version"]})"},
      {0, R"({"set":{"REQUEST_ID":"x"},"drop":["request_id"]})"},
      {0, R"({"status":200,"raw":"{}"})"},
      {0, R"({"status":200,"raw":""})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fault);
    ASSERT_TRUE(api_.Reset());
    ASSERT_TRUE(api_.Config(R"({"revokePending":)" + std::to_string(r.pending) + "}"));
    ASSERT_TRUE(api_.Faults("[" + r.fault + "]"));
    Revocation rev = Prepare();
    EXPECT_RESULT_ERROR(rev.Send(kBg), ErrAuthenticationRejected);
    EXPECT_TRUE(rev.MayHaveStarted());
    EXPECT_ERROR(rev.FinishLocalLogout(kBg), ErrRevocationPending);
  }
  EXPECT_TRUE(SignedIn());
}

// Every Send is one "account.revocation" phase, a refused one too.
TEST_F(AccountRevocation, EachSendIsMeasured) {
  ASSERT_TRUE(api_.Faults(R"([{"status":503,"raw":""}])"));
  Revocation rev = Prepare();
  auto timings = accountsignin::PhaseTimings::StartNow();
  const base::Context ctx = accountsignin::WithPhaseTimings(kBg, timings);
  EXPECT_RESULT_ERROR(rev.Send(ctx), ErrServiceUnavailable);
  EXPECT_EQ(ASSERT_VALUE(rev.Send(ctx)), kRevocationComplete);
  EXPECT_EQ(ASSERT_VALUE(rev.Send(ctx)), kRevocationComplete);  // without a request
  std::vector<bool> revocations;
  for (const auto& r : timings->Records())
    if (r.Phase == accountsignin::kPhaseRevocation) revocations.push_back(r.Succeeded);
  EXPECT_EQ(revocations, (std::vector<bool>{false, true, true}));
}

TEST_F(AccountRevocation, TheServicesErrorsPassThrough) {
  ASSERT_TRUE(
      api_.Faults(R"([{"status":401,"error":"instance_revoked"},{"status":503,"raw":""}])"));
  Revocation rev = Prepare();
  EXPECT_RESULT_ERROR(rev.Send(kBg), ErrRenewalUncertain);
  EXPECT_RESULT_ERROR(rev.Send(kBg), ErrServiceUnavailable);
  EXPECT_EQ(ASSERT_VALUE(rev.Send(kBg)), kRevocationComplete);
}

TEST_F(AccountRevocation, ExpiredTokensAreNotRenewedAndNothingIsSent) {
  Revocation rev = Prepare();
  time_->Set(base::WallTime::FromUnixMillis(*lent_.tokens.expiry.UnixMillis() + 1000));
  EXPECT_RESULT_ERROR(rev.Send(kBg), ErrRenewalUncertain);
  EXPECT_FALSE(rev.MayHaveStarted());
  EXPECT_TRUE(api_.Log().empty());
}

TEST_F(AccountRevocation, WaitEndsWithItsContextAndStopsItsTimer) {
  ASSERT_TRUE(api_.Config(R"({"revokePending":1000})"));
  Revocation rev = Prepare();
  auto [ctx, cancel] = base::WithCancel(kBg);
  base::Error waited;
  std::atomic<bool> returned = false;
  std::thread waiter([&, ctx = ctx] {
    waited = rev.Wait(ctx);
    returned = true;
  });
  EXPECT_TRUE(AwaitPause(returned));
  cancel();
  waiter.join();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(base::Is(waited, ctx.Err())) << waited;
  EXPECT_EQ(clock_.Timers().PendingCount(), 0u);
  EXPECT_EQ(Revokes(), 1u);
}

TEST_F(AccountRevocation, ASignOutBeforeSendingChangesTheContext) {
  Revocation rev = Prepare();
  ASSERT_FALSE(client_->Logout());
  EXPECT_RESULT_ERROR(rev.Send(kBg), ErrContextChanged);
  EXPECT_FALSE(rev.MayHaveStarted());
  EXPECT_TRUE(api_.Log().empty());
}

TEST_F(AccountRevocation, ANewSignInAfterCompletionIsLeftAlone) {
  Revocation rev = Prepare();
  EXPECT_EQ(ASSERT_VALUE(rev.Send(kBg)), kRevocationComplete);
  ASSERT_FALSE(client_->Login(kBg, Browser()));
  EXPECT_ERROR(rev.FinishLocalLogout(kBg), ErrContextChanged);
  EXPECT_TRUE(SignedIn());
}

TEST_F(AccountRevocation, ForAnExpectedAccountOnly) {
  const accountSnapshot before = client_->ownerSnapshot();
  auto rev = ASSERT_VALUE(newRevocation(client_, &kBg, kRevocationScopeInstance, &before, clock_));
  EXPECT_EQ(ASSERT_VALUE(rev.Send(kBg)), kRevocationComplete);
  ASSERT_FALSE(client_->Logout());
  ASSERT_FALSE(client_->Login(kBg, Browser()));
  EXPECT_RESULT_ERROR(newRevocation(client_, &kBg, kRevocationScopeInstance, &before, clock_),
                      ErrContextChanged);
  EXPECT_RESULT_ERROR(newRevocation(client_, nullptr, kRevocationScopeInstance, nullptr, clock_),
                      ErrAuthenticationRejected);
}

}  // namespace
}  // namespace accountapi
