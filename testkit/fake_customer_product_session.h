// A GUI product session for the product window and its account panel: it
// records whether admission of new product connections is parked and whether
// it was closed, and shows what a test gives it (a view, a console, a
// connection lifecycle, a direct LAN control). With a lifecycle, parking and
// resuming go through it, as the real session's do.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "companion/cmd/qs-companion/companion_gui.h"
#include "companion/cmd/qs-companion/connection_lifecycle.h"

namespace testkit {

class FakeCustomerProductSession final : public qscompanion::customerGUIProductSession {
 public:
  bool parkAdmission() override {
    bool changed = lifecycle_ ? lifecycle_->park() : !parked.load();
    parked = true;
    {
      std::lock_guard lock(mu_);
      ++parks_;
    }
    cv_.notify_all();
    return changed;
  }
  bool resumeAdmission() override {
    bool changed = lifecycle_ ? lifecycle_->resume() : parked.load();
    parked = false;
    {
      std::lock_guard lock(mu_);
      ++resumes_;
    }
    cv_.notify_all();
    return changed;
  }
  // Blocks until admission was resumed `n` times in all (each successful
  // account command resumes it once, as its last step).
  void AwaitResumes(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return resumes_ >= n; });
  }
  void AwaitParks(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return parks_ >= n; });
  }
  base::Error Close() override {
    closed = true;
    return {};
  }

  qscompanion::guiProductView View() override {
    std::lock_guard lock(mu_);
    qscompanion::guiProductView view = view_;
    view.Parked = lifecycle_ ? lifecycle_->isParked() : parked.load();
    return view;
  }
  std::shared_ptr<qscompanion::productConsole> console() override { return console_; }
  std::shared_ptr<qscompanion::connectionLifecycle> lifecycle() override { return lifecycle_; }
  std::shared_ptr<qscompanion::productLANControl> lanControl() override { return lan_; }

  // What the test shows through the session; set before the window runs.
  void SetView(qscompanion::guiProductView view) {
    std::lock_guard lock(mu_);
    view_ = std::move(view);
  }
  void SetConsole(std::shared_ptr<qscompanion::productConsole> console,
                  std::shared_ptr<qscompanion::connectionLifecycle> lifecycle,
                  std::shared_ptr<qscompanion::productLANControl> lan = nullptr) {
    console_ = std::move(console);
    lifecycle_ = std::move(lifecycle);
    lan_ = std::move(lan);
  }

  std::atomic<bool> parked = false;
  std::atomic<bool> closed = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int resumes_ = 0;
  int parks_ = 0;
  qscompanion::guiProductView view_;
  std::shared_ptr<qscompanion::productConsole> console_;
  std::shared_ptr<qscompanion::connectionLifecycle> lifecycle_;
  std::shared_ptr<qscompanion::productLANControl> lan_;
};

}  // namespace testkit
