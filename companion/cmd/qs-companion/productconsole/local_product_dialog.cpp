#include "companion/cmd/qs-companion/productconsole/local_product_dialog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <iostream>
#include <memory>

#include "base/clock.h"
#include "companion/cmd/qs-companion/commandbase/packaged_program_start.h"
#include "companion/cmd/qs-companion/productconsole/console_consent_prompts.h"
#include "companion/cspwire/json_writer.h"
#include "companion/internal/platform/child_process.h"

extern char** environ;

namespace productconsole {
namespace {

constexpr std::size_t kMaxDecisionOutput = 65536;
// The core script as the interpreter finds it: its inherited descriptor.
const std::string kPassedCorePath = "/dev/fd/" + std::to_string(platform::kPassedFd);
const base::Error ErrDecisionOutputTooLong =
    base::Error::Fixed("graphical consent output too long");
const base::Error ErrDecisionStreams = base::Error::Fixed("graphical consent streams failed");

std::string_view trimmedSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Writes `input` and then closes it while collecting the output, until the
// output ends. SIGPIPE is blocked on this thread: a core that exits without
// reading makes the write fail with EPIPE, which only ends the input.
base::Result<std::string> exchange(platform::Fd in, platform::Fd out, std::string_view input) {
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  struct restore {
    sigset_t& old;
    ~restore() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  } restoreMask{old};
  for (auto* fd : {&in, &out}) {
    const int flags = ::fcntl(fd->get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK) != 0)
      return base::Fail(ErrDecisionStreams);
  }
  std::string output;
  std::size_t written = 0;
  if (input.empty()) in.Close();
  char chunk[4096];
  while (out.valid()) {
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {out.get(), POLLIN, 0};
    if (in.valid()) fds[n++] = {in.get(), POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Fail(ErrDecisionStreams);
    }
    if (n == 2 && fds[1].revents != 0) {
      const ssize_t w = ::write(in.get(), input.data() + written, input.size() - written);
      if (w > 0) {
        written += std::size_t(w);
        if (written == input.size()) in.Close();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        if (errno == EPIPE) {
          const timespec zero{};
          (void)sigtimedwait(&pipeSet, nullptr, &zero);
        }
        in.Close();
      }
    }
    if (fds[0].revents != 0) {
      const ssize_t r = ::read(out.get(), chunk, sizeof chunk);
      if (r == 0) break;
      if (r > 0) {
        if (output.size() + std::size_t(r) > kMaxDecisionOutput)
          return base::Fail(ErrDecisionOutputTooLong);
        output.append(chunk, std::size_t(r));
      } else if (errno != EAGAIN && errno != EINTR) {
        return base::Fail(ErrDecisionStreams);
      }
    }
  }
  return output;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

void unavailable(std::ostream& diagnostics, std::string_view what) {
  diagnostics << "Companion graphical consent unavailable: " << what << "\n";
  diagnostics.flush();
}

}  // namespace

localProductDecision localProductDialog(const base::Context& ctx, std::string_view prompt,
                                        const nativepackage::VerifiedProductNativePackage& pkg) {
  return localProductDialog(ctx, prompt, pkg, std::cerr);
}

localProductDecision localProductDialog(const base::Context& ctx, std::string_view prompt,
                                        const nativepackage::VerifiedProductNativePackage& pkg,
                                        std::ostream& diagnostics) {
  if (ctx.Done()) return {false, true};
  if (pkg.python.empty() || pkg.core.empty()) return {false, false};
  auto [limited, cancel] =
      base::WithTimeout(ctx, kGraphicalConsentLimit, base::SystemContinuousClock());
  struct cancelAtEnd {
    base::CancelFunc& cancel;
    ~cancelAtEnd() { cancel(); }
  } cancelLater{cancel};

  base::Error failure;
  std::string output;
  auto opened = commandbase::openVerifiedPackagedScript(
      pkg, &nativepackage::VerifiedProductNativePackage::python,
      &nativepackage::VerifiedProductNativePackage::core);
  if (!opened) {
    failure = opened.error();
  } else {
    platform::ChildSpec spec;
    // The core runs from the very file verified, handed over open: a path
    // opened again after the check could hold another file by then.
    spec.argv = {opened->interpreter.path,  "-E", "-B", "-s", "-S", kPassedCorePath,
                 "--product-consent-dialog"};
    spec.programFd = opened->interpreter.fd.get();
    spec.passFd = opened->script.get();
    spec.environment = currentEnvironment();
    spec.in = spec.out = platform::ChildStream::kPipe;
    auto started = platform::StartChild(spec);
    if (!started) {
      failure = started.error();
    } else {
      std::shared_ptr<platform::Child> child = std::move(*started);
      std::weak_ptr<platform::Child> weak = child;
      base::ContextCallback killer = limited.OnEndOnWorkers([weak] {
        if (auto c = weak.lock()) c->KillGroup();
      });
      auto collected =
          exchange(std::move(child->stdinPipe()), std::move(child->stdoutPipe()), prompt);
      if (!collected) child->KillGroup();
      const auto exit = child->Reap();
      killer.Detach();
      if (limited.Done()) return {false, true};
      if (!collected) {
        failure = collected.error();
      } else if (!exit) {
        failure = exit.error();
      } else if (auto err = exit->AsError()) {
        failure = err;
      } else {
        output = std::move(*collected);
      }
    }
  }
  if (limited.Done()) return {false, true};
  if (failure) {
    unavailable(diagnostics, failure.Message());
    return {false, false};
  }
  const std::string_view word = trimmedSpace(output);
  if (word == "allow") return {true, true};
  if (word == "deny") return {false, true};
  unavailable(diagnostics, "no decision surface");
  return {false, false};
}

std::string productReconciliationPrompt(const cspsessionhosts::JoinConsentPrompt& prompt,
                                        base::WallTime authorizedUntil) {
  std::string text =
      "Clean up an interrupted connection attempt?\n"
      "Allow this agent to maintain this computer?\n"
      "Agent: ";
  cspwire::AppendJSONString(text, prompt.Offer.AgentDisplayName);
  text += "\nSecurity code: " + prompt.SAS;
  text += "\nAuthorized until (local time): " + formatProductConsentTime(authorizedUntil);
  if (prompt.Cooperative) text += "\nWARNING: another agent is already connected.";
  return text;
}

}  // namespace productconsole
