// A fake of the Mobile host's process, for tests of the serve loop and its
// workers (the lane's fake is testkit::FakeMobileProductLane). Only tests
// include this header.
//
// FakeMobileProcess records every operation it is asked (`calls`), answers
// from plain members, and runs each direct run as a FakeDirectRun that the
// test drives: publish, connect, finish. Every wait of a test is on a
// condition variable (calls.wait, run(n)), never on a sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_product_process.h"
#include "companion/cmd/qs-companion/mobilelane/lane.h"

namespace mobilehost::testing {

inline constexpr std::chrono::seconds kFakeWait{20};

// A list of strings that tests wait on.
class waitedLog {
 public:
  void add(std::string entry) {
    {
      std::lock_guard lock(mu_);
      entries_.push_back(std::move(entry));
    }
    cv_.notify_all();
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::size_t count(std::string_view entry) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& e : entries_) n += e == entry;
    return n;
  }
  // Waits until `entry` has been added `times` times; false after kFakeWait.
  bool wait(std::string_view entry, std::size_t times = 1) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kFakeWait, [&] {
      std::size_t n = 0;
      for (const auto& e : entries_) n += e == entry;
      return n >= times;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// One direct run in progress, driven by the test.
class FakeDirectRun {
 public:
  FakeDirectRun(base::Context ctx, mobileDirectPublishCallback publish,
                mobileDirectConnectedCallback connected, MobileProductConnectionGuide guide)
      : ctx_(std::move(ctx)),
        publish_(std::move(publish)),
        connected_(std::move(connected)),
        guide(std::move(guide)) {}

  // The run's callbacks, called on the test's task as the product would.
  base::Error publish() { return publish_(); }
  base::Error connect() { return connected_(); }
  // Ends the run with `err`.
  void finish(base::Error err = base::Error()) {
    {
      std::lock_guard lock(state_->mu);
      state_->finished = true;
      state_->result = std::move(err);
    }
    state_->cv.notify_all();
  }
  // Whether the worker cancelled the run's context.
  bool cancelled() const { return ctx_.Done(); }
  bool waitCancelled() const { return ctx_.WaitFor(kFakeWait); }

  // The process side: waits for finish or the run context's end.
  // The context's callback holds the state it wakes, so a callback already
  // running when the wait ends never touches a run the test has dropped.
  base::Error await() {
    std::unique_lock lock(state_->mu);
    auto cb = ctx_.OnEnd([state = state_] {
      {
        std::lock_guard g(state->mu);
      }
      state->cv.notify_all();
    });
    state_->cv.wait(lock, [&] { return state_->finished || ctx_.Done(); });
    lock.unlock();
    cb.Detach();
    std::lock_guard again(state_->mu);
    return state_->finished ? state_->result : ctx_.Err();
  }

  const base::Context& context() const { return ctx_; }

 private:
  base::Context ctx_;
  mobileDirectPublishCallback publish_;
  mobileDirectConnectedCallback connected_;
  struct waitState {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    base::Error result;
  };
  std::shared_ptr<waitState> state_ = std::make_shared<waitState>();

 public:
  const MobileProductConnectionGuide guide;
};

inline MobileProductConnectionGuide fakeGuide(int n) {
  MobileProductConnectionGuide guide;
  guide.ConnectionInfo = base::Bytes{static_cast<std::uint8_t>(n)};
  guide.CopyText = "QS-LINK-JOIN-1:guide" + std::to_string(n);
  guide.authorizedAt = base::WallTime::FromUnixMillis(1'800'000'000'000);
  guide.expiresAt = base::WallTime::FromUnixMillis(1'800'000'000'000 + 8 * 3600 * 1000);
  return guide;
}

class FakeMobileProcess : public mobileProductProcess {
 public:
  waitedLog calls;

  // Answers; tests set them before the process is shared.
  base::Error activateError;
  base::Error resumeLANError;
  base::WallTime now = base::WallTime::FromUnixMillis(1'800'000'000'000);
  std::pair<std::string, base::WallTime> invitation;
  std::atomic<bool> detached{false};
  std::atomic<bool> detachInProgress{false};
  // Detach answer; echoes the payload when empty.
  std::function<base::Result<std::string>(std::string_view)> detach;
  // A login; returns at once with no error when empty.
  std::function<base::Error(const base::Context&, std::shared_ptr<cspcarrier::Conn>,
                            mobileLoginConsent, mobileLoginReadinessObserver)>
      login;
  // Prepares guide n (1, 2, ...) without waiting when true; else waits for
  // the context's end ("prepareDirect waiting" once it waits) and returns
  // `endedPreparation`'s error, or the context's when that is empty.
  std::atomic<bool> prepares{false};
  std::function<base::Error()> endedPreparation;
  std::atomic<int> prepareFailures{0};  // fail this many preparations first

  bool abandonPreparedDirect(const MobileProductConnectionGuide& guide) override {
    calls.add("abandonPreparedDirect " + guide.CopyText);
    return true;
  }
  base::Error activateMobileHost() override {
    calls.add("activateMobileHost");
    return activateError;
  }
  base::Error close() override {
    calls.add("close");
    return base::Error();
  }
  std::pair<std::string, base::WallTime> currentDirectInvitation() override { return invitation; }
  base::WallTime currentTime() override { return now; }
  base::Result<std::string> handleDetach(const base::Context&, std::string_view payload) override {
    calls.add("handleDetach " + std::string(payload));
    if (detach) return detach(payload);
    return std::string(payload);
  }
  bool invalidatePreparedDirectDetach(const base::Context&) override {
    calls.add("invalidatePreparedDirectDetach");
    return true;
  }
  bool mobileDetachInProgress() override { return detachInProgress.load(); }
  bool mobileDetached() override { return detached.load(); }
  void parkLAN() override { calls.add("parkLAN"); }
  base::Result<MobileProductConnectionGuide> prepareDirect(const base::Context& ctx) override {
    if (prepareFailures.load() > 0) {
      prepareFailures.fetch_sub(1);
      calls.add("prepareDirect failed");
      return base::Fail("prepare failed");
    }
    if (!prepares.load()) {
      calls.add("prepareDirect waiting");
      (void)ctx.WaitFor(std::chrono::hours(24));
      return base::Fail(endedPreparation ? endedPreparation() : ctx.Err());
    }
    int n = ++prepared_;
    calls.add("prepareDirect " + std::to_string(n));
    return fakeGuide(n);
  }
  base::Error publishDirectLocalGuide(const base::Context&, const MobileProductConnectionGuide&,
                                      const cspsessionhosts::ProductRunConfig&) override {
    return base::Error();
  }
  base::Error resumeLAN() override {
    calls.add("resumeLAN");
    return resumeLANError;
  }
  void retireDirectLocalGuide() override { calls.add("retireDirectLocalGuide"); }
  void retireMobileHost() override { calls.add("retireMobileHost"); }
  base::Error runDirect(const base::Context& ctx, mobileDirectConfirmationFactory,
                        mobileDirectPublishCallback publish,
                        mobileDirectConnectedCallback connected,
                        const MobileProductConnectionGuide& guide) override {
    auto run =
        std::make_shared<FakeDirectRun>(ctx, std::move(publish), std::move(connected), guide);
    {
      std::lock_guard lock(mu_);
      runs_.push_back(run);
    }
    cv_.notify_all();
    calls.add("runDirect " + guide.CopyText);
    return run->await();
  }
  base::Error runMobileLogin(const base::Context& ctx, std::shared_ptr<cspcarrier::Conn> connection,
                             mobileLoginConsent consent,
                             mobileLoginReadinessObserver ready) override {
    calls.add("runMobileLogin");
    if (login) return login(ctx, std::move(connection), std::move(consent), std::move(ready));
    return base::Error();
  }

  // The n-th direct run (1-based) once it has started; null after kFakeWait.
  std::shared_ptr<FakeDirectRun> run(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kFakeWait, [&] { return runs_.size() >= n; });
    return runs_.size() >= n ? runs_[n - 1] : nullptr;
  }
  std::size_t runCount() {
    std::lock_guard lock(mu_);
    return runs_.size();
  }

 private:
  std::atomic<int> prepared_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeDirectRun>> runs_;
};

}  // namespace mobilehost::testing
