#include "companion/cspapplicationruntime/native_session.h"

#include <mutex>

namespace cspapplicationruntime {

struct nativeSessionBinding {
  std::string sessionID;
  base::WallTime expiresAt;
  WallNow now;
  std::optional<base::Context> start;
  std::optional<base::Context> operations;
  std::shared_ptr<cspcontinuous::Limit> lifetime;
  std::shared_ptr<const base::Signal> bootDone;
  std::shared_ptr<CustomerRuntimeOwner> customer;  // null: declined
  cspcustomeraccess::LocalAccessReader local;      // empty: declined
  NativeSessionServices services;
};

namespace {

bool before(base::WallTime a, base::WallTime b) {
  auto x = a.UnixMillis();
  auto y = b.UnixMillis();
  return x && y && *x < *y;
}

}  // namespace

base::Result<NativeSessionBinding> NewNativeSessionBinding(NativeSessionBindingConfig c) {
  auto r = std::make_shared<nativeSessionBinding>();
  if (!chosenCustomer(c.Rights.Customer, &r->customer) || !chosenLocal(c.Rights.Local, &r->local)) {
    return base::Fail(ErrNativeRestrictionUnset);
  }
  r->sessionID = std::move(c.SessionID);
  r->expiresAt = c.ExpiresAt;
  r->now = std::move(c.Now);
  r->start = std::move(c.Start);
  r->operations = std::move(c.Operations);
  r->lifetime = std::move(c.Lifetime);
  r->bootDone = std::move(c.BootDone);
  r->services = c.Services;
  return NativeSessionBinding(std::move(r));
}

base::WallTime NativeSessionBinding::Now() const {
  const auto& r = record_;
  if (!r || !r->now || !r->operations || !r->bootDone) return {};
  if (r->operations->Done() || r->bootDone->Notified()) return {};
  return r->now();
}

base::Error NativeSessionBinding::ValidateForStart() const {
  const auto& r = record_;
  if (!r || r->sessionID.empty() || r->expiresAt.IsZero() || !r->now || !r->start ||
      !r->operations || !r->lifetime || !r->bootDone || r->start->Done() || r->operations->Done() ||
      r->bootDone->Notified()) {
    return ErrNativeSessionUnavailable;
  }
  if (auto left = r->lifetime->RemainingChecked(); !left) return left.error();
  if (!before(Now(), r->expiresAt)) return ErrNativeSessionExpired;
  return {};
}

base::Result<NativeLocalValues> NativeSessionBinding::LocalValues() const {
  if (auto err = ValidateForStart()) return base::Fail(err);
  NativeSessionBinding self = *this;
  return NativeLocalValues{record_->sessionID, record_->expiresAt, [self] { return self.Now(); }};
}

bool NativeSessionBinding::SameSession(const NativeSessionBinding& other) const {
  return record_ && record_ == other.record_;
}

base::Error NativeSessionBinding::agentCurrent() const {
  const auto& r = record_;
  if (!r || !before(Now(), r->expiresAt) || !r->lifetime) return ErrNativeAgentLifetime;
  if (auto left = r->lifetime->RemainingChecked(); !left) return left.error();
  if (r->customer) return r->customer->RequireAgent();
  if (!r->local) return {};
  auto session = r->local();
  if (!session || !session->Valid() || !session->Policy.Agent) return ErrNativeAgentPermission;
  return {};
}

base::Error NativeSessionBinding::ValidateForAgentStart() const {
  if (auto err = ValidateForStart()) return err;
  return agentCurrent();
}

base::Error NativeSessionBinding::ValidateForResources() const {
  if (auto err = ValidateForStart()) return err;
  const auto& r = record_;
  if (r->customer) {
    if (!r->customer->RequireAgent()) return {};
    auto rights = r->customer->Snapshot();
    if (rights && (rights->AgentAllowed || rights->MediaFilesAllowed)) return {};
    return ErrNativeResourcePermission;
  }
  if (!r->local) return {};
  auto session = r->local();
  if (!session || !session->Valid()) return ErrNativeResourcePermission;
  if (session->Policy.Agent || session->Policy.Media == "interactive") return {};
  return ErrNativeResourcePermission;
}

namespace {

// One agent context's watcher. The timer callback only posts the check to the
// workers; the end runs once, from the check, the context's end callback or
// the stop function, and never blocks.
struct agentWatcher : std::enable_shared_from_this<agentWatcher> {
  std::function<base::Error()> current;
  std::shared_ptr<const base::Signal> bootDone;
  base::Context watched;  // the agent context
  base::CancelFunc cancelDerived;
  base::TimerService* timers = nullptr;
  base::WorkerPool* workers = nullptr;

  std::mutex mu;  // leaf: guards the fields below
  bool finished = false;
  base::Timer timer;
  base::ContextCallback onEnd;
  base::Signal done;

  base::ContinuousTime nextDue;

  // A ticker: each tick arms the next one on the timer thread before it
  // posts its check, so ticks stay 100 ms apart however late a check runs.
  void arm() {
    std::lock_guard lock(mu);
    if (finished) return;
    // Strong: the watcher lives until it has finished, whoever holds it.
    timer = timers->At(nextDue, [self = shared_from_this()] {
      {
        std::lock_guard lock(self->mu);
        if (self->finished) return;
        self->nextDue = self->nextDue + kAgentWatchInterval;
      }
      self->arm();
      self->workers->Post([self] { self->check(); });
    });
  }

  void check() {
    {
      std::lock_guard lock(mu);
      if (finished) return;
    }
    if (watched.Done() || bootDone->Notified() || current()) finish();
  }

  void finish() {
    base::ContextCallback cb;
    {
      std::lock_guard lock(mu);
      if (finished) return;
      finished = true;
      timer.Stop();
      cb = onEnd;
    }
    cb.Detach();
    cancelDerived();
    done.Notify();
  }
};

}  // namespace

base::Result<NativeAgentContext> NativeSessionBinding::AgentContext() const {
  if (auto err = ValidateForAgentStart()) return base::Fail(err);
  const auto& r = record_;
  auto derived = base::WithCancel(*r->operations);
  base::Context agentCtx = derived.ctx;
  std::function<void()> ownerStop = [] {};
  if (r->customer) {
    auto owned = r->customer->AgentContext(derived.ctx);
    if (!owned) {
      derived.cancel();
      return base::Fail(owned.error());
    }
    agentCtx = owned->ctx;
    if (owned->cancel) ownerStop = owned->cancel;
  }

  auto w = std::make_shared<agentWatcher>();
  NativeSessionBinding self = *this;
  w->current = [self] { return self.agentCurrent(); };
  w->bootDone = r->bootDone;
  w->watched = agentCtx;
  w->cancelDerived = derived.cancel;
  w->timers = r->services.timers ? r->services.timers : &base::SharedTimers();
  w->workers = r->services.workers ? r->services.workers : &base::SharedWorkers();
  // The first check ran in ValidateForAgentStart; the ticker follows from now.
  w->nextDue = w->timers->Clock().Now() + kAgentWatchInterval;
  w->arm();
  {
    // The end callback runs on the timer thread: finish() only stops a timer,
    // cancels a context and notifies a signal.
    auto cb = agentCtx.OnEnd([w] { w->finish(); });
    std::lock_guard lock(w->mu);
    w->onEnd = cb;
  }
  auto stop = [w, ownerStop] {
    w->cancelDerived();
    ownerStop();
    w->done.Wait(base::Context::Background());
  };
  return NativeAgentContext{agentCtx, stop, r->customer != nullptr};
}

void PrintTo(const NativeSessionBinding& b, std::ostream* os) { *os << b.String(); }
std::ostream& operator<<(std::ostream& os, const NativeSessionBinding& b) {
  return os << b.String();
}

base::Result<NativeBulkRoots> nativeBulkRoots(NativeSessionOwner* owner,
                                              const NativeSessionBinding& b) {
  if (auto err = b.ValidateForStart()) return base::Fail(err);
  if (auto* bound = dynamic_cast<boundBulkRootsProvider*>(owner)) return bound->BoundBulkRoots(b);
  if (auto* plain = dynamic_cast<bulkRootsProvider*>(owner)) {
    auto values = b.LocalValues();
    if (!values) return base::Fail(values.error());
    return plain->BulkRoots(values->SessionID, values->ExpiresAt);
  }
  return base::Fail(ErrNativeWorkspaceProvider);
}

}  // namespace cspapplicationruntime
