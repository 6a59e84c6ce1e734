// A start-up progress tracker for tests: each attempt records every phase it
// takes, in order, and keeps the attempt's rules (phases 1 to 4 only, none
// once finished). Read the records after the calls returned.
//
//   auto tracker = std::make_shared<testkit::FakeStartupTracker>();
//   auto attempt = tracker->BeginFake([] {});
//   ... attempt->Phases() == std::vector<int>{1, 3, 2}
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspcompanionrecords/startup_progress.h"

namespace testkit {

class FakeStartupAttempt final : public cspcompanionrecords::StartupAttempt {
 public:
  explicit FakeStartupAttempt(std::function<void()> cancel) : cancel_(std::move(cancel)) {}

  void SetPhase(int phase) override {
    std::lock_guard lock(mu_);
    if (!pending_ || phase < 1 || phase > 4) return;
    phases_.push_back(phase);
  }
  base::Error Publish(const std::function<base::Error()>& step) override {
    std::lock_guard lock(mu_);
    if (!pending_) return base::ErrCanceled;
    pending_ = false;
    cancel_ = nullptr;
    published_ = true;
    return step();
  }
  // As the start-up display stopping the attempt: no longer pending, its
  // cancel function called (off the lock). False once it was not pending.
  bool Stop() {
    std::function<void()> cancel;
    {
      std::lock_guard lock(mu_);
      if (!pending_) return false;
      pending_ = false;
      cancel = std::move(cancel_);
    }
    if (cancel) cancel();
    return true;
  }
  bool Published() const {
    std::lock_guard lock(mu_);
    return published_;
  }
  bool Finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }
  void Finish() override {
    std::function<void()> observe;
    {
      std::lock_guard lock(mu_);
      pending_ = false;
      finished_ = true;
      cancel_ = nullptr;
      ++finishes_;
      observe = onFinish;
    }
    finishedCV_.notify_all();
    if (observe) observe();
  }
  // Waits until Finish was called `count` times in all (each of the
  // attempt's owners finishes it as it ends); false when `limit` passed first.
  bool WaitFinishes(std::size_t count,
                    std::chrono::milliseconds limit = std::chrono::minutes(1)) const {
    std::unique_lock lock(mu_);
    return finishedCV_.wait_for(lock, limit, [&] { return finishes_ >= count; });
  }
  // Called at each Finish, outside the attempt's lock (a recording test
  // sees when the run finishes it). Set before the attempt is in use.
  std::function<void()> onFinish;

  // Every phase taken, starting with 1.
  std::vector<int> Phases() const {
    std::lock_guard lock(mu_);
    return phases_;
  }
  int Phase() const {
    std::lock_guard lock(mu_);
    return phases_.back();
  }

 private:
  mutable std::mutex mu_;
  bool pending_ = true;
  bool published_ = false;
  bool finished_ = false;
  std::function<void()> cancel_;
  std::vector<int> phases_{1};
  std::size_t finishes_ = 0;
  mutable std::condition_variable finishedCV_;
};

class FakeStartupTracker final : public cspcompanionrecords::StartupTracker {
 public:
  std::shared_ptr<cspcompanionrecords::StartupAttempt> Begin(
      std::function<void()> cancel) override {
    return BeginFake(std::move(cancel));
  }
  // Begin with the fake's own type; null without a cancel function.
  std::shared_ptr<FakeStartupAttempt> BeginFake(std::function<void()> cancel) {
    if (!cancel) return nullptr;
    auto attempt = std::make_shared<FakeStartupAttempt>(std::move(cancel));
    std::lock_guard lock(mu_);
    latest_ = attempt;
    return attempt;
  }
  std::shared_ptr<FakeStartupAttempt> Latest() const {
    std::lock_guard lock(mu_);
    return latest_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<FakeStartupAttempt> latest_;
};

}  // namespace testkit
