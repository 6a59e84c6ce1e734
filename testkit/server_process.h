// A server program a test starts for itself (a private X or audio server):
// standard input from /dev/null, standard output and standard error to
// /dev/null or a file, optionally one more descriptor handed over; in a
// process group of its own, so that nothing the test binary's runner does to
// its group reaches it and it is stopped on its own, by its process id; and
// with PR_SET_PDEATHSIG SIGKILL, so that it never outlives the test binary,
// even one killed outright. Only tests and benchmarks include this header.
//
// The death signal follows the thread that started the server: start it from
// a thread that lives as long as it does (the test's main thread, as
// GoogleTest and Google Benchmark run tests and fixtures there).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "testkit/spawned_program.h"

namespace testkit {

class ServerProcess : public ProcessGroupChild {
 public:
  struct Options {
    std::string output = "/dev/null";  // standard output and standard error (0600 when created)
    int passFd = -1;                   // handed to the server as descriptor `passAs`
    int passAs = -1;
  };

  // Starts argv[0] (a full path) with exactly `environment`. started() is
  // false when it could not start.
  ServerProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                const Options& options) {
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    const pid_t parent = ::getpid();
    // A report pipe: the child writes errno when exec fails, the close on exec
    // says it succeeded.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(report[0]);
      ::close(report[1]);
      return;
    }
    if (pid == 0) {
      // Only async-signal-safe calls until exec.
      ::close(report[0]);
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
      ::setpgid(0, 0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction byDefault{};
      byDefault.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &byDefault, nullptr);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
        Fail(report[1]);
      if (options.passFd >= 0) {
        // dup2 onto itself would keep the close-on-exec flag.
        const int passed = options.passFd == options.passAs
                               ? ::fcntl(options.passFd, F_SETFD, 0)
                               : ::dup2(options.passFd, options.passAs);
        if (passed < 0) Fail(report[1]);
      }
      ::execve(args[0], args.data(), env.data());
      Fail(report[1]);
    }
    ::close(report[1]);
    int code = 0;
    ssize_t n = 0;
    while ((n = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    Adopt(pid);
    if (n != 0) Reap();  // exec failed: started() is false
  }

 private:
  [[noreturn]] static void Fail(int report) {
    const int code = errno;
    (void)!::write(report, &code, sizeof code);
    ::_exit(127);
  }
};

}  // namespace testkit
