#include "companion/cmd/qs-companion/producthost/product_host_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/timer.h"
#include "companion/cmd/qs-companion/producthost/product_attempt.h"
#include "companion/cmd/qs-companion/producthost/product_connection_failure.h"
#include "companion/cspapplicationruntime/preparation.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"
#include "testkit/fake_product_console.h"

namespace producthost {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kParkedLine =
    "Companion parked. New connections are closed; existing sessions continue. Press P locally "
    "to resume admission.\n";
constexpr std::string_view kResumedLine =
    "Companion resumed locally. New connections require fresh approval.\n";
constexpr std::string_view kEndLine =
    "Last Companion connection ended; closing as locally chosen.\n";
constexpr std::string_view kFinishing = "Parking is finishing; press P again in a moment.\n";

// Attempts that the test drives: it says when each one's controller
// authenticates and when each one ends.
class FakeAttempts {
 public:
  struct attempt {
    productHostAttemptArgs args;
    std::int64_t startedAt = 0;  // the test clock's reading
    base::Signal finish;
    base::Error finishErr;
    base::Signal ended;
    base::Error result;
  };

  explicit FakeAttempts(std::shared_ptr<continuous::ManualClock> clock)
      : clock_(std::move(clock)) {}

  productHostAttemptRunner Runner() {
    return [this](const productHostAttemptArgs& args) -> base::Error {
      auto a = std::make_shared<attempt>();
      a->args = args;
      a->startedAt = clock_->Peek();
      {
        std::lock_guard g(mu_);
        ++running_;
        maxRunning_ = std::max(maxRunning_, running_);
        started_.push_back(a);
      }
      cv_.notify_all();
      base::Error err = a->finish.Wait(args.ctx) ? args.ctx.Err() : a->finishErr;
      a->result = err;
      {
        std::lock_guard g(mu_);
        --running_;
      }
      a->ended.Notify();
      return err;
    };
  }

  // Waits until attempt `i` (from 0) has started.
  std::shared_ptr<attempt> Await(std::size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_.size() > i; });
    return started_[i];
  }
  std::size_t Started() {
    std::lock_guard g(mu_);
    return started_.size();
  }
  int MaxRunning() {
    std::lock_guard g(mu_);
    return maxRunning_;
  }
  // Ends attempt `a` with `err` and waits until it returned.
  static void Finish(const std::shared_ptr<attempt>& a, base::Error err = {}) {
    a->finishErr = std::move(err);
    a->finish.Notify();
    (void)a->ended.Wait(base::Context::Background());
  }

 private:
  const std::shared_ptr<continuous::ManualClock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<attempt>> started_;
  int running_ = 0;
  int maxRunning_ = 0;
};

struct FakeLAN {
  std::mutex mu;
  int parks = 0;
  int resumes = 0;
  std::vector<cspwormhole::Time> renewals;
  productHostLANActions Actions() {
    return {[this] {
              std::lock_guard g(mu);
              ++parks;
            },
            [this]() -> base::Error {
              std::lock_guard g(mu);
              ++resumes;
              return {};
            },
            [this](cspwormhole::Time t) -> base::Error {
              std::lock_guard g(mu);
              renewals.push_back(t);
              return {};
            }};
  }
};

constexpr base::WallTime kMaintenanceTime = base::WallTime::FromUnixMillis(1'800'000'000'123);

class ProductHostLoopTest : public ::testing::Test {
 protected:
  void Start(std::string_view policy, productHostAttemptRunner runner = nullptr) {
    auto lifecycle = commandbase::newConnectionLifecycle(policy);
    ASSERT_TRUE(lifecycle);
    lifecycle_ = *lifecycle;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    readFd_ = fds[0];
    writeFd_ = fds[1];
    console_ = productconsole::productConsole::New(
        {host_.ctx, host_.cancel, output_, lifecycle_, nullptr, nullptr, false});
    console_->setResumedWake([w = wake_] { w->Notify(); });
    exitActions_->setWake([w = wake_] { w->Notify(); });
    ASSERT_FALSE(console_->start(readFd_));
    auto offer = newProductOffer(clock_, host_.ctx);
    ASSERT_TRUE(offer);
    offer_ = std::move(*offer);
    config_ = {host_.ctx,
               host_.cancel,
               lifecycle_,
               console_,
               output_,
               exitActions_,
               events_,
               wake_,
               workers_,
               clock_,
               lan_.Actions(),
               [this]() -> base::Result<base::WallTime> {
                 if (maintenanceErr_) return base::Fail(maintenanceErr_);
                 return kMaintenanceTime;
               },
               runner ? std::move(runner) : attempts_.Runner()};
    loop_ = std::async(std::launch::async, [this] { return runProductHostLoop(config_, offer_); });
  }

  void TearDown() override {
    host_.cancel();
    if (loop_.valid()) loop_.wait();
    (void)workers_->Wait(base::Context::Background());
    if (console_) console_->Close();
    offer_.ctx.cancel();
    if (writeFd_ >= 0) ::close(writeFd_);
    if (readFd_ >= 0) ::close(readFd_);
  }

  void Key(std::string_view text) {
    ASSERT_EQ(::write(writeFd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void Await(std::string_view line, int count = 1) {
    output_->AwaitCount(std::string(line), count);
  }
  int Count(std::string_view line) { return output_->Count(std::string(line)); }

  // Authenticates attempt `a`'s controller; its admission must succeed.
  static void Authenticate(const std::shared_ptr<FakeAttempts::attempt>& a) {
    ASSERT_FALSE(a->args.authenticated());
  }

  // A point at which the loop has taken every attempt event sent so far: a
  // P park then a P resume, both answered by the loop after those events.
  void ParkAndResume(int round) {
    Key("p\n");
    Await(kParkedLine, round);
    Key("p\n");
    Await(kResumedLine, round);
  }

  std::shared_ptr<continuous::ManualClock> clock_ =
      std::make_shared<continuous::ManualClock>(1'000'000);
  base::CancelableContext host_ = base::WithCancel(base::Context::Background());
  std::shared_ptr<testkit::FakeConsoleWriter> output_ =
      std::make_shared<testkit::FakeConsoleWriter>();
  std::shared_ptr<productHostWake> wake_ = std::make_shared<productHostWake>();
  std::shared_ptr<commandbase::exitActionQueue> exitActions_ =
      std::make_shared<commandbase::exitActionQueue>();
  std::shared_ptr<connectionEventQueue> events_ = std::make_shared<connectionEventQueue>(wake_);
  std::shared_ptr<base::WaitGroup> workers_ = std::make_shared<base::WaitGroup>();
  std::shared_ptr<commandbase::connectionLifecycle> lifecycle_;
  std::shared_ptr<productconsole::productConsole> console_;
  FakeLAN lan_;
  FakeAttempts attempts_{clock_};
  base::Error maintenanceErr_;  // set before Start: the package's time is unavailable
  productOffer offer_;
  productHostLoopConfig config_;
  std::future<productHostLoopResult> loop_;
  int readFd_ = -1;
  int writeFd_ = -1;
};

TEST_F(ProductHostLoopTest, WaitNeverRunsThreeAttemptsAndStartsTheThirdAfterAConnectionEnded) {
  Start(commandbase::kExitPolicyWait);
  auto first = attempts_.Await(0);
  Authenticate(first);
  auto second = attempts_.Await(1);
  Authenticate(second);
  // Both connected; the loop has seen both and still started no third.
  ParkAndResume(1);
  EXPECT_EQ(attempts_.Started(), 2u);
  FakeAttempts::Finish(first);
  auto third = attempts_.Await(2);
  EXPECT_TRUE(first->ended.Notified());
  EXPECT_EQ(attempts_.MaxRunning(), 2);
  EXPECT_EQ(lifecycle_->localStatus().active, 1);
  EXPECT_FALSE(third->args.ctx.Done());
}

TEST_F(ProductHostLoopTest, AControllerAuthenticatedTwiceCountsOnce) {
  Start(commandbase::kExitPolicyWait);
  auto first = attempts_.Await(0);
  Authenticate(first);
  Authenticate(first);
  EXPECT_EQ(lifecycle_->localStatus().active, 1);
  auto second = attempts_.Await(1);
  // The first's end counts its one connection down: a third attempt starts
  // only once the loop has taken that end and the second's controller.
  FakeAttempts::Finish(first);
  Authenticate(second);
  (void)attempts_.Await(2);
  EXPECT_EQ(lifecycle_->localStatus().active, 1);
  EXPECT_FALSE(second->args.ctx.Done());
}

TEST_F(ProductHostLoopTest, HourEndCancelsOnlyTheWaitingAttemptAndRenewsDirectLAN) {
  Start(commandbase::kExitPolicyWait);
  auto connected = attempts_.Await(0);
  Authenticate(connected);
  auto waiting = attempts_.Await(1);
  clock_->Advance(kProductOfferPeriod);
  (void)waiting->ended.Wait(base::Context::Background());
  EXPECT_TRUE(base::Is(waiting->result, base::ErrCanceled));
  auto next = attempts_.Await(2);
  EXPECT_FALSE(connected->args.ctx.Done());
  EXPECT_FALSE(next->args.ctx.Done());
  // The new attempt has the new hour, in full.
  EXPECT_NE(next->args.offer, waiting->args.offer);
  EXPECT_EQ(next->args.offer->Remaining(), kProductOfferPeriod);
  std::lock_guard g(lan_.mu);
  ASSERT_EQ(lan_.renewals.size(), 1u);
  EXPECT_EQ(lan_.renewals[0].UnixNanos(),
            *kMaintenanceTime.UnixNanos() +
                std::chrono::duration_cast<std::chrono::nanoseconds>(kProductOfferPeriod).count());
}

TEST_F(ProductHostLoopTest, ParkPolicyParksUntilPThenResumesWithANewAttempt) {
  Start(commandbase::kExitPolicyPark);
  auto first = attempts_.Await(0);
  Authenticate(first);
  auto waiting = attempts_.Await(1);
  FakeAttempts::Finish(first);
  Await(kParkedLine);
  // The park cancelled the attempt that had no controller yet.
  (void)waiting->ended.Wait(base::Context::Background());
  EXPECT_TRUE(base::Is(waiting->result, base::ErrCanceled));
  EXPECT_TRUE(lifecycle_->isParked());
  {
    std::lock_guard g(lan_.mu);
    EXPECT_EQ(lan_.parks, 1);
  }
  // Nothing starts while parked: the resume line comes first.
  EXPECT_EQ(attempts_.Started(), 2u);
  Key("p\n");
  Await(kResumedLine);
  auto fresh = attempts_.Await(2);
  EXPECT_EQ(Count(kResumedLine), 1);
  EXPECT_FALSE(fresh->args.ctx.Done());
  std::lock_guard g(lan_.mu);
  EXPECT_EQ(lan_.resumes, 1);
}

TEST_F(ProductHostLoopTest, PWhileTheParkActionIsPendingChangesNothing) {
  Start(commandbase::kExitPolicyPark);
  auto waiting = attempts_.Await(0);
  // The lifecycle parked (a last connection's park) and its action has not
  // reached the loop yet.
  ASSERT_TRUE(lifecycle_->park());
  Key("p\n");
  Await(kFinishing);
  EXPECT_TRUE(lifecycle_->isParked());
  EXPECT_EQ(Count(kResumedLine), 0);
  EXPECT_EQ(Count(kParkedLine), 0);
  ASSERT_TRUE(exitActions_->Put(host_.ctx, commandbase::connectionExitAction::kPark));
  Await(kParkedLine);
  Key("p\n");
  Await(kResumedLine);
  EXPECT_FALSE(lifecycle_->isParked());
  EXPECT_EQ(Count(kFinishing), 1);
}

TEST_F(ProductHostLoopTest, EndPolicyEndsTheRunAfterTheLastConnection) {
  Start(commandbase::kExitPolicyEnd);
  auto first = attempts_.Await(0);
  Authenticate(first);
  FakeAttempts::Finish(first);
  productHostLoopResult result = loop_.get();
  EXPECT_FALSE(result.err);
  EXPECT_TRUE(result.endedByPolicy);
  EXPECT_TRUE(host_.ctx.Done());
  EXPECT_EQ(Count(kEndLine), 1);
}

TEST_F(ProductHostLoopTest, WaitAfterTheLastConnectionNeitherParksNorEnds) {
  Start(commandbase::kExitPolicyWait);
  auto first = attempts_.Await(0);
  Authenticate(first);
  auto second = attempts_.Await(1);
  FakeAttempts::Finish(first);
  // A round of P shows the loop has taken the end of the connection.
  ParkAndResume(1);
  EXPECT_EQ(Count(kEndLine), 0);
  EXPECT_FALSE(host_.ctx.Done());
  // The connection's end reaches the local status on its own way; wait for
  // it (bounded only for a broken run).
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lifecycle_->localStatus().active != 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(lifecycle_->localStatus().active, 0);
  // Only the local P parked; the policy did not.
  EXPECT_EQ(Count(kParkedLine), 1);
  auto after = attempts_.Await(2);
  EXPECT_FALSE(after->args.ctx.Done());
}

TEST_F(ProductHostLoopTest, ADiagnosticPrintsOneSentenceAndPausesOneSecond) {
  Start(commandbase::kExitPolicyWait);
  auto failing = attempts_.Await(0);
  const std::int64_t failedAt = clock_->Peek();
  FakeAttempts::Finish(failing, ErrPublicRouteUnavailable);
  const std::string sentence = productConnectionFailureMessage(ErrPublicRouteUnavailable) + "\n";
  Await(sentence);
  // The pause's timer is armed on the test clock; nothing starts before it.
  ASSERT_TRUE(base::timer_testing::WaitForTimerDueAt(
      clock_->Timers(), base::ContinuousTime::FromNanos(failedAt) + kProductDiagnosticPause, 60s));
  EXPECT_EQ(attempts_.Started(), 1u);
  clock_->Advance(kProductDiagnosticPause);
  auto next = attempts_.Await(1);
  EXPECT_GE(next->startedAt - failedAt,
            std::chrono::duration_cast<std::chrono::nanoseconds>(kProductDiagnosticPause).count());
  EXPECT_EQ(output_->Text().size(), 1u);
}

TEST_F(ProductHostLoopTest, QuietFailuresPrintNothingAndTheNextAttemptStartsAtOnce) {
  Start(commandbase::kExitPolicyWait);
  const base::Error quiet[] = {
      base::ErrCanceled,
      base::Wrap(cspcompanionrecords::ErrProductInvitationExpired, "product connection"),
  };
  std::size_t i = 0;
  for (const base::Error& err : quiet) {
    FakeAttempts::Finish(attempts_.Await(i++), err);
  }
  auto next = attempts_.Await(i);
  EXPECT_EQ(next->startedAt, clock_->Peek());
  EXPECT_TRUE(output_->Text().empty());
}

TEST_F(ProductHostLoopTest, AnHourEndWithoutMaintenanceTimePrintsItAndLeavesDirectLANAlone) {
  maintenanceErr_ = ErrPublicRouteUnavailable;
  Start(commandbase::kExitPolicyWait);
  auto waiting = attempts_.Await(0);
  clock_->Advance(kProductOfferPeriod);
  Await(productConnectionFailureMessage(maintenanceErr_) + "\n");
  auto next = attempts_.Await(1);
  EXPECT_TRUE(base::Is(waiting->result, base::ErrCanceled));
  EXPECT_FALSE(next->args.ctx.Done());
  std::lock_guard g(lan_.mu);
  EXPECT_TRUE(lan_.renewals.empty());
}

TEST_F(ProductHostLoopTest, AnHourThatEndsDuringTheDiagnosticPauseIsRenewedBeforeTheNextAttempt) {
  Start(commandbase::kExitPolicyWait);
  auto failing = attempts_.Await(0);
  // Half a second of the hour left when the attempt fails: the hour ends
  // before the pause does.
  clock_->Advance(kProductOfferPeriod - 500ms);
  const std::int64_t failedAt = clock_->Peek();
  FakeAttempts::Finish(failing, ErrPublicRouteUnavailable);
  ASSERT_TRUE(base::timer_testing::WaitForTimerDueAt(
      clock_->Timers(), base::ContinuousTime::FromNanos(failedAt) + kProductDiagnosticPause, 60s));
  clock_->Advance(kProductDiagnosticPause);
  auto next = attempts_.Await(1);
  EXPECT_NE(next->args.offer.get(), failing->args.offer.get());
  EXPECT_GT(next->args.offer->Remaining(), base::Duration::zero());
  std::lock_guard g(lan_.mu);
  EXPECT_EQ(lan_.renewals.size(), 1u);
}

TEST_F(ProductHostLoopTest, TheHostsEndCutsTheDiagnosticPauseShort) {
  Start(commandbase::kExitPolicyWait);
  auto failing = attempts_.Await(0);
  const std::int64_t failedAt = clock_->Peek();
  FakeAttempts::Finish(failing, ErrPublicRouteUnavailable);
  ASSERT_TRUE(base::timer_testing::WaitForTimerDueAt(
      clock_->Timers(), base::ContinuousTime::FromNanos(failedAt) + kProductDiagnosticPause, 60s));
  host_.cancel();
  // The clock never reaches the pause's end: the loop returns on the host's end.
  productHostLoopResult result = loop_.get();
  EXPECT_FALSE(result.err);
  EXPECT_EQ(attempts_.Started(), 1u);
}

// Set off when the last copy of an attempt runner goes: how many workers the
// group still counted at that moment.
struct RunnerGone {
  std::shared_ptr<base::WaitGroup> workers;
  std::shared_ptr<std::atomic<std::int64_t>> countAtEnd;
  ~RunnerGone() {
    if (workers) countAtEnd->store(workers->Count());
  }
};

TEST_F(ProductHostLoopTest, AWorkerLetsGoOfWhatItWasGivenBeforeItLeavesTheGroup) {
  auto countAtEnd = std::make_shared<std::atomic<std::int64_t>>(-1);
  auto gone = std::make_shared<RunnerGone>(RunnerGone{workers_, countAtEnd});
  auto started = std::make_shared<base::Signal>();
  auto release = std::make_shared<base::Signal>();
  Start(commandbase::kExitPolicyWait,
        [gone, started, release](const productHostAttemptArgs&) -> base::Error {
          started->Notify();
          (void)release->Wait(base::Context::Background());
          return base::ErrCanceled;
        });
  gone.reset();
  ASSERT_FALSE(started->Wait(base::Context::Background()));
  host_.cancel();
  (void)loop_.get();
  // The loop has returned; the worker now holds the runner's last copy.
  config_.attempt = nullptr;
  release->Notify();
  ASSERT_FALSE(workers_->Wait(base::Context::Background()));
  EXPECT_EQ(countAtEnd->load(), 1);
}

TEST(OwnerAdmissionExpiry, IsTheTimePlusWhatRemainsOfTheOffer) {
  auto clock = std::make_shared<continuous::ManualClock>(0);
  auto offer = cspcontinuous::newLimit(clock, kProductOfferPeriod);
  ASSERT_TRUE(offer);
  clock->Advance(50min);
  const base::WallTime now = base::WallTime::FromUnixMillis(1'800'000'000'000);
  auto expiry = ownerAdmissionExpiry(*offer, now);
  ASSERT_TRUE(expiry);
  EXPECT_EQ(*expiry, *now.Add(10min));
  clock->Advance(10min);
  EXPECT_RESULT_ERROR(ownerAdmissionExpiry(*offer, now), ErrAdmissionTimeUnavailable);
  EXPECT_RESULT_ERROR(ownerAdmissionExpiry(nullptr, now), ErrAdmissionTimeUnavailable);
}

TEST(OwnerAdmissionExpiry, RefusesTheZeroTime) {
  auto clock = std::make_shared<continuous::ManualClock>(0);
  auto offer = cspcontinuous::newLimit(clock, kProductOfferPeriod);
  ASSERT_TRUE(offer);
  EXPECT_RESULT_ERROR(ownerAdmissionExpiry(*offer, base::WallTime()), ErrAdmissionTimeUnavailable);
}

TEST(ProductInvitationFailureNeedsDiagnostic, QuietOnlyForTheExpectedEnds) {
  struct row {
    base::Error err;
    bool want;
  };
  const row rows[] = {
      {base::Error(), false},
      {base::Wrap(base::ErrCanceled, "attempt"), false},
      {base::Wrap(cspcompanionrecords::ErrProductInvitationExpired, "product run"), false},
      {base::Wrap(cspapplicationruntime::ErrAuthorizationExpired, "link"), false},
      {cspcompanionrecords::ErrProductUnpairedRouteClosed, false},
      {cspcompanionrecords::ErrPreparedReconciliationCompleted, false},
      {ErrPublicRouteUnavailable, true},
      {base::ErrDeadlineExceeded, true},
  };
  for (const row& r : rows) {
    EXPECT_EQ(productInvitationFailureNeedsDiagnostic(r.err), r.want) << r.err.Message();
  }
}

}  // namespace
}  // namespace producthost
