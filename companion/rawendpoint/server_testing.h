// Test support (tests only): tells a test when a server's serving loop waits
// without making progress of its own, so a test that checks that something
// does not happen waits for the point after which it cannot.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "companion/rawendpoint/server.h"

namespace rawendpoint {

class ServerTestPeer {
 public:
  static void OnWait(Server& s, ServeWaitObserver f) { s.onWait_ = std::move(f); }
  static void OnWait(DirectServer& s, ServeWaitObserver f) { s.onWait_ = std::move(f); }
};

// Records a serving loop's waits in order.
class ServeWaits {
 public:
  struct Wait {
    ServeWait why;
    std::size_t inUse;
    bool operator==(const Wait&) const = default;
  };
  template <typename S>
  void Watch(S& server) {
    ServerTestPeer::OnWait(server, [this](ServeWait why, std::size_t inUse) {
      std::lock_guard g(mu_);
      waits_.push_back({why, inUse});
      cv_.notify_all();
    });
  }
  // The next wait not yet taken; none when none comes within `timeout`
  // (the bound only ends a failing test).
  std::optional<Wait> Next(base::Duration timeout = std::chrono::seconds(10)) {
    std::unique_lock g(mu_);
    if (!cv_.wait_for(g, timeout, [&] { return taken_ < waits_.size(); })) return std::nullopt;
    return waits_[taken_++];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Wait> waits_;
  std::size_t taken_ = 0;
};

inline void PrintTo(const ServeWaits::Wait& w, std::ostream* os) {
  *os << (w.why == ServeWait::kSlot ? "slot wait" : "expired") << " with " << w.inUse << " in use";
}

}  // namespace rawendpoint
