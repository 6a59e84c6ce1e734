#include "companion/internal/platform/child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>

#include "companion/internal/platform/child_start.h"
#include "companion/internal/platform/process_tree.h"
#include "companion/internal/platform/system_error.h"

namespace platform {
namespace {

// Starts every child on one thread that never ends, so that the kernel's
// parent-death signal (which follows the starting thread) only fires when
// the companion itself is gone. The jobs run one at a time, so one stack
// serves every child.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* spawner =
        new Spawner();  // never destroyed: its thread must outlive every child
    return *spawner;
  }

  // The children's stack; only for a job that Run runs.
  void* stack() const { return stack_; }
  static constexpr std::size_t kStackBytes = 64 * 1024;

  void Run(std::function<void()> job) {
    std::mutex doneMu;
    std::condition_variable doneCv;
    bool done = false;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([&] {
        job();
        std::lock_guard g(doneMu);
        done = true;
        doneCv.notify_all();
      });
    }
    cv_.notify_one();
    std::unique_lock lock(doneMu);
    doneCv.wait(lock, [&] { return done; });
  }

 private:
  Spawner() {
    // A guard page below the stack: an overflow faults instead of writing
    // into the companion's memory.
    const long page = ::sysconf(_SC_PAGESIZE);
    void* map = ::mmap(nullptr, kStackBytes + page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED || ::mprotect(map, page, PROT_NONE) != 0) {
      std::fprintf(stderr, "fatal: child spawner: no stack (errno %d)\n", errno);
      std::abort();
    }
    stack_ = static_cast<char*>(map) + page;
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  void* stack_ = nullptr;
};

std::expected<Fd, base::Error> OpenNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(LastSystemFailure("open"));
  return Fd(fd);
}

struct Pipe {
  Fd read, write;
};
std::expected<Pipe, base::Error> MakePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(LastSystemFailure("pipe2"));
  return Pipe{Fd(p[0]), Fd(p[1])};
}

std::expected<ChildExit, base::Error> FromInfo(const siginfo_t& info) {
  ChildExit e;
  if (info.si_code == CLD_EXITED) {
    e.exited = true;
    e.code = info.si_status;
  } else {
    e.signal = info.si_status;
  }
  return e;
}

}  // namespace

base::Error ChildExit::AsError() const {
  if (exited) {
    if (code == 0) return base::Error();
    return base::Error::New(fmt::format("exit status {}", code));
  }
  const char* name = ::sigabbrev_np(signal);
  return base::Error::New(fmt::format("signal: {}", name ? name : std::to_string(signal)));
}

std::expected<std::unique_ptr<Child>, base::Error> StartChild(const ChildSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return std::unexpected(ErrChildProgramRequired);
  std::unique_ptr<Child> child(new Child());
  Fd childEnds[3];
  Fd* ownerEnds[3] = {&child->stdin_, &child->stdout_, &child->stderr_};
  const ChildStream modes[3] = {spec.in, spec.out, spec.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == ChildStream::kGiven) {
      const int given = i == 0 ? spec.inFd : i == 1 ? spec.outFd : spec.errFd;
      const int copy = ::fcntl(given, F_DUPFD_CLOEXEC, 3);
      if (copy < 0) return std::unexpected(LastSystemFailure("fcntl"));
      childEnds[i] = Fd(copy);
      continue;
    }
    if (modes[i] == ChildStream::kDevNull) {
      auto null = OpenNull(i == 0 ? O_RDONLY : O_WRONLY);
      if (!null) return std::unexpected(null.error());
      childEnds[i] = std::move(*null);
      continue;
    }
    auto p = MakePipe();
    if (!p) return std::unexpected(p.error());
    childEnds[i] = std::move(i == 0 ? p->read : p->write);
    *ownerEnds[i] = std::move(i == 0 ? p->write : p->read);
  }
  auto failPipe = MakePipe();
  if (!failPipe) return std::unexpected(failPipe.error());

  std::vector<char*> argv, envp;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : spec.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  childstart::Plan plan;
  plan.parent = ::getpid();
  plan.failFd = failPipe->write.get();
  for (int i = 0; i < 3; ++i) plan.streams[i] = childEnds[i].get();
  plan.dir = spec.workingDirectory.empty() ? nullptr : spec.workingDirectory.c_str();
  plan.programFd = spec.programFd;
  plan.passFd = spec.passFd;
  plan.argv = argv.data();
  plan.envp = envp.data();

  pid_t pid = -1;
  int startErrno = 0;
  Spawner& spawner = Spawner::Get();
  spawner.Run([&] {
    pid = childstart::Start(plan, spawner.stack(), Spawner::kStackBytes);
    if (pid < 0) {
      startErrno = errno;
      return;
    }
    // Either side may run first; the group must exist before the owner can
    // signal it. EACCES (already exec'd) means the child did it itself.
    ::setpgid(pid, pid);
  });
  if (pid < 0) return std::unexpected(SystemFailure("clone", startErrno));
  child->pid_ = pid;
  failPipe->write.Close();
  for (auto& end : childEnds) end.Close();

  childstart::Failure failure{};
  std::size_t got = 0;
  for (;;) {
    ssize_t n =
        ::read(failPipe->read.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof failure) break;
  }
  if (got == sizeof failure) {
    (void)child->Reap();
    const int stage = failure.stage >= 0 && failure.stage < childstart::kStageCount
                          ? failure.stage
                          : childstart::kExecve;
    return std::unexpected(SystemFailure(childstart::kStageNames[stage], failure.code));
  }
  return child;
}

Child::~Child() {
  if (pid_ <= 0) return;
  {
    std::lock_guard lock(mu_);
    if (reaped_) return;
  }
  KillTree();
  (void)Reap();
}

std::expected<ChildExit, base::Error> Child::WaitExit() {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return exit_;
  }
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    // ECHILD: reaped meanwhile by Reap on another thread.
    std::lock_guard lock(mu_);
    if (reaped_) return exit_;
    return std::unexpected(LastSystemFailure("waitid"));
  }
  return FromInfo(info);
}

void Child::KillGroup() {
  std::lock_guard lock(mu_);
  // The unreaped leader keeps the group id taken, so this reaches our group
  // (or, when every member is gone, nobody).
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

void Child::KillTree() {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  // The leader stays alive, stopped, until what is below it is gone: its
  // orphans keep coming to it, and it starts nothing new meanwhile.
  ::kill(pid_, SIGSTOP);
  KillDescendants(pid_);
  ::kill(-pid_, SIGKILL);
}

std::expected<ChildExit, base::Error> Child::Reap() {
  // Wait first without the lock, so KillGroup stays available meanwhile.
  (void)WaitExit();
  std::lock_guard lock(mu_);
  if (reaped_) return exit_;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  exit_ = rc == 0 ? FromInfo(info) : std::unexpected(LastSystemFailure("waitid"));
  reaped_ = true;
  return exit_;
}

}  // namespace platform
