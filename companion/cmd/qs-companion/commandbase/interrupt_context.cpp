#include "companion/cmd/qs-companion/commandbase/interrupt_context.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace commandbase {
namespace {

std::atomic<int> signalPipe{-1};
struct sigaction previousInt{}, previousTerm{};

void onSignal(int) {
  const int saved = errno;
  const int fd = signalPipe.load();
  if (fd >= 0) {
    const char one = 1;
    (void)!::write(fd, &one, 1);
  }
  errno = saved;
}

}  // namespace

base::Result<std::unique_ptr<interruptContext>> interruptContext::New(const base::Context& parent) {
  std::unique_ptr<interruptContext> ic(new interruptContext(parent));
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return base::Fail(base::Error::New("pipe2 failed"));
  ic->readEnd_ = platform::Fd(p[0]);
  ic->writeEnd_ = platform::Fd(p[1]);
  ic->stop_ = platform::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ic->stop_.valid()) return base::Fail(base::Error::New("eventfd failed"));
  int expected = -1;
  if (!signalPipe.compare_exchange_strong(expected, ic->writeEnd_.get()))
    return base::Fail(base::Error::New("interrupt context already installed"));
  struct sigaction action{};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &previousInt);
  ::sigaction(SIGTERM, &action, &previousTerm);
  ic->waiter_ =
      std::jthread([read = ic->readEnd_.get(), stop = ic->stop_.get(), cancel = ic->ctx_.cancel] {
        pollfd fds[2] = {{read, POLLIN, 0}, {stop, POLLIN, 0}};
        for (;;) {
          if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
          }
          if (fds[1].revents != 0) return;
          if (fds[0].revents != 0) {
            cancel(ErrInterrupted);
            return;
          }
        }
      });
  return ic;
}

interruptContext::~interruptContext() {
  if (signalPipe.load() == writeEnd_.get() && writeEnd_.valid()) {
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    signalPipe.store(-1);
  }
  if (stop_.valid()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
  }
  if (waiter_.joinable()) waiter_.join();
  ctx_.cancel();
}

}  // namespace commandbase
