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
  void add(std::string entry);
  std::vector<std::string> all() const;
  std::size_t count(std::string_view entry) const;
  // Waits until `entry` has been added `times` times; false after kFakeWait.
  bool wait(std::string_view entry, std::size_t times = 1) const;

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
  void finish(base::Error err = base::Error());
  // Whether the worker cancelled the run's context.
  bool cancelled() const { return ctx_.Done(); }
  bool waitCancelled() const { return ctx_.WaitFor(kFakeWait); }

  // The process side: waits for finish or the run context's end.
  // The context's callback holds the state it wakes, so a callback already
  // running when the wait ends never touches a run the test has dropped.
  base::Error await();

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

MobileProductConnectionGuide fakeGuide(int n);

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

  bool abandonPreparedDirect(const MobileProductConnectionGuide& guide) override;
  base::Error activateMobileHost() override;
  base::Error close() override;
  std::pair<std::string, base::WallTime> currentDirectInvitation() override { return invitation; }
  base::WallTime currentTime() override { return now; }
  base::Result<std::string> handleDetach(const base::Context&, std::string_view payload) override;
  bool invalidatePreparedDirectDetach(const base::Context&) override;
  bool mobileDetachInProgress() override { return detachInProgress.load(); }
  bool mobileDetached() override { return detached.load(); }
  void parkLAN() override;
  base::Result<MobileProductConnectionGuide> prepareDirect(const base::Context& ctx) override;
  base::Error publishDirectLocalGuide(const base::Context&, const MobileProductConnectionGuide&,
                                      const cspsessionhosts::ProductRunConfig&) override;
  base::Error resumeLAN() override;
  void retireDirectLocalGuide() override;
  void retireMobileHost() override;
  base::Error runDirect(const base::Context& ctx, mobileDirectConfirmationFactory,
                        mobileDirectPublishCallback publish,
                        mobileDirectConnectedCallback connected,
                        const MobileProductConnectionGuide& guide) override;
  base::Error runMobileLogin(const base::Context& ctx, std::shared_ptr<cspcarrier::Conn> connection,
                             mobileLoginConsent consent,
                             mobileLoginReadinessObserver ready) override;

  // The n-th direct run (1-based) once it has started; null after kFakeWait.
  std::shared_ptr<FakeDirectRun> run(std::size_t n);
  std::size_t runCount();

 private:
  std::atomic<int> prepared_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeDirectRun>> runs_;
};

}  // namespace mobilehost::testing
