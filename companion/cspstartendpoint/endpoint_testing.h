// Test support for the start endpoint (tests and benchmarks only): a
// presenter whose phone the test scripts, and a counter to wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "companion/cspstartendpoint/presenter.h"

namespace cspstartendpoint::testing_util {

// Counts events; Await waits (a watchdog bound, not a timing check) until at
// least `n` have happened.
class EventCount {
 public:
  void Add() {
    {
      std::lock_guard lock(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  bool Await(int n, std::chrono::seconds watchdog = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, watchdog, [&] { return n_ >= n; });
  }
  int Count() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Records every prompt it is given and runs `script` (when set) on it, on the
// prompt loop's task; `presented` counts the calls that returned.
class ScriptedPresenter final : public Presenter {
 public:
  using Script = std::function<base::Result<cspstartapi::Record>(const base::Context&,
                                                                 const cspstartapi::LocalPrompt&)>;
  base::Result<cspstartapi::Record> Present(const base::Context& ctx,
                                            const cspstartapi::LocalPrompt& prompt) override {
    Script s;
    {
      std::lock_guard lock(mu_);
      prompts_.push_back(prompt);
      s = script_;
    }
    entered.Add();
    auto r = s ? s(ctx, prompt) : base::Result<cspstartapi::Record>(base::Fail("not settled"));
    presented.Add();
    return r;
  }
  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  std::vector<cspstartapi::LocalPrompt> Prompts() {
    std::lock_guard lock(mu_);
    return prompts_;
  }
  EventCount entered;
  EventCount presented;

 private:
  std::mutex mu_;
  Script script_;
  std::vector<cspstartapi::LocalPrompt> prompts_;
};

}  // namespace cspstartendpoint::testing_util
