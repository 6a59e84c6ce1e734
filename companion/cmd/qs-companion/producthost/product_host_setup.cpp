#include "companion/cmd/qs-companion/producthost/product_host_setup.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "companion/cmd/qs-companion/commandbase/console_io.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/commandbase/startup_display.h"
#include "companion/cmd/qs-companion/commandbase/startup_progress.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/cmd/qs-companion/producthost/product_host_command.h"
#include "companion/cmd/qs-companion/producthost/product_host_loop.h"
#include "companion/cmd/qs-companion/producthost/product_host_run.h"
#include "companion/cmd/qs-companion/productlan/product_lan_control.h"
#include "companion/portableroot/portableroot.h"
#include "mediaworker/continuous/clock.h"

namespace producthost {
namespace {

sigset_t HostSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The one task that takes the run's signals (blocked in every thread, see
// blockProductHostSignals): the first cancels ctx and wakes the prompts;
// later ones are taken and dropped until Stop.
class signalWaiter final : public productHostSignals {
 public:
  signalWaiter()
      : ctx_(base::WithCancel(base::Context::Background())),
        wake_(::eventfd(0, EFD_CLOEXEC)),
        thread_([this] { run(); }) {}
  ~signalWaiter() override { Stop(); }
  signalWaiter(const signalWaiter&) = delete;
  signalWaiter& operator=(const signalWaiter&) = delete;

  const base::Context& ctx() const override { return ctx_.ctx; }

  base::Error WaitInput(const commandbase::LineReader& reader) const override {
    while (!reader.Buffered()) {
      if (ctx_.ctx.Done()) return ctx_.ctx.Err();
      pollfd fds[2] = {{reader.fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
      const int n = ::poll(fds, wake_ >= 0 ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (fds[1].revents != 0 || ctx_.ctx.Done()) return ctx_.ctx.Err();
      if (n > 0) return {};
    }
    return {};
  }

  void Stop() override {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    (void)pthread_kill(thread_.native_handle(), SIGHUP);
    thread_.join();
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
  }

 private:
  void run() {
    const sigset_t set = HostSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (stopping_.load()) return;
      ctx_.cancel();
      const std::uint64_t one = 1;
      if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    }
  }

  base::CancelableContext ctx_;
  int wake_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class programSetup final : public productHostSetup {
 public:
  explicit programSetup(instancelease::canonicalInstanceLease* lease) : lease_(lease) {}

  std::unique_ptr<productHostSignals> armSignals() override {
    return std::make_unique<signalWaiter>();
  }
  base::Result<nativepackage::VerifiedProductNativePackage> verifyPackage(
      const std::string& manifest, const std::string& artifactSet) override {
    return nativepackage::verifyProductNativePackage(manifest, artifactSet);
  }
  base::Result<std::string> packageRoot() override { return portableroot::Current(); }
  base::Result<std::unique_ptr<commandbase::runningCompanion>> openCompanion(
      const std::string& root, commandbase::localCompanionOptions options) override {
    return commandbase::openLocalCompanion(root, std::move(options));
  }
  base::Error closeCompanion(commandbase::runningCompanion& companion) override {
    return companion.Close();
  }
  bool setParkedYield(instancelease::ParkedYieldHook hook) override {
    if (lease_ == nullptr) return false;
    lease_->setParkedYield(std::move(hook));
    return true;
  }
  std::function<void()> startDisplay(
      const base::Context& host, std::shared_ptr<commandbase::Tracker> tracker,
      const nativepackage::VerifiedProductNativePackage& package) override {
    return commandbase::startProductStartupDisplay(host, std::move(tracker), package);
  }
  base::Result<std::shared_ptr<continuous::Clock>> offerClock() override {
    return continuous::NewSystemClock();
  }
  std::shared_ptr<productlan::productLANControl> newLANControl(
      productlan::productLANControlConfig config) override {
    return productlan::newProductLANControl(std::move(config));
  }
  void closeLAN(productlan::productLANControl& lan) override { lan.close(); }
  base::Error startConsole(productconsole::productConsole& console, int input) override {
    return console.start(input);
  }
  productHostLoopResult runLoop(const productHostLoopConfig& config, productOffer& offer) override {
    return runProductHostLoop(config, offer);
  }

 private:
  instancelease::canonicalInstanceLease* const lease_;
};

}  // namespace

void blockProductHostSignals() {
  const sigset_t set = HostSignals();
  (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::unique_ptr<productHostSetup> newProductHostSetup(
    instancelease::canonicalInstanceLease* lease) {
  return std::make_unique<programSetup>(lease);
}

}  // namespace producthost
