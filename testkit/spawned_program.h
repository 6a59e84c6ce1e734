// A program started by a test with an environment of its own: standard input
// from /dev/null, standard output and standard error each to a pipe the test
// reads, to /dev/null or to a file, in its own process group, waited on
// through a process descriptor (an event, never a poll loop) and stopped by
// its process id. Only tests and benchmarks include this header.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

struct ProgramOutput {
  enum Kind { kPipe, kDiscard, kFile };
  Kind kind = kPipe;
  std::string path;  // kFile: created or truncated, mode 0600

  static ProgramOutput Pipe() { return ProgramOutput(); }
  static ProgramOutput Discard() {
    ProgramOutput out;
    out.kind = kDiscard;
    return out;
  }
  static ProgramOutput File(std::string path) {
    ProgramOutput out;
    out.kind = kFile;
    out.path = std::move(path);
    return out;
  }
};

// A started child that leads a process group of its own: waited on through
// a process descriptor (an event, never a poll loop) and stopped by its
// process id. What the programs and servers a test starts share.
class ProcessGroupChild {
 public:
  ProcessGroupChild(const ProcessGroupChild&) = delete;
  ProcessGroupChild& operator=(const ProcessGroupChild&) = delete;

  bool started() const { return pid_ > 0 && pidfd_ >= 0; }
  pid_t pid() const { return pid_; }
  // Readable once the child has ended (for a caller's poll).
  int exitFd() const { return pidfd_; }

  // Ends the process group by its id (SIGTERM, then SIGKILL after 10 s) and
  // reaps the child. Idempotent.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    pollfd p{pidfd_, POLLIN, 0};
    if (pidfd_ < 0 || ::poll(&p, 1, 10000) <= 0) ::kill(-pid_, SIGKILL);
    Reap();
  }

 protected:
  ProcessGroupChild() = default;
  ~ProcessGroupChild() {
    Stop();
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  // Takes on the child `pid` that has just been started.
  void Adopt(pid_t pid) {
    pid_ = pid;
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }
  // Waits for the child to end; its exit status, or -1 when it ended by a
  // signal or could not be waited for.
  int Reap() {
    const pid_t pid = pid_;
    pid_ = 0;
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
  int pidfd_ = -1;
};

class SpawnedProgram : public ProcessGroupChild {
 public:
  // Starts argv[0] (a full path) with exactly `environment` ("NAME=value").
  // started() is false when the start failed.
  SpawnedProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                 ProgramOutput out = ProgramOutput::Pipe(),
                 ProgramOutput err = ProgramOutput::Pipe()) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if (!Route(actions, 1, out, outPipe) || !Route(actions, 2, err, errPipe)) {
      posix_spawn_file_actions_destroy(&actions);
      CloseAll(outPipe, errPipe);
      return;
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    pid_t pid = 0;
    const bool spawned =
        ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (outPipe[1] >= 0) ::close(outPipe[1]);
    if (errPipe[1] >= 0) ::close(errPipe[1]);
    stdout_ = outPipe[0];
    stderr_ = errPipe[0];
    if (!spawned) return;
    Adopt(pid);
  }
  ~SpawnedProgram() {
    Stop();
    for (int fd : {stdout_, stderr_})
      if (fd >= 0) ::close(fd);
  }

  int stdoutFd() const { return stdout_; }
  int stderrFd() const { return stderr_; }

  // Closes the test's end of the standard output pipe: the program's next
  // write fails.
  void CloseStdout() {
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }

  // The next standard error line (without its newline), or nullopt at the
  // end of the output or when `timeout` passes first.
  std::optional<std::string> ReadErrorLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = errBuffer_.find('\n'); nl != std::string::npos) {
        std::string line = errBuffer_.substr(0, nl);
        errBuffer_.erase(0, nl + 1);
        errors_ += line + "\n";
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || stderr_ < 0) return std::nullopt;
      pollfd p{stderr_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(stderr_, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(stderr_);
        stderr_ = -1;
        if (errBuffer_.empty()) return std::nullopt;
        std::string rest;
        rest.swap(errBuffer_);
        errors_ += rest + "\n";
        return rest;
      }
      errBuffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Every standard error line read so far, each with its newline.
  const std::string& errors() const { return errors_; }

  // Reads the rest of standard error and waits up to `timeout` for the
  // program to end; its exit status, or -1 when it did not end in time (it
  // is then stopped) or ended by a signal.
  int Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (ReadErrorLine(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()))) {
    }
    if (!started()) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{exitFd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count()))) <= 0) {
      Stop();
      return -1;
    }
    return Reap();
  }

 private:
  static bool Route(posix_spawn_file_actions_t& actions, int fd, const ProgramOutput& to,
                    int (&pipeFds)[2]) {
    switch (to.kind) {
      case ProgramOutput::kPipe:
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        return posix_spawn_file_actions_adddup2(&actions, pipeFds[1], fd) == 0;
      case ProgramOutput::kDiscard:
        return posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0) == 0;
      case ProgramOutput::kFile:
        return posix_spawn_file_actions_addopen(&actions, fd, to.path.c_str(),
                                                O_WRONLY | O_CREAT | O_TRUNC, 0600) == 0;
    }
    return false;
  }
  static void CloseAll(int (&a)[2], int (&b)[2]) {
    for (int fd : {a[0], a[1], b[0], b[1]})
      if (fd >= 0) ::close(fd);
  }
  int stdout_ = -1;
  int stderr_ = -1;
  std::string errBuffer_;
  std::string errors_;
};

}  // namespace testkit
