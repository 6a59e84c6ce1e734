// Outside peers for the tests (openssl s_server, turnserver, python3 servers):
// a child process in its own process group with its standard input held open
// and its output read line by line under a deadline, stopped by its process
// id when the test ends. Only tests include this header.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/loopback_port.h"

extern char** environ;

namespace testkit {

class PeerProcess {
 public:
  // Starts `argv` (argv[0] a full path); its standard output and error go to
  // one pipe read by ReadLine. pid() is 0 when the start failed.
  explicit PeerProcess(const std::vector<std::string>& argv) { Start(argv, environ); }
  // The same with exactly `environment` ("NAME=value" texts) as its environment.
  PeerProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    Start(argv, envp.data());
  }
  // The same with the process's standard input and output on the given
  // descriptors (the caller keeps and closes them); ReadLine then reads its
  // standard error alone and WriteLine has nothing to write to.
  PeerProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
              int childInput, int childOutput) {
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    Start(argv, envp.data(), childInput, childOutput);
  }

 private:
  void Start(const std::vector<std::string>& argv, char* const* envp, int childInput = -1,
             int childOutput = -1) {
    int in[2] = {-1, -1}, out[2];
    if (childInput < 0 && ::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      if (in[0] >= 0) ::close(in[0]);
      if (in[1] >= 0) ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childInput >= 0 ? childInput : in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, childOutput >= 0 ? childOutput : out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (in[0] >= 0) ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }

 public:
  ~PeerProcess() {
    Stop();
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next output line (without its newline), or nullopt at the end of the
  // output or when `timeout` passes first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || stdout_ < 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) {
        if (buffer_.empty()) return std::nullopt;
        std::string rest;
        rest.swap(buffer_);
        return rest;
      }
      buffer_.append(chunk, std::size_t(n));
    }
  }

  // The first line containing `text`, reading up to `timeout`.
  std::optional<std::string> WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto line = ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now()))) {
      output_ += *line + "\n";
      if (line->find(text) != std::string::npos) return line;
    }
    return std::nullopt;
  }

  // The "name value" lines a program prints before the line `last` (as the
  // fake programs print their addresses before "ready"), each `timeout` at
  // most; lines without a space are skipped.
  std::map<std::string, std::string> ReadValuesUntil(std::string_view last,
                                                     std::chrono::milliseconds timeout) {
    std::map<std::string, std::string> printed;
    while (auto line = ReadLine(timeout)) {
      output_ += *line + "\n";
      if (*line == last) break;
      auto space = line->find(' ');
      if (space != std::string::npos) printed[line->substr(0, space)] = line->substr(space + 1);
    }
    return printed;
  }

  // Waits up to `timeout` for the process to end on its own (then kills it) and
  // returns its exit status (-1 when it did not exit normally). All its output
  // is kept in output().
  int Wait(std::chrono::milliseconds timeout) {
    while (auto line = ReadLine(timeout)) output_ += *line + "\n";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (pid_ > 0) {
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        Stop();
        return -1;
      }
      ::usleep(10000);
    }
    return -1;
  }

  // Writes `line` and a newline to the process's standard input; false when
  // it no longer reads it.
  bool WriteLine(std::string_view line) {
    ::signal(SIGPIPE, SIG_IGN);  // a process that has gone fails the write instead
    std::string text = std::string(line) + "\n";
    std::string_view rest = text;
    while (!rest.empty() && stdin_ >= 0) {
      ssize_t n = ::write(stdin_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      rest.remove_prefix(std::size_t(n));
    }
    return rest.empty();
  }
  // Ends the process's standard input.
  void CloseInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // SIGKILLs the process group by its id and reaps the process: a crash.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  // Ends the process group by its id and reaps the process.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status;
    for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10000);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = 0;
  }

  const std::string& output() const { return output_; }

  // Hands the read end of the output pipe to the caller (OutputDrain), which
  // then owns it; ReadLine then ends at once and Wait only waits for the
  // exit. -1 when it was taken already.
  int TakeOutput() {
    const int fd = stdout_;
    stdout_ = -1;
    return fd;
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::string output_;
};

// A TCP connection to 127.0.0.1:`port`, or -1.
inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace testkit
