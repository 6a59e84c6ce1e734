// An owned file descriptor.
//
// Fd closes its descriptor when destroyed; it is move-only, so exactly one owner
// holds each descriptor. Close() reports the close error for callers that must
// know a write reached the file (after fsync the error is informational).
#pragma once

#include <utility>

#include "base/error.h"

namespace platform {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }

  // Closes the descriptor (no-op when none is held). The descriptor is gone
  // afterwards even when close reports an error.
  base::Error Close();

 private:
  int fd_ = -1;
};

}  // namespace platform
