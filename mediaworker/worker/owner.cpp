#include "base/bytes.h"
#include "base/worker_pool.h"
#include "mediaworker/worker/process_internal.h"

namespace worker {

namespace {

// The record's call count, released on every way out.
class recordCall {
 public:
  recordCall(std::shared_ptr<process> p, base::WaitGroup& calls)
      : p_(std::move(p)), calls_(calls) {}
  ~recordCall() {
    {
      std::lock_guard lock(p_->waitable->mu);
      --p_->calls;
      p_->notifyLocked();
    }
    (void)calls_.Done();
  }

 private:
  std::shared_ptr<process> p_;
  base::WaitGroup& calls_;
};

void wipe(std::string& s) {
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  s.clear();
}

}  // namespace

Owner::Owner(base::CancelableContext ctx, base::ContinuousClock& clock)
    : ctx_(std::move(ctx.ctx)), cancel_(std::move(ctx.cancel)), clock_(clock) {}

Owner::~Owner() { cancel_(); }

base::Result<std::shared_ptr<Owner>> NewOwner(const base::Context& ctx,
                                              base::ContinuousClock& clock) {
  if (ctx.Done()) return base::Fail(ErrOwnerEnded);
  std::shared_ptr<Owner> owner(new Owner(base::WithCancel(ctx), clock));
  // The watcher: the owner context's end (the given context ended, or Close)
  // requests the close. It holds the owner until then.
  owner->watcher_ = owner->ctx_.OnEndOnWorkers([owner] {
    owner->requestClose();
    owner->watchDone_.Notify();
  });
  return owner;
}

base::Error Owner::Start(const base::Context& ctx, std::string_view id, const Spec& given) {
  if (ctx.Done() || id.empty() || id.size() > kMaxWorkerID) return ErrCouldNotStart;
  auto spec = validate(given);
  if (!spec) return spec.error();

  std::shared_ptr<process> p;
  {
    std::lock_guard lock(mu_);
    if (closed_ || ctx_.Done()) return ErrOwnerEnded;
    if (workers_.contains(id)) return ErrAlreadyExists;
    p = newProcess(*spec, ++next_, clock_);
    (void)calls_.Add(1);
    p->calls = 1;
    workers_.emplace(std::string(id), p);
  }
  recordCall call(p, calls_);

  if (base::Error err = launch(p, *spec)) return err;

  auto wait = base::WithTimeout(ctx, spec->StartTimeout, clock_);
  base::ContextLink link = wait.cancel.Link(ctx_);
  bool readySignalled = false, ready = false, ending = false;
  {
    std::unique_lock lock(p->waitable->mu);
    (void)waitRecord(*p, lock, wait.ctx,
                     [&] { return p->readySignalled || p->exitDone || p->stopRequested; });
    readySignalled = p->readySignalled;
    ready = !p->stopping && p->status.State == "ready";
    ending = p->exitDone || p->stopRequested;
  }
  link.Undo();
  wait.cancel();
  if (ctx_.Done()) {
    stop(p);
    return ErrOwnerEnded;
  }
  if (readySignalled) return ready ? base::Error() : ErrNotReady;
  if (!ending) stop(p);  // the start time passed or the caller gave up
  return ErrNotReady;
}

std::optional<Status> Owner::Status(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = workers_.find(id);
  if (it == workers_.end()) return std::nullopt;
  std::lock_guard record(it->second->waitable->mu);
  return it->second->status;
}

std::shared_ptr<EventQueue> Owner::Events(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = workers_.find(id);
  if (it == workers_.end()) return nullptr;
  return it->second->events;
}

base::Error Owner::Command(const base::Context& ctx, std::string_view id,
                           std::string_view payload) {
  return command(ctx, id, 0, payload);
}

base::Error Owner::CommandGeneration(const base::Context& ctx, std::string_view id,
                                     std::uint64_t generation, std::string_view payload) {
  if (generation == 0) return ErrCommandFailed;
  return command(ctx, id, generation, payload);
}

base::Error Owner::command(const base::Context& ctx, std::string_view id, std::uint64_t generation,
                           std::string_view payload) {
  if (ctx.Done() || payload.empty() || payload.size() > kMaxCommand) return ErrCommandFailed;
  std::string line;
  if (!compactJSON(payload, line)) {
    wipe(line);
    return ErrCommandFailed;
  }
  line.push_back('\n');

  std::shared_ptr<process> p;
  {
    std::lock_guard lock(mu_);
    if (closed_ || ctx_.Done()) {
      wipe(line);
      return ErrOwnerEnded;
    }
    auto it = workers_.find(id);
    if (it == workers_.end()) {
      wipe(line);
      return ErrCommandFailed;
    }
    std::lock_guard record(it->second->waitable->mu);
    const process& r = *it->second;
    if (r.stopping || r.status.State != "ready" ||
        (generation != 0 && generation != r.status.Generation)) {
      wipe(line);
      return ErrCommandFailed;
    }
    p = it->second;
    (void)calls_.Add(1);
    ++p->calls;
    ++p->writes;
  }
  recordCall call(p, calls_);

  struct outcome {
    bool done = false;
    base::Error err;
  };
  auto result = std::make_shared<outcome>();  // guarded by the record lock
  base::SharedWorkers().Post([p, result, line = std::move(line)]() mutable {
    base::Error err = writeLine(*p, line);
    wipe(line);
    std::lock_guard lock(p->waitable->mu);
    result->done = true;
    result->err = err;
    --p->writes;
    p->notifyLocked();
  });

  auto wait = base::WithCancel(ctx);
  base::ContextLink link = wait.cancel.Link(ctx_);
  bool written = false, failed = false;
  {
    std::unique_lock lock(p->waitable->mu);
    (void)waitRecord(*p, lock, wait.ctx,
                     [&] { return result->done || p->exitDone || p->stopRequested; });
    written = result->done;
    failed = result->done && result->err;
  }
  link.Undo();
  wait.cancel();
  if (written) return failed ? ErrCommandFailed : base::Error();
  if (ctx_.Done()) {
    p->setReason(kReasonOwnerEnded);
    stop(p);
    return ErrOwnerEnded;
  }
  if (ctx.Done()) {
    p->setReason(kReasonCommandCancelled);
    stop(p);
  }
  return ErrCommandFailed;
}

void Owner::Stop(std::string_view id) {
  std::shared_ptr<process> p;
  {
    std::lock_guard lock(mu_);
    auto it = workers_.find(id);
    if (it == workers_.end()) return;
    p = it->second;
  }
  stop(p);
  {
    std::unique_lock lock(p->waitable->mu);
    (void)waitRecord(*p, lock, base::Context::Background(), [&] { return p->done; });
  }
  std::lock_guard lock(mu_);
  auto it = workers_.find(id);
  if (it != workers_.end() && it->second == p) workers_.erase(it);
}

void Owner::requestClose() {
  std::vector<std::shared_ptr<process>> stopping;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    cancel_();
    for (auto& [id, p] : workers_) {
      stopping.push_back(p);
      stop(p);
    }
  }
  auto self = shared_from_this();
  base::SharedWorkers().Post([self, stopping = std::move(stopping)] {
    for (const auto& p : stopping) {
      std::unique_lock lock(p->waitable->mu);
      (void)waitRecord(*p, lock, base::Context::Background(), [&] { return p->done; });
    }
    (void)self->calls_.Wait(base::Context::Background());
    (void)self->watchDone_.Wait(base::Context::Background());
    self->closeDone_.Notify();
  });
}

void Owner::Close() {
  requestClose();
  (void)closeDone_.Wait(base::Context::Background());
}

}  // namespace worker
