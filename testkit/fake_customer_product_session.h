// A GUI product session for the product window's account panel: it only
// records whether admission of new product connections is parked and whether
// it was closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "companion/cmd/qs-companion/companion_gui.h"

namespace testkit {

class FakeCustomerProductSession final : public qscompanion::customerGUIProductSession {
 public:
  void parkAdmission() override { parked = true; }
  void resumeAdmission() override {
    parked = false;
    {
      std::lock_guard lock(mu_);
      ++resumes_;
    }
    cv_.notify_all();
  }
  // Blocks until admission was resumed `n` times in all (each successful
  // account command resumes it once, as its last step).
  void AwaitResumes(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return resumes_ >= n; });
  }
  base::Error Close() override {
    closed = true;
    return {};
  }

  std::atomic<bool> parked = false;
  std::atomic<bool> closed = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int resumes_ = 0;
};

}  // namespace testkit
