// A seam between the system's send and the connection that called it, for
// tests that must land a Close at one exact moment of a write: after a send
// has taken bytes and before its caller sees the count.
//
// It replaces send for the whole test program (every call passes through to
// the system's), so exactly one source file of a test program includes it.
#pragma once

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <utility>

namespace cspcarrier::testing {

inline thread_local std::function<void(std::size_t taken)> afterSend;

// Keeps a hook armed until it goes: one its test never reached (a failed
// check before the send) must not run in a later test's send, with
// references into a frame that is gone.
class [[nodiscard]] ArmedSend {
 public:
  ArmedSend() = default;
  ArmedSend(const ArmedSend&) = delete;
  ArmedSend& operator=(const ArmedSend&) = delete;
  ~ArmedSend() { afterSend = nullptr; }
};

// Runs `hook` once, on this thread, right after its next send that takes at
// least one byte, with the number of bytes taken, unless the returned guard
// goes first.
inline ArmedSend AfterNextSend(std::function<void(std::size_t taken)> hook) {
  afterSend = std::move(hook);
  return {};
}

}  // namespace cspcarrier::testing

extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
  using Send = ssize_t (*)(int, const void*, size_t, int);
  static const Send system = reinterpret_cast<Send>(::dlsym(RTLD_NEXT, "send"));
  const ssize_t n = system(fd, buf, len, flags);
  if (n > 0 && cspcarrier::testing::afterSend) {
    const int saved = errno;
    auto hook = std::exchange(cspcarrier::testing::afterSend, nullptr);
    hook(static_cast<std::size_t>(n));
    errno = saved;
  }
  return n;
}
