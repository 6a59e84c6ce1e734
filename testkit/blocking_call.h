// A call run on a thread of its own, for tests that check that a call blocks
// until something ends it: Blocks() waits until the call has either returned
// (false) or put its thread to sleep in the kernel (true), so the check holds
// however late the thread was scheduled, with no time allowed for it.
//
//   testkit::BlockingCall read([&] { return conn->Read(buf); });
//   EXPECT_TRUE(read.Blocks());
//   conn->Close();
//   EXPECT_TRUE(base::Is(read.Get().err, ErrConnClosed));
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>

namespace testkit {

template <typename F>
class BlockingCall {
 public:
  using Result = std::invoke_result_t<F&>;

  explicit BlockingCall(F call)
      : result_(std::async(std::launch::async, [this, call = std::move(call)]() mutable {
          tid_.store(::gettid());
          return call();
        })) {}

  // True once the thread sleeps in the kernel without having returned; false
  // when the call returned first (or, as a bound only for a failing test,
  // after 10 s of neither).
  bool Blocks() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
      if (Returned()) return false;
      pid_t tid = tid_.load();
      if (tid != 0 && Sleeping(tid)) return !Returned();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  bool Returned() const {
    return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  Result Get() { return result_.get(); }

 private:
  // State S (interruptible) or D (uninterruptible) in /proc: waiting, not
  // running or runnable.
  static bool Sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    std::getline(stat, text);
    std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    char state = text[close + 2];
    return state == 'S' || state == 'D';
  }

  std::atomic<pid_t> tid_{0};
  std::future<Result> result_;
};

}  // namespace testkit
