#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/bytes.h"
#include "base/classic_json.h"
#include "base/worker_pool.h"
#include "mediaworker/worker/process_internal.h"

extern char** environ;

namespace worker {

namespace {

platform::Fd newEventFd() { return platform::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

void raise(const platform::Fd& fd) {
  if (!fd.valid()) return;
  const std::uint64_t one = 1;
  (void)!::write(fd.get(), &one, sizeof one);
}

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::int64_t exitCodeOf(const base::Result<platform::ChildExit>& exit, bool killedByGuard) {
  if (!exit) return -1;
  if (exit->exited) return static_cast<std::int64_t>(static_cast<std::uint32_t>(exit->code));
  // A job's termination ends its processes with exit code 1.
  if (killedByGuard && exit->signal == SIGKILL) return 1;
  return -1;
}

// The type of one output line, or nullopt when it is no JSON object with a
// text member "type".
std::optional<std::string> lineType(std::string_view line) {
  auto object = base::ReadClassicObject(line);
  if (!object) return std::nullopt;
  const base::ClassicValue* type = object->Find("type");
  if (type == nullptr || type->AsString() == nullptr) return std::nullopt;
  return *type->AsString();
}

// Handles one complete line; false when the reader must end.
bool handleLine(process& p, std::string_view line) {
  std::optional<std::string> type = lineType(line);
  if (!type) return true;
  std::unique_lock lock(p.waitable->mu);
  if (*type == p.readyEvent && p.status.State == "starting") {
    p.status.State = "ready";
    p.readySignalled = true;
    p.ready = true;
    p.notifyLocked();
  }
  if (!p.forwarded.contains(*type)) return true;
  if (p.dropTelemetry && *type == "telemetry" &&
      p.events->Size() >= kEventQueueCapacity - p.reservedEvents)
    return true;
  if (!p.events->offer(Event{p.status.Generation, std::string(line)})) {
    p.setReasonLocked(kReasonOverflow);
    return false;
  }
  return true;
}

// Reads lines until the output ends, fails, or the join closes it.
void readOutput(const std::shared_ptr<process>& p) {
  std::string buffer;
  buffer.reserve(4096);
  std::string_view reason = kReasonPipeEnded;
  bool ended = false;
  char chunk[4096];
  while (!ended) {
    pollfd fds[2] = {{p->stdoutRead, POLLIN, 0}, {p->closeOutput.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      reason = kReasonPipeReadFailed;
      break;
    }
    if (fds[1].revents != 0) {
      reason = kReasonPipeReadFailed;  // the output read end was closed under it
      break;
    }
    const ssize_t n = ::read(p->stdoutRead, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      reason = kReasonPipeReadFailed;
      break;
    }
    if (n == 0) {
      if (!buffer.empty()) {
        if (buffer.size() > kMaxLine) {
          reason = kReasonPipeReadFailed;
        } else {
          if (buffer.back() == '\r') buffer.pop_back();
          if (!handleLine(*p, buffer)) reason = {};
        }
      }
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      const std::size_t lf = buffer.find('\n', start);
      if (lf == std::string::npos) break;
      std::string_view line(buffer.data() + start, lf - start);
      start = lf + 1;
      if (line.size() > kMaxLine) {
        reason = kReasonPipeReadFailed;
        ended = true;
        break;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!handleLine(*p, line)) {
        reason = {};
        ended = true;
        break;
      }
    }
    buffer.erase(0, start);
    if (!ended && buffer.size() > kMaxLine) {
      reason = kReasonPipeReadFailed;
      ended = true;
    }
  }
  if (!reason.empty()) p->setReason(reason);
  p->events->close();
  ::close(p->stdoutRead);
  {
    std::lock_guard lock(p->waitable->mu);
    p->stdoutRead = -1;
    p->readDone = true;
    p->notifyLocked();
  }
  stop(p);
}

void waitExit(const std::shared_ptr<process>& p) {
  base::Result<platform::ChildExit> exit = p->child->WaitExit();
  p->setReason(kReasonExit);
  {
    std::lock_guard lock(p->waitable->mu);
    p->status.State = "exited";
    p->status.ExitCode = exitCodeOf(exit, p->killedByGuard);
    p->notifyLocked();
  }
  // Whatever the worker left behind in its group ends with it.
  p->guard.terminate();
  (void)p->child->Reap();
  p->guard.release();
  stop(p);
  std::lock_guard lock(p->waitable->mu);
  p->exitDone = true;
  p->notifyLocked();
}

void join(const std::shared_ptr<process>& p) {
  std::unique_lock lock(p->waitable->mu);
  (void)waitRecord(*p, lock, base::Context::Background(), [&] { return p->launchDone; });
  lock.unlock();
  // End of input is the worker's request to end. Closing a pipe end never
  // blocks, and a writer holding the write lock has been woken by the stop
  // sequence, so this needs no task of its own.
  {
    std::lock_guard write(p->writeMu);
    (void)p->stdinWrite.Close();
  }
  {
    std::lock_guard l(p->waitable->mu);
    p->stdinDone = true;
    p->notifyLocked();
  }
  auto grace = base::WithTimeout(base::Context::Background(), p->grace, *p->clock);
  lock.lock();
  const bool exited = !waitRecord(*p, lock, grace.ctx, [&] { return p->exitDone; });
  lock.unlock();
  grace.cancel();
  if (!exited) {
    {
      std::lock_guard l(p->waitable->mu);
      p->killedByGuard = true;
    }
    p->guard.terminate();
    lock.lock();
    (void)waitRecord(*p, lock, base::Context::Background(), [&] { return p->exitDone; });
    lock.unlock();
  }
  raise(p->closeOutput);
  lock.lock();
  (void)waitRecord(*p, lock, base::Context::Background(),
                   [&] { return p->readDone && p->stdinDone && p->writes == 0 && p->calls == 0; });
  p->done = true;
  p->notifyLocked();
}

}  // namespace

base::Error processGuard::attach(platform::Child* child) {
  std::lock_guard lock(mu_);
  // The child's setpgid runs before its exec: leading its group now means it
  // never ran outside it.
  if (::getpgid(child->pid()) != child->pid()) return ErrProcessTree;
  child_ = child;
  return {};
}

void processGuard::release() {
  std::lock_guard lock(mu_);
  child_ = nullptr;
}

bool processGuard::terminate() {
  std::lock_guard lock(mu_);
  if (child_ == nullptr) return false;
  child_->KillGroup();
  return true;
}

void process::setReason(std::string_view reason) {
  std::lock_guard lock(waitable->mu);
  setReasonLocked(reason);
}

std::shared_ptr<process> newProcess(const Spec& spec, std::uint64_t generation,
                                    base::ContinuousClock& clock) {
  auto p = std::make_shared<process>();
  p->status.State = "starting";
  p->status.Generation = generation;
  p->status.ExitCode = -1;
  p->grace = spec.StopTimeout;
  p->clock = &clock;
  p->forwarded.insert(spec.EventTypes.begin(), spec.EventTypes.end());
  p->dropTelemetry = spec.DropTelemetry;
  if (spec.DropTelemetry)
    p->reservedEvents = std::min<std::size_t>(kEventQueueCapacity, p->forwarded.size() - 1);
  p->readyEvent = spec.ReadyEvent;
  // Made before the record is shared: the stop sequence may run at any time.
  p->abortWrites = newEventFd();
  p->closeOutput = newEventFd();
  return p;
}

base::Error launch(const std::shared_ptr<process>& p, const Spec& spec) {
  platform::ChildSpec child;
  child.argv.push_back(spec.Executable);
  child.argv.insert(child.argv.end(), spec.Args.begin(), spec.Args.end());
  if (spec.Env) {
    child.environment = *spec.Env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) child.environment.emplace_back(*e);
  }
  child.in = platform::ChildStream::kPipe;
  child.out = platform::ChildStream::kPipe;
  child.err = platform::ChildStream::kDevNull;

  auto fail = [&](const base::Error& err) {
    {
      std::lock_guard lock(p->waitable->mu);
      p->status.State = "exited";
      p->readDone = true;
      p->exitDone = true;
      p->stdinDone = true;
      p->notifyLocked();
    }
    p->events->close();
    stop(p);
    std::lock_guard lock(p->waitable->mu);
    p->launchDone = true;
    p->notifyLocked();
    return err;
  };

  if (!p->abortWrites.valid() || !p->closeOutput.valid()) return fail(ErrCouldNotStart);
  {
    std::lock_guard lock(p->waitable->mu);
    if (p->stopping) return fail(ErrOwnerEnded);
  }
  auto started = platform::StartChild(child);
  if (!started) return fail(ErrCouldNotStart);
  std::unique_ptr<platform::Child> c = std::move(*started);
  if (p->guard.attach(c.get()) || !setNonBlocking(c->stdinPipe().get()) ||
      !setNonBlocking(c->stdoutPipe().get())) {
    c->KillGroup();
    (void)c->Reap();
    return fail(ErrProcessTree);
  }
  p->stdinWrite = std::move(c->stdinPipe());
  p->stdoutRead = c->stdoutPipe().Release();
  p->child = std::move(c);
  // Long-lived: one thread each for the worker's lifetime, never a pool
  // thread that later tasks would wait behind.
  std::thread([p] { readOutput(p); }).detach();
  std::thread([p] { waitExit(p); }).detach();
  std::lock_guard lock(p->waitable->mu);
  p->launchDone = true;
  p->notifyLocked();
  return {};
}

void stop(const std::shared_ptr<process>& p) {
  {
    std::lock_guard lock(p->waitable->mu);
    if (p->stopStarted) return;
    p->stopStarted = true;
    p->stopping = true;
    p->stopRequested = true;
    if (p->status.State != "exited") p->status.State = "stopping";
    p->notifyLocked();
  }
  raise(p->abortWrites);
  // A thread of its own: the join waits up to the grace time and for the
  // worker's threads, which must not hold a shared worker thread meanwhile.
  std::thread([p] { join(p); }).detach();
}

base::Error writeLine(process& p, std::string_view line) {
  std::lock_guard write(p.writeMu);
  {
    std::lock_guard lock(p.waitable->mu);
    if (p.stopping || p.status.State != "ready") return ErrCommandFailed;
  }
  if (!p.stdinWrite.valid()) return ErrCommandFailed;
  // A worker gone away is EPIPE here, not the companion's end.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  base::Error err;
  while (!line.empty()) {
    const ssize_t n = ::write(p.stdinWrite.get(), line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd fds[2] = {{p.stdinWrite.get(), POLLOUT, 0}, {p.abortWrites.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        err = ErrCommandFailed;
        break;
      }
      if (fds[1].revents != 0) {
        err = ErrCommandFailed;
        break;
      }
      continue;
    }
    if (n < 0) {
      err = ErrCommandFailed;
      if (errno == EPIPE) {
        const timespec zero{};
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) sigtimedwait(&pipeSet, nullptr, &zero);
      }
      break;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

namespace {

// A command may hold relay credentials: zero every decoded text before the
// checking tree is freed.
void wipeTree(base::ClassicValue& value) {
  const auto wipeText = [](std::string& s) {
    base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  };
  if (std::string* s = value.AsString()) wipeText(*s);
  if (base::ClassicArray* a = value.AsArray())
    for (base::ClassicValue& v : *a) wipeTree(v);
  if (base::ClassicObject* o = value.AsObject()) {
    for (base::ClassicMember& m : o->Members()) {
      wipeText(m.name);
      wipeTree(m.value);
    }
  }
}

}  // namespace

bool compactJSON(std::string_view in, std::string& out) {
  auto checked = base::ReadClassicJSON(in);
  if (!checked) return false;
  wipeTree(*checked);
  out.clear();
  out.reserve(in.size() + 1);
  bool inString = false;
  bool escaped = false;
  for (char c : in) {
    if (inString) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
  return true;
}

}  // namespace worker
