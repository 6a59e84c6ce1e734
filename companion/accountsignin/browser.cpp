#include "companion/accountsignin/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "companion/accountsignin/browser_testing.h"
#include "companion/accountsignin/dpop.h"

extern char** environ;

namespace accountsignin {
namespace {

// xdg-open hands the URL over and exits within this; an opener still running
// after it (a browser started directly) has been started.
constexpr base::Duration kOpenerWait = std::chrono::seconds(2);

// The wait status offered for an opener reaped elsewhere (SIGCHLD ignored):
// its outcome is unknown, which reads as a failure.
constexpr int kUnknownStatus = -1;

// Reaps every opener of the process on one task of its own, so a caller can
// stop waiting for its opener without leaving a zombie and without a thread
// per call. Each opener is watched through a pidfd and collected with
// WNOHANG once it has exited; its wait status goes to the caller's slot,
// which drops it when the caller has stopped waiting.
class OpenerReaper {
 public:
  // Never destroyed: its task may still watch an opener at exit.
  static OpenerReaper& Get() {
    static OpenerReaper* reaper = new OpenerReaper();
    return *reaper;
  }

  // Takes over reaping `pid`, a child of this process not yet waited for.
  void Watch(pid_t pid, base::OneSlot<int> exited) {
    int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    {
      std::lock_guard lock(mu_);
      openers_.push_back(Opener{pid, pidfd, std::move(exited)});
    }
    Wake();
  }

  // No error once `pid` is reaped (or was never watched); ctx.Err() if ctx
  // ends first.
  base::Error AwaitReaped(pid_t pid, const base::Context& ctx) {
    std::shared_ptr<base::Signal> reaped;
    {
      std::lock_guard lock(mu_);
      for (const Opener& o : openers_)
        if (o.pid == pid) reaped = o.reaped;
    }
    return reaped ? reaped->Wait(ctx) : base::Error();
  }

 private:
  struct Opener {
    pid_t pid;
    int pidfd;  // -1 where the kernel offers no pidfd
    base::OneSlot<int> exited;
    std::shared_ptr<base::Signal> reaped = std::make_shared<base::Signal>();
  };

  OpenerReaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { Run(); }).detach();
  }

  void Wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void Run() {
    for (;;) {
      std::vector<pollfd> fds{{wake_, POLLIN, 0}};
      bool unwatched = wake_ < 0;  // without the eventfd a new opener is not told
      {
        std::lock_guard lock(mu_);
        for (const Opener& o : openers_) {
          if (o.pidfd >= 0)
            fds.push_back({o.pidfd, POLLIN, 0});
          else
            unwatched = true;
        }
      }
      // What cannot be watched is looked at once a second.
      (void)::poll(fds.data(), fds.size(), unwatched ? 1000 : -1);
      std::uint64_t count;
      (void)!::read(wake_, &count, sizeof count);
      Collect();
    }
  }

  void Collect() {
    std::vector<std::pair<Opener, int>> done;
    {
      std::lock_guard lock(mu_);
      for (auto it = openers_.begin(); it != openers_.end();) {
        int status = 0;
        pid_t r = ::waitpid(it->pid, &status, WNOHANG);
        if (r == it->pid || (r < 0 && errno == ECHILD)) {
          done.emplace_back(std::move(*it), r == it->pid ? status : kUnknownStatus);
          it = openers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& [opener, status] : done) {
      if (opener.pidfd >= 0) ::close(opener.pidfd);
      opener.exited.Offer(status);
      opener.reaped->Notify();
    }
  }

  const int wake_;
  std::mutex mu_;
  std::vector<Opener> openers_;  // guarded by mu_
};

}  // namespace

base::Error openSystemBrowser(std::string_view authorizationEndpoint, std::string_view url,
                              const std::string& program) {
  return browser_testing::openSystemBrowserWithin(authorizationEndpoint, url, program, kOpenerWait);
}

namespace browser_testing {

base::Error openSystemBrowserWithin(std::string_view authorizationEndpoint, std::string_view url,
                                    const std::string& program, base::Duration wait) {
  if (!exactHTTPSURL(authorizationEndpoint) || url.size() <= authorizationEndpoint.size() ||
      !url.starts_with(authorizationEndpoint) || url[authorizationEndpoint.size()] != '?' ||
      !std::all_of(url.begin(), url.end(), [](char c) { return c > 0x20 && c < 0x7f; }))
    return ErrAuthenticationRejected;
  std::string arg0 = program;
  std::string arg1(url);
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
    return ErrServiceUnavailable;
  base::OneSlot<int> exited;
  OpenerReaper::Get().Watch(pid, exited);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), wait,
                                         base::SystemContinuousClock());
  auto status = exited.Take(ctx);
  cancel();
  // Still running after the wait: started (the reaper collects it later).
  if (!status) return base::Error();
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return ErrServiceUnavailable;
  return base::Error();
}

base::Error awaitOpenerReaped(pid_t pid, const base::Context& ctx) {
  return OpenerReaper::Get().AwaitReaped(pid, ctx);
}

}  // namespace browser_testing
}  // namespace accountsignin
