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
#include "companion/e2ee/process_json.h"
#include "companion/internal/ownerfile/ownerfile.h"
#include "companion/internal/platform/child_process.h"
#include "companion/internal/platform/process_tree.h"
#include "companion/internal/platform/system_error.h"

namespace e2ee {
namespace {

constexpr std::size_t kSessionFileLimit = 65536;
constexpr std::size_t kLocalTextLimit = 32768;
constexpr std::string_view kLocalKeys = "H012CRAYDOFXNU";
constexpr std::string_view kOwnerClosed = "native_owner_closed_v1";
constexpr std::string_view kControlResult = "native_local_control_result_v1";
constexpr std::string_view kConsoleOutput = "native_local_console_output_v1";
constexpr std::string_view kOwnerScope = "tracked_processes_and_stdio_v1";
constexpr std::string_view kFamilies[] = {"exec",   "files",   "transfer",  "processes", "desktop",
                                          "system", "session", "privilege", "input"};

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

std::string_view Family(std::string_view operation) {
  for (std::string_view f : kFamilies) {
    if (operation.size() > f.size() && operation.starts_with(f) && operation[f.size()] == '.')
      return f;
  }
  return {};
}

bool ValidID(const std::string& s) { return !s.empty() && s.size() <= 128; }

struct Output {
  std::string value;
  base::Error err;
};
using Mailbox = base::OneSlot<Output>;

struct Waiter {
  std::string sessionID;  // the routing header's
  std::string prefix;     // the result object up to its "companion_message" value
  Mailbox result;
  // Set once something was offered to `result`, for a call still spinning.
  std::shared_ptr<std::atomic<bool>> offered = std::make_shared<std::atomic<bool>>(false);

  void Post(Output out) const {
    result.Offer(std::move(out));
    offered->store(true, std::memory_order_release);
  }
};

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

// Reads LF-terminated lines into one fixed buffer.
class LineReader {
 public:
  enum class End { kNone, kCleanEOF, kPartialEOF, kTooLong, kFailed };

  LineReader(int fd, int stop) : fd_(fd), stop_(stop), buf_(kCoreLineLimit) {}

  // The next line with its LF, or nothing with end() set.
  std::optional<std::string> Next() {
    for (;;) {
      const char* begin = buf_.data() + start_;
      if (const void* lf = std::memchr(begin, '\n', end_ - start_)) {
        const std::size_t len = static_cast<const char*>(lf) - begin + 1;
        std::string line(begin, len);
        start_ += len;
        return line;
      }
      if (end_ - start_ == buf_.size()) {
        end__ = End::kTooLong;
        return std::nullopt;
      }
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      if (!AwaitReadable(fd_, stop_)) {
        end__ = End::kFailed;
        return std::nullopt;
      }
      ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        end__ = End::kFailed;
        return std::nullopt;
      }
      if (n == 0) {
        end__ = end_ == start_ ? End::kCleanEOF : End::kPartialEOF;
        return std::nullopt;
      }
      end_ += static_cast<std::size_t>(n);
    }
  }
  End end() const { return end__; }

 private:
  int fd_, stop_;
  std::vector<char> buf_;
  std::size_t start_ = 0, end_ = 0;
  End end__ = End::kNone;
};

class CoreDispatcher final : public ProcessDispatcher,
                             public std::enable_shared_from_this<CoreDispatcher> {
 public:
  explicit CoreDispatcher(ProcessDispatcherOptions options) : options_(options) {}

  base::Error Start(std::string_view python, std::string_view core, std::string_view sessionFile);

  base::Result<std::string> Dispatch(const base::Context& ctx, std::string_view request) override;
  base::Error Close() override;
  base::Error CloseOwnedJobs() override;
  base::Result<std::string> LocalControl(const base::Context& ctx, std::string_view key) override;
  void SetLocalOutput(std::shared_ptr<LocalTextWriter> writer) override;

 private:
  void ReadLoop();
  void DrainStderr();
  void WatchExit();
  void CleanUp();
  void Shutdown(const base::Error& err);
  // False when the line ended the dispatcher.
  bool HandleResult(const std::string& line, const LenientObject& result);
  bool HandleControlResult(const std::string& line);
  bool HandleConsoleOutput(const std::string& line);
  void SendControl(const base::Context& ctx, std::string key, Mailbox slot);
  void ClearLocalControl();
  // Posts `fn` as a task of its own that keeps the dispatcher alive.
  void Spawn(void (CoreDispatcher::*fn)()) {
    std::thread([self = shared_from_this(), fn] { ((*self).*fn)(); }).detach();
  }

  const ProcessDispatcherOptions options_;
  std::unique_ptr<platform::Child> child_;
  platform::Fd stdoutFd_, stderrFd_;
  // The two output pipes as /proc names them: whatever holds one of them at
  // a forced clean-up came from the core, also once the core has ended.
  std::array<ino_t, 2> outputPipes_{};
  platform::Fd stopOut_, stopErr_;  // eventfds that end the two readers when clean-up forces
  // Ends writers still blocked once the core is gone: a process the core left
  // behind may hold its standard input open without reading it.
  platform::Fd stopIn_;

  std::mutex writeMu_;  // before mu_
  std::mutex mu_;
  std::shared_ptr<platform::Fd> stdin_;  // copied by a writer, so closing never races a write
  std::optional<std::map<std::string, Waiter>> waiters_{std::in_place};
  bool closed_ = false;
  base::Error terminalErr_;
  std::string sessionID_;
  base::Error waitErr_;
  bool ownerSeen_ = false, ownerValid_ = false, readClean_ = false, forced_ = false;
  struct {
    bool enabled = false;
    base::SecretBytes token;
    std::string tokenText;
    std::uint64_t sequence = 0;
    std::uint64_t outputSequence = 0;
    std::map<std::string, Mailbox> waiters;
    int admitted = 0;
    std::shared_ptr<LocalTextWriter> output;
  } local_;

  base::WaitGroup dispatches_;
  base::Signal readDone_, exitDone_, stderrDone_, cleanupDone_;

  std::mutex stderrMu_;
  std::string stderr_;  // first kCoreStderrCapture bytes
};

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

void CoreDispatcher::ReadLoop() {
  LineReader reader(stdoutFd_.get(), stopOut_.get());
  bool ownerClosed = false;
  for (;;) {
    std::optional<std::string> line = reader.Next();
    if (!line) {
      {
        std::lock_guard lock(mu_);
        readClean_ = reader.end() == LineReader::End::kCleanEOF;
      }
      Shutdown(ErrLocalResultRejected);
      break;
    }
    auto first = LenientObject::Read(std::move(*line));
    if (!first) {
      Shutdown(ErrLocalResultBinding);
      break;
    }
    if (ownerClosed) {
      Shutdown(ErrTrailingOwnerOutput);
      break;
    }
    const std::string type = first->String("type");
    if (type == kOwnerClosed) {
      ownerClosed = true;
      bool valid = false;
      if (auto frame = ExactObject::Read(first->Text())) {
        std::lock_guard lock(mu_);
        const std::string* session = frame->String("session_id");
        const std::string* scope = frame->String("resource_scope");
        valid = frame->MemberCount() == 7 && frame->Unsigned("version") == 1 &&
                frame->String("type") != nullptr && *frame->String("type") == kOwnerClosed &&
                session != nullptr && *session == sessionID_ && scope != nullptr &&
                *scope == kOwnerScope && frame->Bool("complete") == true &&
                frame->Unsigned("pending_jobs") == 0 && frame->Unsigned("pending_dispatch") == 0;
      }
      {
        std::lock_guard lock(mu_);
        ownerSeen_ = true;
        ownerValid_ = valid;
      }
      Shutdown(ErrDispatcherClosed);
      continue;
    }
    if (type == kControlResult || type == kConsoleOutput) {
      const bool accepted = type == kControlResult ? HandleControlResult(first->Text())
                                                   : HandleConsoleOutput(first->Text());
      if (!accepted) {
        Shutdown(ErrControlResultRejected);
        break;
      }
      continue;
    }
    if (!HandleResult(first->Text(), *first)) break;
  }
  stdoutFd_.Close();
  readDone_.Notify();
  ClearLocalControl();
}

bool CoreDispatcher::HandleResult(const std::string& line, const LenientObject& result) {
  const std::string correlation = result.String("correlation_id");
  if (result.Integer("version") != 1 || result.String("type") != "result" || correlation.empty()) {
    Shutdown(ErrLocalResultBinding);
    return false;
  }
  std::optional<Waiter> waiter;
  bool closed;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    if (waiters_) {
      if (auto it = waiters_->find(correlation); it != waiters_->end()) {
        waiter.emplace(std::move(it->second));
        waiters_->erase(it);
      }
    }
  }
  if (!waiter || waiter->sessionID != result.String("session_id")) {
    if (waiter) waiter->Post(Output{{}, ErrCorrelationRejected});
    Shutdown(ErrCorrelationRejected);
    return false;
  }
  if (closed) return true;
  std::string_view body(line.data(), line.size() - 1);  // without the LF
  std::string value = std::move(waiter->prefix);
  value.reserve(value.size() + body.size() + 1);
  value.append(body).push_back('}');
  waiter->Post(Output{std::move(value), base::Error()});
  return true;
}

bool CoreDispatcher::HandleControlResult(const std::string& line) {
  auto frame = ExactObject::Read(line);
  if (!frame || frame->MemberCount() != 7 || frame->Unsigned("version") != 1) return false;
  const std::string* type = frame->String("type");
  const std::string* session = frame->String("session_id");
  const std::string* text = frame->String("text");
  const std::string* id = frame->String("request_id");
  const std::string* error = frame->String("error");
  const std::optional<bool> ok = frame->Bool("ok");
  if (type == nullptr || *type != kControlResult || session == nullptr || text == nullptr ||
      text->size() > kLocalTextLimit || id == nullptr || error == nullptr || !ok)
    return false;
  const bool errorFits = *ok ? error->empty()
                             : (*error == "unavailable" || *error == "rejected" ||
                                *error == "failed" || *error == "ended");
  if (!errorFits) return false;
  Mailbox slot;
  {
    std::lock_guard lock(mu_);
    if (!local_.enabled || *session != sessionID_) return false;
    auto it = local_.waiters.find(*id);
    if (it == local_.waiters.end()) return false;
    slot = it->second;
    local_.waiters.erase(it);
    --local_.admitted;
  }
  if (*ok) {
    slot.Offer(Output{*text, base::Error()});
  } else {
    slot.Offer(Output{{}, base::Error::New("local Companion control " + *error)});
  }
  return true;
}

bool CoreDispatcher::HandleConsoleOutput(const std::string& line) {
  auto frame = ExactObject::Read(line);
  if (!frame || frame->MemberCount() != 6 || frame->Unsigned("version") != 1) return false;
  const std::string* type = frame->String("type");
  const std::string* session = frame->String("session_id");
  const std::string* text = frame->String("text");
  const std::string* token = frame->String("token");
  const std::optional<std::uint64_t> sequence = frame->Unsigned("sequence");
  if (type == nullptr || *type != kConsoleOutput || session == nullptr || text == nullptr ||
      text->size() > kLocalTextLimit || token == nullptr || !sequence || *sequence == 0)
    return false;
  std::shared_ptr<LocalTextWriter> writer;
  {
    std::lock_guard lock(mu_);
    if (!local_.enabled || *session != sessionID_) return false;
    if (token->size() != local_.tokenText.size() ||
        !base::crypto::ConstantTimeEqual(base::AsBytes(*token), base::AsBytes(local_.tokenText)))
      return false;
    if (*sequence != local_.outputSequence + 1) return false;
    local_.outputSequence = *sequence;
    writer = local_.output;
  }
  if (writer) writer->WriteText(*text);
  return true;
}

void CoreDispatcher::ClearLocalControl() {
  std::lock_guard lock(mu_);
  local_.enabled = false;
  local_.token.Clear();
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(local_.tokenText.data()),
                                   local_.tokenText.size()));
  local_.tokenText.clear();
  for (auto& [id, slot] : local_.waiters) slot.Offer(Output{{}, ErrControlUnavailable});
  local_.waiters.clear();
  local_.output.reset();
}

base::Result<std::string> CoreDispatcher::LocalControl(const base::Context& ctx,
                                                       std::string_view key) {
  if (key.size() != 1 || kLocalKeys.find(key[0]) == std::string_view::npos)
    return base::Fail(ErrControlUnavailable);
  if (ctx.Done()) return base::Fail(ctx.Err());
  Mailbox slot;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !local_.enabled || local_.admitted >= kLocalControlLimit)
      return base::Fail(ErrControlUnavailable);
    ++local_.admitted;
    (void)dispatches_.Add(2);
  }
  std::thread([self = shared_from_this(), ctx, k = std::string(key), slot] {
    self->SendControl(ctx, k, slot);
  }).detach();
  auto out = slot.Take(ctx);
  (void)dispatches_.Done();
  if (!out) return base::Fail(out.error());
  if (out->err) return base::Fail(out->err);
  return std::move(out->value);
}

void CoreDispatcher::SendControl(const base::Context& ctx, std::string key, Mailbox slot) {
  {
    std::lock_guard writeLock(writeMu_);
    std::string line;
    std::shared_ptr<platform::Fd> in;
    {
      std::lock_guard lock(mu_);
      if (closed_ || ctx.Done() || !local_.enabled ||
          local_.sequence == std::numeric_limits<std::uint64_t>::max()) {
        --local_.admitted;
        slot.Offer(Output{{}, ErrControlUnavailable});
      } else {
        const std::string id = "local:" + std::to_string(++local_.sequence);
        local_.waiters.emplace(id, slot);
        line = "{\"version\":1,\"type\":\"native_local_control_v1\",\"session_id\":" +
               Quote(sessionID_) + ",\"request_id\":" + Quote(id) +
               ",\"token\":" + Quote(local_.tokenText) + ",\"key\":" + Quote(key) + "}\n";
        in = stdin_;
      }
    }
    if (in) {
      base::Error err = WriteAll(in->get(), line, stopIn_.get());
      base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(line.data()), line.size()));
      if (err) Shutdown(ErrControlUnavailable);
    }
  }
  (void)dispatches_.Done();
}

void CoreDispatcher::SetLocalOutput(std::shared_ptr<LocalTextWriter> writer) {
  std::lock_guard lock(mu_);
  if (closed_ || !local_.enabled) return;
  local_.output = std::move(writer);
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

}  // namespace

base::Result<std::shared_ptr<ProcessDispatcher>> startProcessDispatcher(
    std::string_view python, std::string_view core, std::string_view sessionFile,
    ProcessDispatcherOptions options) {
  if (python.empty() || core.empty() || sessionFile.empty())
    return base::Fail(ErrCoreStartPathsRequired);
  auto dispatcher = std::make_shared<CoreDispatcher>(options);
  if (base::Error err = dispatcher->Start(python, core, sessionFile)) return base::Fail(err);
  return std::shared_ptr<ProcessDispatcher>(std::move(dispatcher));
}

}  // namespace e2ee
