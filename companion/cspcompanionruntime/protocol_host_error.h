// What a protocol host reports about a refused or failed connection, and the
// channel it reports on.
//
// The host offers each report without waiting: a report reaches a reader
// that is waiting in Receive at that moment, and is dropped otherwise. The
// host closes the channel once it has ended and all its connection workers
// have finished; Receive then returns nothing, after any report already
// handed over.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace cspcompanionruntime {

struct ProtocolHostError {
  std::string Protocol;
  // One of "PRELOGIN_CAPACITY_REACHED", "LISTENER_UNAVAILABLE",
  // "PROTOCOL_REJECTED", "PASSWORD_REQUIRED", "PASSWORD_REJECTED",
  // "LAN_DISABLED", "JOIN_POLICY_UNAVAILABLE", "JOIN_FAILED", "LOGIN_FAILED",
  // "APPLICATION_ENDED", "RECONCILIATION_FAILED".
  std::string Code;
  base::Error Cause;  // may be no error
};

class ProtocolHostErrors {
 public:
  // Hands the report to a waiting reader; false (dropped) when none waits
  // or the channel is closed. Never blocks.
  bool Offer(ProtocolHostError report) {
    std::lock_guard lock(mu_);
    if (closed_ || pending_.size() >= waiting_) return false;
    pending_.push_back(std::move(report));
    cv_.notify_one();
    return true;
  }

  // Waits for the next report; nothing once the channel is closed.
  std::optional<ProtocolHostError> Receive() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return !pending_.empty() || closed_; });
    --waiting_;
    if (pending_.empty()) return std::nullopt;
    ProtocolHostError out = std::move(pending_.front());
    pending_.pop_front();
    return out;
  }

  // Ends every Receive; later offers are dropped. Further calls do nothing.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t waiting_ = 0;
  std::deque<ProtocolHostError> pending_;  // at most one per waiting reader
  bool closed_ = false;
};

}  // namespace cspcompanionruntime
