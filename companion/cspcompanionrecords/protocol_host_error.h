// What a protocol host reports about a refused or failed connection, and the
// channel it reports on.
//
// The channel holds a fixed number of reports (the host's run limit); the
// host offers each report without waiting, and a report that finds the
// channel full is dropped, so a host nobody reads never blocks. The host
// closes the channel once it has ended and all its connection workers have
// finished; Receive then hands out what is still held and after that
// returns nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace cspcompanionrecords {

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
  explicit ProtocolHostErrors(std::size_t capacity = 16) : capacity_(capacity) {}
  ProtocolHostErrors(const ProtocolHostErrors&) = delete;
  ProtocolHostErrors& operator=(const ProtocolHostErrors&) = delete;

  // Keeps the report for a reader; false (dropped) when the channel is full
  // or closed. Never blocks.
  bool Offer(ProtocolHostError report) {
    std::lock_guard lock(mu_);
    if (closed_ || pending_.size() >= capacity_) return false;
    pending_.push_back(std::move(report));
    cv_.notify_one();
    return true;
  }

  // Waits for the next report; nothing once the channel is closed and empty.
  std::optional<ProtocolHostError> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pending_.empty() || closed_; });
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
  const std::size_t capacity_;
  std::deque<ProtocolHostError> pending_;  // at most capacity_
  bool closed_ = false;
};

}  // namespace cspcompanionrecords
