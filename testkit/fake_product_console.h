// Stand-ins for the product console and a bounded maintenance scope, as the
// native caller and its registry see them.
//
//   auto console = std::make_shared<testkit::FakeProductConsole>();
//   config.LocalConsole = console;
//   ... console->Targets() ... console->Text() ...
//
//   auto scope = std::make_shared<testkit::FakeMaintenanceScope>(end, now);
//   scope->Expire();  // Validate fails and Now gives the zero time from here on
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "companion/cmd/qs-companion/nativesession/product_console.h"

namespace testkit {

class FakeConsoleWriter final : public e2ee::LocalTextWriter {
 public:
  void WriteText(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_.emplace_back(text);
    cv_.notify_all();
  }
  std::vector<std::string> Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Waits until `text` has been written `count` times.
  void AwaitCount(const std::string& text, int count) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      int seen = 0;
      for (const auto& t : text_) seen += t == text;
      return seen >= count;
    });
  }
  int Count(const std::string& text) {
    std::lock_guard lock(mu_);
    int seen = 0;
    for (const auto& t : text_) seen += t == text;
    return seen;
  }
  // Waits until `text` has been written.
  void Await(const std::string& text) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      for (const auto& t : text_) {
        if (t == text) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> text_;
};

class FakeCalibrationOwner final : public nativesession::localCalibrationOwner {
 public:
  base::Error beginCore(const void*) override {
    ++begun;
    return beginErr;
  }
  void endCore(const void*) override { ++ended; }
  base::Error beginErr;
  std::atomic<int> begun{0}, ended{0};
};

class FakeProductConsole final : public nativesession::productConsole {
 public:
  void registerNativeControl(
      std::weak_ptr<nativesession::productNativeControlTarget> target) override {
    std::lock_guard lock(mu_);
    targets_.push_back(std::move(target));
  }
  void unregisterNativeControl(const nativesession::productNativeControlTarget* target) override {
    std::lock_guard lock(mu_);
    std::erase_if(targets_, [target](const auto& w) {
      auto t = w.lock();
      return !t || t.get() == target;
    });
  }
  std::shared_ptr<e2ee::LocalTextWriter> output() override { return writer; }
  nativesession::localCalibrationOwner* calibration() override {
    return withCalibration ? &calibrationOwner : nullptr;
  }

  // The registered targets still alive.
  std::vector<std::shared_ptr<nativesession::productNativeControlTarget>> Targets() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<nativesession::productNativeControlTarget>> out;
    for (const auto& w : targets_) {
      if (auto t = w.lock()) out.push_back(t);
    }
    return out;
  }

  std::shared_ptr<FakeConsoleWriter> writer = std::make_shared<FakeConsoleWriter>();
  bool withCalibration = false;
  FakeCalibrationOwner calibrationOwner;

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<nativesession::productNativeControlTarget>> targets_;
};

class FakeMaintenanceScope final : public nativesession::maintenanceScope {
 public:
  FakeMaintenanceScope(base::WallTime end, std::function<base::WallTime()> now)
      : end_(end), now_(std::move(now)) {}

  base::Error Validate() const override {
    if (expired_.load()) return ErrExpired;
    return base::Error();
  }
  base::WallTime Now() const override { return Validate() ? base::WallTime() : now_(); }
  base::WallTime End() const override { return end_; }

  void Expire() { expired_.store(true); }

  inline static const base::FixedError ErrExpired{
      "maintenance native scope expired or clock unavailable"};

 private:
  base::WallTime end_;
  std::function<base::WallTime()> now_;
  std::atomic<bool> expired_{false};
};

}  // namespace testkit
