#include "platformhost/message_box.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

extern char** environ;

namespace platformhost {
namespace {

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

void ToStandardError(const std::string& title, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  std::fflush(stderr);
}

class ZenityQuestion : public MessageBox::Question {
 public:
  explicit ZenityQuestion(pid_t pid) : pid_(pid) {}
  ~ZenityQuestion() override {
    Close();
    Wait();
  }
  pid_t pid() const override { return pid_; }
  bool Wait() override {
    // Waits without reaping, so that Close never signals a reused id: the
    // process id stays taken until it is reaped under the lock below.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    if (!reaped_) {
      status_ = WaitFor(pid_);
      reaped_ = true;
    }
    return status_ >= 0 && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(pid_, SIGTERM);
  }

 private:
  const pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace

ZenityMessageBox::ZenityMessageBox(std::vector<std::string> environment)
    : environment_(std::move(environment)) {
  for (const auto& e : environment_) {
    if ((e.rfind("DISPLAY=", 0) == 0 && e.size() > 8) ||
        (e.rfind("WAYLAND_DISPLAY=", 0) == 0 && e.size() > 16))
      desktop_ = true;
  }
}

pid_t ZenityMessageBox::Spawn(const std::vector<std::string>& argv) const {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment_) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // zenity is looked up on the PATH of this process.
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return 0;
  return pid;
}

void ZenityMessageBox::ShowError(const std::string& title, const std::string& text) {
  if (desktop_) {
    // Only OK (status 0) shows that the box was seen: zenity also ends with
    // 1, the status of a closed box, when it cannot open the display at all.
    pid_t pid = Spawn({"zenity", "--error", "--no-markup", "--title", title, "--text", text});
    if (pid != 0) {
      int status = WaitFor(pid);
      if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    }
  }
  ToStandardError(title, text);
}

base::Result<std::unique_ptr<MessageBox::Question>> ZenityMessageBox::Ask(const std::string& title,
                                                                          const std::string& text) {
  if (!desktop_) return base::Fail("no desktop for a question box");
  pid_t pid = Spawn({"zenity", "--question", "--no-markup", "--title", title, "--text", text});
  if (pid == 0) return base::Fail("zenity could not be started");
  return std::unique_ptr<Question>(new ZenityQuestion(pid));
}

MessageBox& DesktopMessageBox() {
  static ZenityMessageBox box([] {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    return environment;
  }());
  return box;
}

}  // namespace platformhost
