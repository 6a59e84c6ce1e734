#include "companion/e2ee/process_dispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/ct.h"
#include "base/encoding.h"
#include "base/sync.h"
#include "companion/e2ee/process_dispatcher_internal.h"
#include "companion/e2ee/process_json.h"
#include "companion/internal/ownerfile/ownerfile.h"
#include "companion/internal/platform/child_process.h"
#include "companion/internal/platform/process_tree.h"
#include "companion/internal/platform/system_error.h"

namespace e2ee {
namespace dispatcher_internal {
namespace {

constexpr std::size_t kSessionFileLimit = 65536;
constexpr std::string_view kFamilies[] = {"exec",   "files",   "transfer",  "processes", "desktop",
                                          "system", "session", "privilege", "input"};

std::string_view Family(std::string_view operation) {
  for (std::string_view f : kFamilies) {
    if (operation.size() > f.size() && operation.starts_with(f) && operation[f.size()] == '.')
      return f;
  }
  return {};
}

bool ValidID(const std::string& s) { return !s.empty() && s.size() <= 128; }

// How long a call that has written its line watches for the answer on the
// CPU before it parks on the mailbox. A core's answer to a small request
// comes within this; catching it while still running saves a second
// thread wake-up after the read loop's own. Bounded, so a slow answer or a
// busy machine costs at most this much CPU per call.
constexpr auto kAnswerSpin = std::chrono::microseconds(50);

void SpinBriefly(const std::atomic<bool>& offered) {
  const auto until = std::chrono::steady_clock::now() + kAnswerSpin;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (offered.load(std::memory_order_acquire)) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  // Printable ASCII that the writer leaves as it is (no quote, backslash or
  // HTML-unsafe character) is quoted directly.
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
  if (plain) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    out.append(s).push_back('"');
    return out;
  }
  auto out = base::WriteClassicJSON(base::ClassicValue::String(std::string(s)));
  return out ? *out : std::string("\"\"");
}

// Writes all of `data` to the non-blocking fd, waiting for room until
// `stop` is signalled, with SIGPIPE held off this thread so that a core gone
// away is an EPIPE error rather than the companion's end.
base::Error WriteAll(int fd, std::string_view data, int stop) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  base::Error err;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) {
        err = platform::LastSystemFailure("poll");
        break;
      }
      if (p[1].revents != 0) {
        err = ErrDispatcherClosed;
        break;
      }
      continue;
    }
    if (n < 0) {
      err = platform::LastSystemFailure("write");
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (err && platform::ErrnoOf(err) == EPIPE) {
    const timespec zero{};
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

// Waits until fd is readable or `stop` is signalled; false on stop.
bool AwaitReadable(int fd, int stop) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents != 0) return false;
    return true;
  }
}

base::Error CoreDispatcher::Start(std::string_view python, std::string_view core,
                                  std::string_view sessionFile) {
  // The session file binds the session and, with a valid token, turns on
  // local control; none of it is an error here (the caller wrote the file).
  if (auto data = ownerfile::Read(sessionFile, kSessionFileLimit)) {
    if (auto session = ExactObject::Read(base::AsString(data->view()))) {
      const std::string* id = session->String("session_id");
      if (id != nullptr && ValidID(*id)) sessionID_ = *id;
      const std::string* text = session->String("local_control_token");
      if (!sessionID_.empty() && text != nullptr && text->size() == 43) {
        if (auto raw = base::DecodeBase64urlStrict(*text, 32);
            raw && raw->size() == 32 && base::EncodeBase64url(*raw) == *text) {
          local_.token = base::SecretBytes(*raw);
          local_.tokenText = *text;
          local_.enabled = true;
          base::Wipe(*raw);
        }
      }
    }
  }

  platform::ChildSpec spec;
  spec.argv = {std::string(python),
               "-E",
               "-B",
               "-s",
               "-S",
               std::string(core),
               "--e2ee-stdio-dispatch",
               "--session-file",
               std::string(sessionFile)};
  spec.environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  const std::size_t slash = core.rfind('/');
  spec.workingDirectory =
      slash == std::string_view::npos ? "." : std::string(core.substr(0, slash ? slash : 1));
  spec.in = spec.out = spec.err = platform::ChildStream::kPipe;
  int out = ::eventfd(0, EFD_CLOEXEC);
  int err = ::eventfd(0, EFD_CLOEXEC);
  int in = ::eventfd(0, EFD_CLOEXEC);
  stopOut_ = platform::Fd(out);
  stopErr_ = platform::Fd(err);
  stopIn_ = platform::Fd(in);
  if (out < 0 || err < 0 || in < 0) return platform::LastSystemFailure("eventfd");
  auto child = platform::StartChild(spec);
  if (!child) return child.error();
  child_ = std::move(*child);
  stdin_ = std::make_shared<platform::Fd>(std::move(child_->stdinPipe()));
  if (::fcntl(stdin_->get(), F_SETFL, O_NONBLOCK) != 0) {
    base::Error failed = platform::LastSystemFailure("fcntl");
    child_->KillGroup();
    (void)child_->Reap();
    return failed;
  }
  stdoutFd_ = std::move(child_->stdoutPipe());
  stderrFd_ = std::move(child_->stderrPipe());
  outputPipes_ = {platform::PipeInode(stdoutFd_.get()), platform::PipeInode(stderrFd_.get())};
  Spawn(&CoreDispatcher::ReadLoop);
  Spawn(&CoreDispatcher::DrainStderr);
  Spawn(&CoreDispatcher::WatchExit);
  return base::Error();
}

base::Result<std::string> CoreDispatcher::Dispatch(const base::Context& ctx,
                                                   std::string_view request) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  auto inner = LenientObject::Read(request);
  if (!inner || inner->String("type") != "request") return base::Fail(ErrNativeRequestRejected);
  const std::string_view messageText = inner->Raw("companion_message");
  auto message = inner->Member("companion_message");
  // A raw line break (white space between tokens) would split the line the
  // core reads: refused rather than written as two lines.
  if (!message || messageText.find('\n') != std::string_view::npos ||
      messageText.find('\r') != std::string_view::npos)
    return base::Fail(ErrCompanionMessageRejected);
  const std::string routingSession = inner->String("session_id");
  const std::string messageSession = message->String("session_id");
  const std::string messageID = message->String("message_id");
  const std::string messageType = message->String("type");
  if (message->Integer("version") != 1 || !ValidID(messageSession) ||
      messageSession != routingSession || !ValidID(messageID) ||
      (messageType != "request" && messageType != "cancel" && messageType != "goodbye"))
    return base::Fail(ErrCompanionRequestBinding);
  std::string_view family = messageType == "cancel" ? "processes" : "session";
  std::string operation;
  if (messageType == "request") {
    auto payload = message->Member("payload");
    if (!payload) return base::Fail(ErrCompanionPayloadRejected);
    operation = payload->String("operation");
    family = Family(operation);
  }
  if (family != inner->String("category")) return base::Fail(ErrCategoryOperationMismatch);
  std::string line;
  line.reserve(messageText.size() + 1);
  line.append(messageText).push_back('\n');
  if (line.size() > kCoreLineLimit) return base::Fail(ErrLocalRequestTooLarge);

  Waiter waiter;
  waiter.sessionID = routingSession;
  waiter.prefix = "{\"version\":" + std::to_string(inner->Integer("version").value_or(0)) +
                  ",\"profile\":" + Quote(inner->String("profile")) +
                  ",\"session_id\":" + Quote(routingSession) +
                  ",\"request_id\":" + Quote(inner->String("request_id")) +
                  ",\"category\":" + Quote(inner->String("category")) + ",\"deadline_unix_ms\":" +
                  std::to_string(inner->Integer("deadline_unix_ms").value_or(0)) +
                  ",\"type\":\"result\",\"companion_message\":";
  Mailbox mailbox = waiter.result;
  const std::shared_ptr<std::atomic<bool>> offered = waiter.offered;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(terminalErr_ ? terminalErr_ : ErrDispatcherClosed);
    if (waiters_->contains(messageID)) return base::Fail(ErrDuplicateLocalRequest);
    if (!sessionID_.empty() && sessionID_ != messageSession)
      return base::Fail(ErrLocalSessionBinding);
    sessionID_ = messageSession;
    (void)dispatches_.Add(1);
    waiters_->emplace(messageID, std::move(waiter));
  }
  std::weak_ptr<CoreDispatcher> weak = weak_from_this();
  base::ContextCallback watcher = ctx.OnEndOnWorkers([weak, ctx] {
    if (auto self = weak.lock()) self->Shutdown(ctx.Err());
  });
  struct Done {
    CoreDispatcher* self;
    base::ContextCallback& watcher;
    ~Done() {
      watcher.Detach();
      (void)self->dispatches_.Done();
    }
  } done{this, watcher};

  {
    std::lock_guard writeLock(writeMu_);
    std::shared_ptr<platform::Fd> in;
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(terminalErr_);
      in = stdin_;
    }
    if (base::Error err = WriteAll(in->get(), line, stopIn_.get())) {
      Shutdown(err);
      return base::Fail(err);
    }
  }
  SpinBriefly(*offered);
  auto out = mailbox.Take(ctx);
  if (!out) {
    Shutdown(out.error());
    return base::Fail(out.error());
  }
  if (out->err) return base::Fail(out->err);
  return std::move(out->value);
}

void CoreDispatcher::Shutdown(const base::Error& err) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    terminalErr_ = err;
    for (auto& [id, slot] : local_.waiters) slot.Offer(Output{{}, ErrControlUnavailable});
    local_.output.reset();
    for (auto& [id, waiter] : *waiters_) waiter.Post(Output{{}, terminalErr_});
  }
  Spawn(&CoreDispatcher::CleanUp);
}

void CoreDispatcher::CleanUp() {
  {
    // The core's signal to finish. A writer still blocked keeps its copy
    // until the core reads or dies.
    std::lock_guard lock(mu_);
    stdin_.reset();
  }
  auto waitIO = [this](const base::Context& ctx) {
    for (const base::Signal* s : {&readDone_, &exitDone_, &stderrDone_}) {
      if (base::Error err = s->Wait(ctx)) return err;
    }
    return base::Error();
  };
  auto [deadline, cancel] = base::WithTimeout(base::Context::Background(), options_.cleanupWait,
                                              base::SystemContinuousClock());
  if (waitIO(deadline)) {
    {
      std::lock_guard lock(mu_);
      forced_ = true;
    }
    // What the core started goes with it: below the core while it lives,
    // also what left its group, and, once it has ended, whatever still holds
    // its output.
    child_->KillTree();
    platform::KillPipeHolders(outputPipes_);
    const std::uint64_t one = 1;
    (void)!::write(stopOut_.get(), &one, sizeof one);
    (void)!::write(stopErr_.get(), &one, sizeof one);
    (void)waitIO(base::Context::Background());
  }
  cancel();
  const std::uint64_t one = 1;
  (void)!::write(stopIn_.get(), &one, sizeof one);
  (void)dispatches_.Wait(base::Context::Background());
  (void)child_->Reap();
  {
    std::lock_guard lock(mu_);
    waiters_.reset();
  }
  {
    std::lock_guard lock(stderrMu_);
    std::string().swap(stderr_);  // nothing reads it past the core's life
  }
  cleanupDone_.Notify();
}

void CoreDispatcher::WatchExit() {
  auto exit = child_->WaitExit();
  {
    std::lock_guard lock(mu_);
    waitErr_ = exit ? exit->AsError() : exit.error();
  }
  exitDone_.Notify();
  Shutdown(ErrLocalResultRejected);
}

void CoreDispatcher::DrainStderr() {
  char buf[4096];
  for (;;) {
    if (!AwaitReadable(stderrFd_.get(), stopErr_.get())) break;
    ssize_t n = ::read(stderrFd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(stderrMu_);
    const std::size_t keep =
        std::min(kCoreStderrCapture - stderr_.size(), static_cast<std::size_t>(n));
    stderr_.append(buf, keep);
  }
  stderrFd_.Close();
  stderrDone_.Notify();
}

base::Error CoreDispatcher::Close() {
  Shutdown(ErrDispatcherClosed);
  (void)cleanupDone_.Wait(base::Context::Background());
  return base::Error();
}

base::Error CoreDispatcher::CloseOwnedJobs() {
  (void)Close();
  std::lock_guard lock(mu_);
  if (forced_ || waitErr_ || !readClean_ || !ownerSeen_ || !ownerValid_)
    return ErrCompletionNotConfirmed;
  return base::Error();
}

}  // namespace dispatcher_internal

base::Result<std::shared_ptr<ProcessDispatcher>> startProcessDispatcher(
    std::string_view python, std::string_view core, std::string_view sessionFile,
    ProcessDispatcherOptions options) {
  if (python.empty() || core.empty() || sessionFile.empty())
    return base::Fail(ErrCoreStartPathsRequired);
  auto dispatcher = std::make_shared<dispatcher_internal::CoreDispatcher>(options);
  if (base::Error err = dispatcher->Start(python, core, sessionFile)) return base::Fail(err);
  return std::shared_ptr<ProcessDispatcher>(std::move(dispatcher));
}

}  // namespace e2ee
