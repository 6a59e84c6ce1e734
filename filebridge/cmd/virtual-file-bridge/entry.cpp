#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "filebridge/cmd/virtual-file-bridge/program.h"

namespace virtualfilebridge {
namespace {

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Ends `cancel` at the first SIGINT, until Release. SIGINT is blocked in
// every thread (before any is started) and read from a signalfd.
class Interrupts {
 public:
  explicit Interrupts(base::CancelFunc cancel) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sfd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this, cancel] {
      pollfd fds[2] = {{sfd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) {
          cancel();
          return;
        }
      }
    });
  }
  ~Interrupts() { Release(); }
  void Release() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(sfd_);
    ::close(stop_);
  }

 private:
  int sfd_ = -1;
  int stop_ = -1;
  std::thread thread_;
};

}  // namespace

int Main(int argc, char** argv) {
  // A helper that died is a failed write, not the end of the bridge.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string program = argc > 0 ? argv[0] : "qs-virtual-file-bridge";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = ParseOptions(args);
  if (!options) {
    if (base::Is(options.error(), ErrHelpRequested)) {
      Print(Usage(program));
      return 0;
    }
    Print(options.error().Message() + "\n" + Usage(program));
    return 2;
  }
  if (options->Config.empty() || options->Helper.empty() || options->Helper.front() != '/') {
    Print(std::string(ErrUsage.Message()) + "\n");
    return 2;
  }
  base::Error err;
  if (!options->Watch) {
    err = run(options->Config, options->Helper);
  } else {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Interrupts interrupts(cancel);
    err = watchOffers(ctx, options->Config, options->Helper, kWatchInterval);
    interrupts.Release();
    cancel();
  }
  if (err) {
    Print("virtual file bridge: " + err.Message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace virtualfilebridge
