#include "companion/cmd/qs-companion/commandbase/startup_display.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/timer.h"
#include "companion/cmd/qs-companion/commandbase/startup_display_frames.h"
#include "companion/internal/platform/child_process.h"
#include "companion/internal/platform/fd.h"

extern char** environ;

namespace commandbase {

namespace {

const base::Error ErrRendererStream = base::Error::Fixed("startup display renderer stream failed");

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// One write(2) per call: the frame and its line feed go out in one write.
class fdWriter final : public base::Writer {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  base::IOResult Write(base::ByteView data) override {
    ssize_t n;
    do n = ::write(fd_, data.data(), data.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EPIPE) {
        // SIGPIPE is blocked on this thread; take the pending one.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec zero{};
        (void)sigtimedwait(&pipe, nullptr, &zero);
      }
      return {0, ErrRendererStream};
    }
    return {n, {}};
  }

 private:
  int fd_;
};

// The renderer's output, given up once `wake` is signalled: a renderer whose
// group was killed but whose stream some escaped process keeps open.
class fdReader final : public base::Reader {
 public:
  fdReader(int fd, int wake) : fd_(fd), wake_(wake) {}
  base::IOResult Read(base::MutableByteView buf) override {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return {0, ErrRendererStream};
      }
      if (fds[1].revents != 0) return {0, ErrRendererStream};
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {n, {}};
      if (n == 0) return {0, base::ErrEOF};
      if (errno != EINTR && errno != EAGAIN) return {0, ErrRendererStream};
    }
  }

 private:
  int fd_;
  int wake_;
};

class display : public std::enable_shared_from_this<display> {
 public:
  display(const base::Context& run, std::shared_ptr<Tracker> tracker,
          nativepackage::VerifiedProductNativePackage verified, base::ContinuousClock& clock)
      : scope_(base::WithCancel(run)),
        tracker_(std::move(tracker)),
        verified_(std::move(verified)),
        clock_(clock) {}

  // Arms the first tick before the driver task runs, so the ticks count
  // from the display's start.
  void Arm() {
    std::weak_ptr<display> weak = weak_from_this();
    onEnd_ = scope_.ctx.OnEnd([weak] {
      if (auto self = weak.lock()) self->wake();
    });
    arm();
  }

  void Run();

  // Ends the display and waits for the driver, at most 2 s.
  void StopAndWait() {
    scope_.cancel();
    auto [bounded, cancel] = base::WithTimeout(base::Context::Background(), kStartupDisplayStopWait,
                                               base::SystemContinuousClock());
    (void)ended_.Wait(bounded);
    cancel();
  }

 private:
  void wake() {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }

  // The tick: the callback only wakes the driver and arms the next one.
  void arm() {
    std::weak_ptr<display> weak = weak_from_this();
    std::lock_guard lock(mu_);
    if (stopped_) return;
    timer_ = clock_.Timers().After(kStartupDisplayTick, [weak] {
      if (auto self = weak.lock()) {
        self->wake();
        self->arm();
      }
    });
  }

  bool startRenderer();
  void readStops(std::shared_ptr<platform::Child> child, platform::Fd out,
                 std::shared_ptr<platform::Fd> wakeFd);

  base::CancelableContext scope_;
  const std::shared_ptr<Tracker> tracker_;
  const nativepackage::VerifiedProductNativePackage verified_;
  base::ContinuousClock& clock_;
  base::Signal ended_;

  // Guards only the flags and the timer handle; never held across I/O.
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool readerEnded_ = false;
  bool stopped_ = false;
  base::Timer timer_;

  // Owned by the driver task alone.
  platform::Fd in_;
  std::thread reader_;
  base::ContextCallback killer_;
  base::ContextCallback streamBound_;
  base::ContextCallback onEnd_;
};

bool display::startRenderer() {
  auto again =
      nativepackage::verifyProductNativePackage(verified_.manifestPath, verified_.expectedHash);
  if (!again || again->consentDialog != verified_.consentDialog) return false;
  auto wakeFd = std::make_shared<platform::Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd->valid()) return false;

  platform::ChildSpec spec;
  spec.argv = {verified_.consentDialog, "--startup-progress"};
  spec.environment = currentEnvironment();
  spec.in = spec.out = platform::ChildStream::kPipe;
  spec.err = platform::ChildStream::kDevNull;
  auto started = platform::StartChild(spec);
  if (!started) return false;
  std::shared_ptr<platform::Child> child = std::move(*started);

  // Ending the display kills the whole group (on the workers, as every
  // clean-up runs) and bounds the wait for its streams.
  std::weak_ptr<platform::Child> weakChild = child;
  killer_ = scope_.ctx.OnEndOnWorkers([weakChild] {
    if (auto c = weakChild.lock()) c->KillGroup();
  });
  std::weak_ptr<platform::Fd> weakWake = wakeFd;
  streamBound_ = scope_.ctx.OnEnd([weakWake] {
    base::SystemContinuousClock().Timers().After(kStartupDisplayStreamWait, [weakWake] {
      if (auto fd = weakWake.lock()) {
        const std::uint64_t one = 1;
        (void)!::write(fd->get(), &one, sizeof one);
      }
    });
  });

  in_ = std::move(child->stdinPipe());
  platform::Fd out = std::move(child->stdoutPipe());
  reader_ = std::thread([self = shared_from_this(), child, out = std::move(out), wakeFd]() mutable {
    self->readStops(std::move(child), std::move(out), std::move(wakeFd));
  });
  return true;
}

void display::readStops(std::shared_ptr<platform::Child> child, platform::Fd out,
                        std::shared_ptr<platform::Fd> wakeFd) {
  fdReader source(out.get(), wakeFd->get());
  StopFrameReader frames(source);
  for (int i = 0; i < kStartupDisplayMaxStops; ++i) {
    auto id = ReadDisplayStop(frames);
    if (!id) break;
    (void)tracker_->Stop(*id);
  }
  scope_.cancel();
  (void)child->WaitExit();
  // As a job closes: whatever the renderer left in its group goes with it.
  child->KillGroup();
  (void)child->Reap();
  std::lock_guard lock(mu_);
  readerEnded_ = true;
  cv_.notify_all();
}

void display::Run() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  Snapshot last;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return woken_ || readerEnded_ || scope_.ctx.Done(); });
      if (readerEnded_ || scope_.ctx.Done()) break;
      woken_ = false;
    }
    const Snapshot now = tracker_->Snapshot(clock_.Now());
    if (!reader_.joinable()) {
      if (!now.Visible) continue;
      if (!startRenderer()) break;
    }
    if (now != last) {
      fdWriter w(in_.get());
      if (WriteDisplayState(w, now, "de")) break;
      last = now;
    }
  }
  in_.Close();
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    timer_.Stop();
  }
  scope_.cancel();
  onEnd_.Detach();
  // Bounded: the group is killed and its streams are given up after 1 s.
  if (reader_.joinable()) reader_.join();
  killer_.Detach();
  streamBound_.Detach();
  ended_.Notify();
}

}  // namespace

std::function<void()> startProductStartupDisplay(
    const base::Context& run, std::shared_ptr<Tracker> tracker,
    const nativepackage::VerifiedProductNativePackage& verified, base::ContinuousClock& clock) {
  if (!tracker || verified.consentDialog.empty()) return [] {};
  auto d = std::make_shared<display>(run, std::move(tracker), verified, clock);
  d->Arm();
  // The driver owns itself: the stop function may return (after 2 s) before
  // a task that is still waiting for a renderer's streams.
  std::thread([d] { d->Run(); }).detach();
  return [d] { d->StopAndWait(); };
}

}  // namespace commandbase
