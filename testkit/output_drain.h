// A process's output read continuously on a thread of the test, so that a
// program (and whatever shares its pipe) never blocks on a full pipe between
// the test's looks, however much it writes (a sanitizer report, say). The
// test waits for a line or reads the whole text at any time.
//
//   testkit::PeerProcess host(argv, environment);
//   testkit::OutputDrain output(host.TakeOutput());
//   ASSERT_TRUE(output.WaitFor("ready", 60s)) << output.Text();
//
// The thread ends at the pipe's end or when the drain is destroyed
// (whichever comes first), and the destructor joins it: a writer that keeps
// the pipe open past the test does not hold the test back.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace testkit {

class OutputDrain {
 public:
  // Reads `fd` (taken; closed by the destructor) from now on.
  explicit OutputDrain(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] { Read(); });
  }
  ~OutputDrain() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }
  OutputDrain(const OutputDrain&) = delete;
  OutputDrain& operator=(const OutputDrain&) = delete;

  // The first whole line from the start of the output containing `text`,
  // waiting up to `timeout` for it; nullopt when the output ended or the
  // time passed first.
  std::optional<std::string> WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      for (std::size_t at = text_.find(text); at != std::string::npos;
           at = text_.find(text, at + 1)) {
        const std::size_t end = text_.find('\n', at);
        if (end == std::string::npos) break;  // the line is not whole yet
        const std::size_t start = text_.rfind('\n', at);
        found = text_.substr(start == std::string::npos ? 0 : start + 1,
                             end - (start == std::string::npos ? 0 : start + 1));
        return true;
      }
      return ended_;
    });
    return found;
  }

  // Whether the output ended (every writer closed the pipe) within `timeout`.
  bool WaitForEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }

  // All the output so far.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  void Read() {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents != 0) return;  // destroyed: the text is no one's any more
      if (p[0].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      text_.append(chunk, std::size_t(n));
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  int fd_;
  int wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace testkit
