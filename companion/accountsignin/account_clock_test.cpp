#include "companion/accountsignin/account_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sync.h"
#include "companion/accountsignin/phase_timings.h"
#include "companion/accountsignin/registry_time_source.h"
#include "testkit/error_assert.h"

namespace accountsignin {
namespace {

base::WallTime At(std::int64_t s) { return base::WallTime::FromUnixMillis(s * 1000); }
const base::WallTime kDevice = At(1'700'000'000);

// A time source with settable bounds and refresh outcome that counts its
// refreshes. A refresh may make bounds usable (`refreshGives`) and may block
// until released.
class FakeTimeSource : public accountTimeSource {
 public:
  base::Result<accountTimeBounds> Bounds() override {
    std::lock_guard lock(mu);
    if (boundsErr) return base::Fail(boundsErr);
    return bounds;
  }
  base::Error Refresh(const base::Context& ctx) override {
    int now = ++inFlight;
    int seen = maxInFlight.load();
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    refreshes++;
    entered.Notify();
    if (block) (void)release.Wait(ctx);
    std::lock_guard lock(mu);
    if (refreshGives) {
      bounds = *refreshGives;
      boundsErr = base::Error();
    }
    --inFlight;
    return refreshErr;
  }
  bool HasAuthenticatedReference() override { return hasReference; }

  void Set(accountTimeBounds b) {
    std::lock_guard lock(mu);
    bounds = b;
    boundsErr = base::Error();
  }
  void Lose() {
    std::lock_guard lock(mu);
    boundsErr = base::Error::Fixed("Registry time interval authority unavailable");
  }

  std::mutex mu;
  accountTimeBounds bounds;
  base::Error boundsErr = base::Error::Fixed("Registry time unavailable");
  base::Error refreshErr;
  std::optional<accountTimeBounds> refreshGives;
  std::atomic<bool> hasReference{false};
  std::atomic<int> refreshes{0}, inFlight{0}, maxInFlight{0};
  bool block = false;
  base::Signal entered, release;
};

struct ClockFixture {
  std::shared_ptr<FakeTimeSource> source = std::make_shared<FakeTimeSource>();
  accountClock clock{source, [] { return kDevice; }};
};

TEST(AccountClock, WithoutASourceItIsTheDeviceClockForGood) {
  accountClock clock(nullptr, [] { return kDevice; });
  EXPECT_EQ(clock.sample(), std::make_pair(base::WallTime(), false));
  EXPECT_EQ(clock.now(), kDevice);
  EXPECT_TRUE(clock.prepare(base::Context::Background()).ok());
  EXPECT_FALSE(clock.bound());
}

// Device time before the first answer, then the upper bound, then no time at
// all once the bounds are lost: never the device clock again.
TEST(AccountClock, MovesFromDeviceTimeToTheUpperBoundAndThenToNoTimeNeverBack) {
  ClockFixture f;
  f.source->refreshErr = base::Error::Fixed("unreachable");
  // Never answered, refresh fails: prepare succeeds on device time.
  EXPECT_TRUE(f.clock.prepare(base::Context::Background()).ok());
  EXPECT_EQ(f.clock.now(), kDevice);
  EXPECT_EQ(f.source->refreshes, 1);

  struct Row {
    const char* name;
    accountTimeBounds bounds;
    base::WallTime want;
  };
  const Row rows[] = {
      {"upper before lower is no bounds", {At(200), At(100)}, kDevice},
      {"a zero lower bound is no bounds", {base::WallTime(), At(100)}, kDevice},
      {"usable bounds give the upper bound",
       {At(1'800'000'000), At(1'800'000'002)},
       At(1'800'000'002)},
  };
  for (const Row& row : rows) {
    f.source->Set(row.bounds);
    EXPECT_EQ(f.clock.now(), row.want) << row.name;
  }
  EXPECT_TRUE(f.clock.bound());

  f.source->Lose();
  EXPECT_TRUE(f.clock.now().IsZero());
  const int before = f.source->refreshes;
  EXPECT_TRUE(testkit::IsError(f.clock.prepare(base::Context::Background()), ErrTimeUnavailable));
  EXPECT_EQ(f.source->refreshes, before + 1);  // it queried once
  EXPECT_TRUE(f.clock.now().IsZero());

  f.source->Set({At(100), At(200)});  // even bad bounds never bring the device back
  f.source->Set({At(200), At(100)});
  EXPECT_TRUE(f.clock.now().IsZero());
}

TEST(AccountClock, AnAuthenticatedReferenceOrASuccessfulRefreshBindsTheClock) {
  ClockFixture byReference;
  byReference.source->hasReference = true;
  EXPECT_TRUE(byReference.clock.now().IsZero());

  ClockFixture byRefresh;  // refresh succeeds but leaves no usable bounds
  EXPECT_TRUE(
      testkit::IsError(byRefresh.clock.prepare(base::Context::Background()), ErrTimeUnavailable));
  EXPECT_TRUE(byRefresh.clock.now().IsZero());

  ClockFixture repaired;
  repaired.source->refreshGives = accountTimeBounds{At(10), At(12)};
  auto timings = PhaseTimings::StartNow();
  base::Context ctx = WithPhaseTimings(base::Context::Background(), timings);
  EXPECT_TRUE(prepareAccountTime(&repaired.clock, ctx).ok());
  EXPECT_EQ(repaired.clock.now(), At(12));
  std::vector<PhaseTiming> records = timings->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Phase, kPhaseTimeQuery);
  EXPECT_EQ(records[1].Phase, kPhaseClockPrepare);
  EXPECT_TRUE(records[1].Succeeded);
}

TEST(AccountClock, PrepareWithAnEndedContextOrWithoutAClockReturnsTheContextsError) {
  ClockFixture f;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(testkit::IsError(f.clock.prepare(ctx), base::ErrCanceled));
  EXPECT_EQ(f.source->refreshes, 0);
  EXPECT_TRUE(testkit::IsError(prepareAccountTime(nullptr, ctx), base::ErrCanceled));
  EXPECT_TRUE(prepareAccountTime(nullptr, base::Context::Background()).ok());
}

// Two prepares at once on an unusable clock: one Refresh at a time, and the
// second finds the first one's bounds.
TEST(AccountClock, ConcurrentPreparesMakeOneRefreshAtATime) {
  ClockFixture f;
  f.source->hasReference = true;  // bound: unusable bounds are no time
  f.source->block = true;
  f.source->refreshGives = accountTimeBounds{At(10), At(12)};
  base::Error first, second;
  std::thread a([&] { first = f.clock.prepare(base::Context::Background()); });
  ASSERT_TRUE(f.source->entered.Wait(base::Context::Background()).ok());
  std::thread b([&] { second = f.clock.prepare(base::Context::Background()); });
  f.source->release.Notify();
  a.join();
  b.join();
  EXPECT_TRUE(first.ok()) << first;
  EXPECT_TRUE(second.ok()) << second;
  EXPECT_EQ(f.source->maxInFlight, 1);
  EXPECT_EQ(f.clock.now(), At(12));
}

TEST(AccountClock, AWaiterForTheProbeGivesUpWhenItsContextEnds) {
  ClockFixture f;
  f.source->hasReference = true;
  f.source->block = true;
  std::thread a([&] { (void)f.clock.prepare(base::Context::Background()); });
  ASSERT_TRUE(f.source->entered.Wait(base::Context::Background()).ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error err;
  std::thread b([&, c = ctx] { err = f.clock.prepare(c); });
  cancel();
  b.join();
  EXPECT_TRUE(testkit::IsError(err, base::ErrCanceled));
  f.source->release.Notify();
  a.join();
  EXPECT_EQ(f.source->refreshes, 1);
}

class RecordingTransport : public HTTPTransport {
 public:
  base::Result<HTTPResponse> RoundTrip(const base::Context&, HTTPRequest) override {
    ++sent;
    if (afterSend) afterSend();
    HTTPResponse r;
    r.status = 200;
    r.body = base::SecretBytes(base::AsBytes(std::string_view("{}")));
    return r;
  }
  int sent = 0;
  std::function<void()> afterSend;
};

// The account client's clock before its registry time client exists: no
// bounds, no reference, device time.
TEST(AccountClock, AMissingRegistryTimeClientLeavesTheClockOnDeviceTime) {
  auto source = std::make_shared<registryTimeSource>(nullptr);
  accountClock clock(source, [] { return kDevice; });
  EXPECT_TRUE(clock.prepare(base::Context::Background()).ok());
  EXPECT_EQ(clock.now(), kDevice);
  EXPECT_TRUE(base::Is(source->Refresh(base::Context::Background()),
                       cspregistryv2::ErrRegistryTimeUnavailable));
}

TEST(AccountTimeTransport, SendsOnlyWhileTheClockHasTime) {
  ClockFixture f;
  auto base = std::make_shared<RecordingTransport>();
  accountTimeTransport transport(base, [&] { return f.clock.now(); });

  auto sent = transport.RoundTrip(base::Context::Background(), HTTPRequest{});
  ASSERT_TRUE(sent) << sent.error();  // device time: sends
  EXPECT_EQ(base->sent, 1);

  f.source->Set({At(10), At(12)});
  base->afterSend = [&] { f.source->Lose(); };  // time lost while in flight
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(transport.RoundTrip(base::Context::Background(), HTTPRequest{})),
      ErrTimeUnavailable));
  EXPECT_EQ(base->sent, 2);

  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(transport.RoundTrip(base::Context::Background(), HTTPRequest{})),
      ErrTimeUnavailable));
  EXPECT_EQ(base->sent, 2);  // nothing sent without time
}

TEST(AccountMutex, LockContextNeverLeavesTheLockHeldOnAnError) {
  accountMutex mu;
  EXPECT_TRUE(testkit::IsError(mu.LockContext(nullptr), ErrServiceUnavailable));

  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(testkit::IsError(mu.LockContext(&ended), base::ErrCanceled));
  base::Context background;
  ASSERT_TRUE(mu.LockContext(&background).ok());  // still free

  // Held: a waiter gives up when its context ends.
  auto [waiting, stop] = base::WithCancel(base::Context::Background());
  base::Error err;
  std::thread waiter([&, c = waiting] { err = mu.LockContext(&c); });
  stop();
  waiter.join();
  EXPECT_TRUE(testkit::IsError(err, base::ErrCanceled));
  mu.Unlock();
  ASSERT_TRUE(mu.LockContext(&background).ok());  // the gave-up waiter left it free
  mu.Unlock();
}

TEST(AccountMutex, HandsTheLockToOneWaiterAtATime) {
  accountMutex mu;
  mu.Lock();
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  base::Context background;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      ASSERT_TRUE(mu.LockContext(&background).ok());
      int n = ++inside;
      most = std::max(most.load(), n);
      --inside;
      mu.Unlock();
    });
  mu.Unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 1);
}

}  // namespace
}  // namespace accountsignin
