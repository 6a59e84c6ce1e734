// A program run on a pseudo-terminal, as a person at a terminal runs it: the
// test types, waits for a text to appear in what the terminal shows, sends
// signals and reads the exit status. Only tests include this header.
//
//   testkit::TerminalSession::Options o;
//   o.argv = {QS_COMPANION_PROGRAM, "console"};
//   o.env = testkit::TerminalSession::EnvironmentWith({{"XDG_CACHE_HOME", dir}});
//   auto s = testkit::TerminalSession::Start(o);
//   ASSERT_TRUE(s->WaitFor("> "));
//   s->Type("q\n");
//   EXPECT_EQ(s->Wait(), 0);
//
// The program is the session leader of a new session whose controlling
// terminal is the pseudo-terminal (forkpty); standard input, output and error
// are the terminal unless Options redirect input or output to a file.
// Everything the terminal shows is kept: the program's output and the
// terminal's echo of what was typed. Waiting is on events (output arriving,
// the process ending, through a process descriptor) with a deadline only as
// the bound of a failing test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

class TerminalSession {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::vector<std::string> env;   // "NAME=value"; empty gives an empty environment
    std::string stdinPath;          // non-empty: standard input from this file
    std::string stdoutPath;         // non-empty: standard output to this file (created, 0600)
    std::string stderrPath;         // non-empty: standard error to this file (created, 0600)
  };

  static constexpr std::chrono::seconds kDeadline{60};

  // This process's environment with `overrides` set (a nullopt value removes
  // the name).
  static std::vector<std::string> EnvironmentWith(
      const std::map<std::string, std::optional<std::string>>& overrides);

  // Starts the program; null when forkpty fails (the error is printed).
  static std::unique_ptr<TerminalSession> Start(const Options& options);

  ~TerminalSession();  // kills the process group if still running, closes the terminal
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Writes `text` to the terminal as typed keys ("\x03" is Ctrl-C, "\x04"
  // Ctrl-D at the start of a line).
  void Type(std::string_view text);

  // Reads what the terminal shows until the output since `from` holds `text`;
  // false when the program's side closes or the deadline passes first.
  bool WaitFor(std::string_view text, std::size_t from = 0,
               std::chrono::milliseconds deadline = kDeadline);

  // Waits until the terminal's echo is `on` (the terminal mode as the
  // program set it, read on the controlling side), checking every 10 ms;
  // false when the deadline passes first.
  bool WaitForEcho(bool on, std::chrono::milliseconds deadline = kDeadline);

  // Everything shown so far.
  const std::string& Output() const { return output_; }

  // Sends `signal` to the program's process group.
  void Signal(int signal);

  // Waits for the program to end, reading what the terminal still shows,
  // and returns its exit status (128 + the signal number when a signal ended
  // it); nullopt when the deadline passes first.
  std::optional<int> Wait(std::chrono::milliseconds deadline = kDeadline);

  pid_t pid() const { return pid_; }

 private:
  TerminalSession(int master, pid_t pid, int pidfd) : master_(master), pid_(pid), pidfd_(pidfd) {}
  // Reads what is available within `wait`; false once the terminal closed.
  bool readSome(std::chrono::milliseconds wait);

  int master_;
  pid_t pid_;
  int pidfd_;
  bool closed_ = false;
  std::optional<int> status_;
  std::string output_;
};

}  // namespace testkit
