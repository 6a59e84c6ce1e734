// The "product-window" command: the record in customer mode, its two hooks
// and the renderer started for the window.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "companion/cmd/qs-companion/commandbase/build_identity.h"
#include "companion/cmd/qs-companion/commandbase/flags.h"
#include "companion/cmd/qs-companion/commandbase/interrupt_context.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/commandbase/packaged_program_start.h"
#include "companion/cmd/qs-companion/companiongui/companion_gui.h"
#include "companion/cmd/qs-companion/companiongui/customer_account.h"
#include "companion/cmd/qs-companion/companiongui/customer_console_output.h"
#include "companion/cmd/qs-companion/companiongui/native_window.h"
#include "companion/cmd/qs-companion/companiongui/product_gui_session.h"
#include "companion/cmd/qs-companion/companiongui/window_state_build.h"
#include "companion/cmd/qs-companion/instancelease/canonical_surface.h"
#include "companion/guilauncher/launcher.h"
#include "companion/internal/platform/child_process.h"
#include "companion/portableroot/portableroot.h"

extern char** environ;

namespace companiongui {
namespace {

constexpr auto kStreamBound = std::chrono::seconds(1);

std::vector<std::string> inheritedEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Waits until `fd` is ready for `events` or `wake` is signalled; false for
// the wake or a poll failure.
bool ready(int fd, short events, int wake) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

void signalFd(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// The renderer's input; a write gives up once `wake` is signalled (the I/O
// side ended), so a renderer that stops reading never holds the window. The
// descriptor is non-blocking and each write(2) runs under the lock, so Close
// never closes it under a running write.
class rendererInput final : public base::Writer {
 public:
  rendererInput(platform::Fd fd, int wake) : fd_(std::move(fd)), wake_(wake) {}
  base::IOResult Write(base::ByteView data) override {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
      int fd;
      {
        std::lock_guard lock(mu_);
        fd = fd_.get();
      }
      if (fd < 0 || !ready(fd, POLLOUT, wake_)) return {0, ErrNativeWindow};
      std::lock_guard lock(mu_);
      if (!fd_.valid()) return {0, ErrNativeWindow};
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n > 0) return {n, {}};
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0 && errno == EPIPE) {
        const timespec zero{};
        (void)sigtimedwait(&pipe, nullptr, &zero);
      }
      return {0, ErrNativeWindow};
    }
  }
  // Wakes a waiting write (the caller signals `wake` first) and closes the
  // renderer's input, so the renderer sees its end.
  void Close() {
    std::lock_guard lock(mu_);
    fd_.Close();
  }

 private:
  std::mutex mu_;
  platform::Fd fd_;
  int wake_;
};

// The renderer's output; a read gives up once `wake` is signalled.
class rendererOutput final : public base::Reader {
 public:
  rendererOutput(int fd, int wake) : fd_(fd), wake_(wake) {}
  base::IOResult Read(base::MutableByteView buf) override {
    for (;;) {
      if (!ready(fd_, POLLIN, wake_)) return {0, ErrNativeWindow};
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {n, {}};
      if (n == 0) return {0, base::ErrEOF};
      if (errno != EINTR && errno != EAGAIN) return {0, ErrNativeWindow};
    }
  }

 private:
  int fd_;
  int wake_;
};

}  // namespace

base::Error companionGUI::runNativeCustomer(const base::Context& ctx,
                                            const commandbase::openedPackagedProgram& renderer) {
  base::CancelableContext process = base::WithCancel(base::Context::Background());
  platform::Fd wakeIn(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto wakeOut = std::make_shared<platform::Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeIn.valid() || !wakeOut->valid()) return ErrNativeWindow;

  platform::ChildSpec spec;
  spec.argv = {renderer.path, "--customer-window"};
  spec.programFd = renderer.fd.get();
  spec.environment = inheritedEnvironment();
  spec.in = spec.out = platform::ChildStream::kPipe;
  spec.err = platform::ChildStream::kDevNull;
  auto started = platform::StartChild(spec);
  if (!started) return ErrNativeWindow;
  std::shared_ptr<platform::Child> child = std::move(*started);
  platform::Fd in = std::move(child->stdinPipe());
  platform::Fd out = std::move(child->stdoutPipe());
  (void)::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  rendererInput input(std::move(in), wakeIn.get());

  // Killing the renderer (the process context's end) kills its group, and its
  // streams are given up 1 s after, should an escaped process hold them.
  std::weak_ptr<platform::Child> weakChild = child;
  base::ContextCallback killer = process.ctx.OnEndOnWorkers([weakChild] {
    if (auto c = weakChild.lock()) c->KillGroup();
  });
  std::weak_ptr<platform::Fd> weakWake = wakeOut;
  base::ContextCallback bound = process.ctx.OnEnd([weakWake] {
    base::SharedTimers().After(kStreamBound, [weakWake] {
      if (auto fd = weakWake.lock()) signalFd(fd->get());
    });
  });

  rendererOutput output(out.get(), wakeOut->get());
  nativeRendererStreams streams;
  streams.input = &input;
  streams.output = &output;
  streams.closeInput = [&] {
    signalFd(wakeIn.get());
    input.Close();
  };
  streams.closeOutput = [&] { signalFd(wakeOut->get()); };
  streams.wait = [child]() -> base::Error {
    auto exit = child->WaitExit();
    if (!exit) return exit.error();
    return exit->AsError();
  };
  streams.kill = [cancel = process.cancel] { cancel(); };
  base::Error result = runNativeCustomerPipes(
      ctx, std::move(streams), [this](const base::Context& c) { return openCustomer(c); });
  process.cancel();
  killer.Detach();
  bound.Detach();
  child->KillGroup();
  (void)child->Reap();
  out.Close();
  return result;
}

base::Error companionGUI::serveNativeCustomer() {
  if (!env_.verify) return ErrNativeWindow;
  auto package = env_.verify(env_.manifest);
  if (!package || package->consentDialog.empty()) return ErrNativeWindow;
  setNativeVersion(nativeCustomerVersion(*package));
  // The renderer runs from the file that was opened and checked again right
  // now, never from a path someone may have swapped since the check.
  auto renderer = commandbase::openVerifiedPackagedProgram(
      *package, &nativepackage::VerifiedProductNativePackage::consentDialog);
  if (!renderer) return ErrNativeWindow;
  auto signals = commandbase::interruptContext::New(base::Context::Background());
  if (!signals) return ErrNativeWindow;
  base::Error result = runNativeCustomer((*signals)->ctx(), *renderer);
  signals->reset();
  return result;
}

base::Result<std::unique_ptr<companionGUI>> newCustomerCompanionGUI(companionGUI::environment env) {
  if (!env.windowOutput) env.windowOutput = std::make_shared<customerConsoleOutput>();
  return std::make_unique<companionGUI>(std::move(env));
}

base::Error customerGUI(std::span<const std::string> args,
                        instancelease::canonicalInstanceLease* lease) {
  std::string manifest;
  std::string securityRelay;
  commandbase::FlagSet flags("product-window", nullptr);
  flags.String("native-manifest", &manifest, "", "hash-bound bundled native runtime manifest");
  flags.String("security-relay", &securityRelay, "",
               "incoming Security-Relay: auto or fixed host:port; empty reuses the saved choice "
               "(no fallback)");
  if (base::Error err = flags.Parse(args)) return err;
  if (!flags.Args().empty() || manifest.empty() || lease == nullptr ||
      !nativepackage::validProductSHA256(commandbase::buildIdentity().artifactSet)) {
    return ErrCustomerCanonicalOwner;
  }
  auto root = portableroot::Current();
  if (!root) return root.error();

  companionGUI::environment env;
  env.root = *root;
  env.manifest = manifest;
  env.securityRelay = securityRelay;
  env.verify = [](std::string_view path) {
    return nativepackage::verifyProductNativePackage(path,
                                                     commandbase::buildIdentity().artifactSet);
  };
  env.instanceDirectory = instancelease::canonicalInstanceDirectory;
  env.opener = openCustomerLocalCompanionWithSecurityRelay;
  env.newAccount = newCustomerAccount;
  env.startCustomerProduct = [](const customerProductStart& start) {
    return startCustomerGUIProductSession(start.running, start.manifest, start.account,
                                          start.consoleOutput, start.developmentArms, start.ended);
  };
  env.openBrowser = [](const std::string& url) { return guilauncher::OpenAccountBrowser(url); };
  // The GUI product session arrives with its own owner; until then the
  // window shows the start-up failure and keeps the account panel usable.
  auto made = newCustomerCompanionGUI(std::move(env));
  if (!made) return made.error();
  std::shared_ptr<companionGUI> gui = std::move(*made);

  // The lease's task copies a hook and calls it after letting go of the
  // hook's lock, so a call may still be under way when the hooks are cleared
  // below: each call holds the record (and a yield's follow-up holds it too)
  // rather than pointing at it.
  std::weak_ptr<companionGUI> weak = gui;
  instancelease::setCanonicalReopenHook([weak]() -> base::Error {
    std::shared_ptr<companionGUI> record = weak.lock();
    return record ? record->showNativeCustomer() : ErrNativeWindow;
  });
  lease->setParkedYield([weak]() -> instancelease::ParkedYieldAnswer {
    std::shared_ptr<companionGUI> record = weak.lock();
    if (!record) return {};
    instancelease::ParkedYieldAnswer answer = record->customerParkedYield();
    if (answer.followUp) answer.followUp = [record, then = std::move(answer.followUp)] { then(); };
    return answer;
  });
  base::Error err = gui->serveNativeCustomer();
  lease->setParkedYield(nullptr);
  instancelease::setCanonicalReopenHook(nullptr);
  (void)gui->close();
  return err;
}

}  // namespace companiongui
