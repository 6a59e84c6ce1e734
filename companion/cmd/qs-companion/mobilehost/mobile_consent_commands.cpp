#include "companion/cmd/qs-companion/mobilehost/mobile_consent_commands.h"

#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "companion/cmd/qs-companion/commandbase/build_identity.h"
#include "companion/cmd/qs-companion/commandbase/flags.h"
#include "companion/cmd/qs-companion/commandbase/interrupt_context.h"
#include "companion/cmd/qs-companion/commandbase/packaged_program_start.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/productconsole/local_access_choice.h"
#include "companion/csplocalaccess/dialog.h"
#include "companion/internal/platform/child_process.h"

extern char** environ;

namespace mobilehost {
namespace {

using csplocalaccess::ErrDialogDataRejected;

constexpr int kRendererExitWaitMs = 1000;
const base::Error ErrRendererStillRunning = base::Error::Fixed("customer renderer did not exit");

// A decimal integer, optionally signed, and nothing else.
bool parseInteger(std::string_view text, long& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// An eventfd that becomes readable when `ctx` ends, for waits that poll.
class endWake {
 public:
  explicit endWake(const base::Context& ctx)
      : fd_(std::make_shared<platform::Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {
    // The callback may still run after Detach, so it shares the descriptor.
    callback_ = ctx.OnEnd([fd = fd_] {
      const std::uint64_t one = 1;
      (void)!::write(fd->get(), &one, sizeof one);
    });
  }
  ~endWake() { callback_.Detach(); }
  endWake(const endWake&) = delete;
  endWake& operator=(const endWake&) = delete;
  bool valid() const { return fd_->valid(); }
  int get() const { return fd_->get(); }

 private:
  std::shared_ptr<platform::Fd> fd_;
  base::ContextCallback callback_;
};

// Reads `fd` to its end, at most `limit` bytes; nothing on a read error or
// when `ctx` ends first (a parent that never closes the input meets the
// time limit).
std::optional<std::string> readBounded(const base::Context& ctx, int fd, std::size_t limit) {
  endWake ended(ctx);
  if (!ended.valid()) return std::nullopt;
  std::string data(limit, '\0');
  std::size_t got = 0;
  const auto fail = [&] {
    sodium_memzero(data.data(), data.size());
    return std::nullopt;
  };
  while (got < limit) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {ended.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (fds[1].revents != 0) return fail();
    const ssize_t n = ::read(fd, data.data() + got, limit - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail();
    if (n == 0) break;
    got += std::size_t(n);
  }
  data.resize(got);
  return data;
}

base::Error writeAll(int fd, std::string_view text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Error::New(std::string("write: ") + std::strerror(errno));
    done += std::size_t(n);
  }
  return {};
}

bool descriptorOpen(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) >= 0; }

}  // namespace

base::Error runMobileSecureConsent(std::span<const std::string> args, int input, int output) {
  std::string manifest, timeoutText;
  commandbase::FlagSet flags("mobile-secure-consent", nullptr);
  flags.String("native-manifest", &manifest, "", "build-bound native manifest");
  flags.String("timeout-ms", &timeoutText, "0", "remaining local approval budget");
  long timeoutMs = 0;
  if (flags.Parse(args) || !flags.Args().empty() || !parseInteger(timeoutText, timeoutMs) ||
      timeoutMs < 1 || timeoutMs > kMobileConsentMaxTimeoutMs)
    return ErrDialogDataRejected;

  auto interrupt = commandbase::interruptContext::New(base::Context::Background());
  if (!interrupt) return ErrDialogDataRejected;
  auto [ctx, cancel] = base::WithTimeout((*interrupt)->ctx(), std::chrono::milliseconds(timeoutMs),
                                         base::SystemContinuousClock());
  struct cancelAtEnd {
    base::CancelFunc& cancel;
    ~cancelAtEnd() { cancel(); }
  } cancelLater{cancel};

  auto data = readBounded(ctx, input, kMobileConsentRequestLimit + 1);
  if (!data) return ErrDialogDataRejected;
  base::Result<csplocalaccess::DialogRequest> request = base::Fail(ErrDialogDataRejected);
  if (data->size() <= kMobileConsentRequestLimit)
    request = csplocalaccess::DecodeDialogRequest(*data);
  sodium_memzero(data->data(), data->size());
  if (!request || request->Mode != csplocalaccess::kModeMobileAI || request->Platform != "windows")
    return ErrDialogDataRejected;

  auto pkg =
      nativepackage::verifyProductNativePackage(manifest, commandbase::buildIdentity().artifactSet);
  if (!pkg) return ErrMobileConsentPackage;
  auto response = productconsole::runProductAccessDialog(ctx, *pkg, *request);
  if (!response || ctx.Done()) return ErrDialogDataRejected;
  return writeAll(output, csplocalaccess::EncodeDialogResponse(*response) + "\n");
}

base::Error runMobileCustomerRenderer(std::span<const std::string> args, int input, int output) {
  auto interrupt = commandbase::interruptContext::New(base::Context::Background());
  if (!interrupt) return ErrCustomerWindowUnavailable;
  const base::Context& ctx = (*interrupt)->ctx();
  std::string manifest;
  commandbase::FlagSet flags("mobile-customer-window", nullptr);
  flags.String("native-manifest", &manifest, "", "build-bound native manifest");
  if (ctx.Done() || !descriptorOpen(input) || !descriptorOpen(output) || flags.Parse(args) ||
      !flags.Args().empty() || manifest.empty())
    return ErrCustomerWindowUnavailable;

  auto pkg =
      nativepackage::verifyProductNativePackage(manifest, commandbase::buildIdentity().artifactSet);
  if (!pkg || pkg->consentDialog.empty()) return ErrMobileCustomerRendererPackage;
  auto program = commandbase::openVerifiedPackagedProgram(
      *pkg, &nativepackage::VerifiedProductNativePackage::consentDialog);
  if (!program) return ErrMobileCustomerRendererPackage;

  platform::ChildSpec spec;
  spec.argv = {program->path, "--customer-window"};
  spec.programFd = program->fd.get();
  for (char** e = environ; e && *e; ++e) spec.environment.emplace_back(*e);
  spec.in = spec.out = platform::ChildStream::kGiven;
  spec.inFd = input;
  spec.outFd = output;
  spec.err = platform::ChildStream::kDevNull;
  auto started = platform::StartChild(spec);
  if (!started) return started.error();
  std::shared_ptr<platform::Child> child = std::move(*started);

  // The renderer's exit or the context's end, whichever comes first.
  platform::Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0)));
  endWake ended(ctx);
  if (!exited.valid() || !ended.valid())
    return base::Error::New("customer renderer wait unavailable");
  pollfd fds[2] = {{exited.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  if (fds[0].revents == 0) {
    child->KillGroup();
    pollfd gone{exited.get(), POLLIN, 0};
    int ready;
    while ((ready = ::poll(&gone, 1, kRendererExitWaitMs)) < 0 && errno == EINTR) {
    }
    if (ready == 0) {
      // Reaped off this task, so the command's end is not held up.
      std::thread([child] { (void)child->Reap(); }).detach();
      return ErrRendererStillRunning;
    }
  }
  const auto exit = child->Reap();
  if (!exit) return exit.error();
  return exit->AsError();
}

}  // namespace mobilehost
