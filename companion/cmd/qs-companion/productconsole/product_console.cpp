#include "companion/cmd/qs-companion/productconsole/product_console.h"

#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/io.h"
#include "base/sync.h"
#include "companion/cmd/qs-companion/productconsole/console_output_filter.h"
#include "companion/internal/platform/system_error.h"

namespace productconsole {

namespace {

constexpr std::size_t kLineLimit = 4096;

constexpr std::string_view kHelpLine =
    "I shows lifecycle status; V shows Companion ID and short access password; M shows strong "
    "private details; L toggles direct LAN; P parks or resumes new Companion connections; Q ends "
    "the session.\n";

std::string trimmedLower(std::string_view text) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void raise(const platform::Fd& fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd.get(), &one, sizeof one);
}

void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

// Waits on one lock and condition variable until ready() or one of the
// contexts ends; woken by either context's end.
template <typename Ready>
void waitEither(const std::shared_ptr<base::sync_internal::Waitable>& w,
                std::unique_lock<std::mutex>& lock, const base::Context& a, const base::Context& b,
                Ready ready) {
  std::uint64_t ida = base::context_internal::AddWaker(a, w);
  std::uint64_t idb = base::context_internal::AddWaker(b, w);
  w->cv.wait(lock, [&] { return ready() || a.Done() || b.Done(); });
  base::context_internal::RemoveWaker(a, ida);
  base::context_internal::RemoveWaker(b, idb);
}

}  // namespace

struct productConsole::answerQueue : base::sync_internal::Waitable {
  std::deque<productConsoleLine> lines;  // guarded by mu
  bool stopping = false;
};

struct productConsole::resumedSignal : base::sync_internal::Waitable {
  bool queued = false;  // guarded by mu
};

class productConsole::contextLineReader final : public productLineReader {
 public:
  contextLineReader(productConsole* console, base::Context ctx)
      : console_(console), ctx_(std::move(ctx)) {}
  productConsoleLine ReadString(char delimiter) override {
    if (ctx_.Done()) return {"", base::ErrCanceled};
    if (delimiter != '\n' || !console_->active_.load()) return {"", ErrPromptUnavailable};
    return console_->readAnswer(ctx_);
  }

 private:
  productConsole* const console_;
  const base::Context ctx_;
};

std::shared_ptr<productConsole> productConsole::New(productConsoleConfig config) {
  return std::shared_ptr<productConsole>(new productConsole(std::move(config)));
}

productConsole::productConsole(productConsoleConfig config)
    : config_(std::move(config)),
      answers_(std::make_shared<answerQueue>()),
      resumed_(std::make_shared<resumedSignal>()) {}

productConsole::~productConsole() { Close(); }

base::Error productConsole::start(int fd) {
  std::lock_guard lock(readerMu_);
  if (config_.graphicalOnly) return ErrPromptUnavailable;
  if (reader_.joinable() || stopping_.load()) return {};
  auto wake = std::make_shared<platform::Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake->valid()) return platform::LastSystemFailure("eventfd");
  wake_ = wake;
  inputFd_ = fd;
  // The run's end wakes the reader from its poll. Writing an eventfd never
  // blocks, so this may run on the timer thread; the callback keeps the
  // descriptor open for as long as it may still run.
  runEnd_ = config_.ctx.OnEnd([wake] { raise(*wake); });
  reader_ = std::thread([this] {
    readLoop();
    readerEnded_.Notify();
  });
  return {};
}

void productConsole::Close() {
  std::lock_guard lock(readerMu_);
  stopping_.store(true);
  {
    std::lock_guard g(answers_->mu);
    answers_->stopping = true;
  }
  answers_->cv.notify_all();
  if (wake_) raise(*wake_);
  if (reader_.joinable()) reader_.join();
  runEnd_.Detach();
  wake_.reset();
  wipe(pendingInput_);
}

bool productConsole::readLine(productConsoleLine& line) {
  for (;;) {
    auto lf = pendingInput_.find('\n');
    if (lf != std::string::npos || pendingInput_.size() >= kLineLimit) {
      std::size_t n = lf != std::string::npos ? lf + 1 : kLineLimit;
      line.text.assign(pendingInput_, 0, n);
      line.err = {};
      sodium_memzero(pendingInput_.data(), n);
      pendingInput_.erase(0, n);
      return true;
    }
    if (stopping_.load() || config_.ctx.Done()) return false;
    pollfd fds[2] = {{inputFd_, POLLIN, 0}, {wake_->get(), POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      line = {std::move(pendingInput_), platform::LastSystemFailure("poll")};
      pendingInput_.clear();
      return true;
    }
    if (fds[1].revents != 0) return false;  // Close or the run's end
    if (fds[0].revents == 0) continue;
    char buf[kLineLimit];
    ssize_t n = ::read(inputFd_, buf, std::min(sizeof buf, kLineLimit - pendingInput_.size()));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      line.text = std::move(pendingInput_);
      pendingInput_.clear();
      line.err = n == 0 ? base::ErrEOF : platform::LastSystemFailure("read");
      sodium_memzero(buf, sizeof buf);
      return true;
    }
    pendingInput_.append(buf, static_cast<std::size_t>(n));
    sodium_memzero(buf, static_cast<std::size_t>(n));
  }
}

bool productConsole::handleKey(const std::string& key) {
  if (key == "i") {
    showStatus();
  } else if (key == "v") {
    showAccess();
  } else if (key == "m") {
    showManualAccess();
  } else if (key == "l") {
    if (lifecycleParked(config_.lifecycle) || !config_.lan || config_.lan->toggle(config_.ctx)) {
      print("Direct LAN could not be changed.\n");
    }
  } else if (key == "p") {
    {
      std::lock_guard g(resumed_->mu);
      resumed_->queued = true;
    }
    resumed_->cv.notify_all();
    if (resumedWake_) resumedWake_();
  } else {
    return false;
  }
  return true;
}

void productConsole::readLoop() {
  for (;;) {
    productConsoleLine line;
    if (!readLine(line)) return;
    std::string key = trimmedLower(line.text);
    if (key == "q") {
      wipe(line.text);
      quit_.store(true);
      config_.cancel();
      return;
    }
    bool readFailed = static_cast<bool>(line.err);
    if (!handleKey(key)) {
      if (active_.load()) {
        if (!offerAnswer({line.text, line.err})) {
          wipe(key);
          wipe(line.text);
          return;
        }
      } else if (!readFailed) {
        print(kHelpLine);
      }
    }
    wipe(key);
    wipe(line.text);
    if (readFailed) {
      config_.cancel();
      return;
    }
  }
}

bool productConsole::offerAnswer(productConsoleLine line) {
  auto& q = *answers_;
  std::unique_lock lock(q.mu);
  // A prompt that ends with its answers unread must not leave the reader
  // stuck here: the keys would stop working until the next prompt.
  waitEither(answers_, lock, config_.ctx, config_.ctx,
             [&] { return q.stopping || q.lines.size() < kAnswersCapacity || !active_.load(); });
  if (q.stopping || config_.ctx.Done()) {
    wipe(line.text);
    return false;
  }
  if (q.lines.size() >= kAnswersCapacity) {  // the prompt is gone
    wipe(line.text);
    return true;
  }
  q.lines.push_back(std::move(line));
  lock.unlock();
  q.cv.notify_all();
  return true;
}

productConsoleLine productConsole::readAnswer(const base::Context& ctx) {
  auto& q = *answers_;
  std::unique_lock lock(q.mu);
  waitEither(answers_, lock, ctx, config_.ctx, [&] { return !q.lines.empty(); });
  if (!q.lines.empty()) {
    productConsoleLine line = std::move(q.lines.front());
    q.lines.pop_front();
    lock.unlock();
    q.cv.notify_all();
    return line;
  }
  if (ctx.Done()) return {"", ctx.Err()};
  return {"", config_.ctx.Err()};
}

base::Error productConsole::withPromptContext(
    const base::Context& ctx, const std::function<base::Error(productLineReader*)>& prompt) {
  std::lock_guard promptLock(promptMu_);
  if (config_.graphicalOnly) return prompt(nullptr);
  {
    std::lock_guard g(answers_->mu);
    for (auto& line : answers_->lines) wipe(line.text);
    answers_->lines.clear();
  }
  answers_->cv.notify_all();
  contextLineReader reader(this, ctx);
  active_.store(true);
  base::Error err = prompt(&reader);
  {
    std::lock_guard g(answers_->mu);
    active_.store(false);
  }
  answers_->cv.notify_all();  // a reader waiting for room drops its line
  return err;
}

productConsoleLine productConsole::ReadString(char delimiter) {
  contextLineReader reader(this, config_.ctx);
  return reader.ReadString(delimiter);
}

bool productConsole::takeResumed() {
  std::lock_guard g(resumed_->mu);
  return std::exchange(resumed_->queued, false);
}

base::Error productConsole::waitResumed(const base::Context& ctx) {
  std::unique_lock lock(resumed_->mu);
  base::Error err =
      base::sync_internal::WaitLocked(resumed_, lock, ctx, [&] { return resumed_->queued; });
  if (err) return err;
  resumed_->queued = false;
  return {};
}

void productConsole::setAccess(std::shared_ptr<productRelayAccess> access) {
  std::unique_lock lock(accessMu_);
  access_ = std::move(access);
}

std::shared_ptr<productRelayAccess> productConsole::currentAccess() {
  std::shared_lock lock(accessMu_);
  return access_;
}

std::pair<std::string, cspwormhole::Time> productConsole::directInvitation() {
  if (!config_.lifecycle || config_.lifecycle->isParked()) return {"", cspwormhole::Time()};
  std::shared_lock lock(accessMu_);
  if (!access_) return {"", cspwormhole::Time()};
  return access_->invitationCode();
}

std::shared_ptr<e2ee::LocalTextWriter> productConsole::output() {
  return std::make_shared<filteredLocalTextWriter>(config_.output);
}

nativesession::localCalibrationOwner* productConsole::calibration() {
  return config_.calibration.get();
}

}  // namespace productconsole
